// A second process that starts a write monitor, for the monitor's tests:
// monitor_probe <volume name> starts monitoring that volume, prints
// "started" and exits 0, or prints "refused" and exits 1, stopping the
// monitor again either way.
#include <cstdio>
#include <string>

#include "code_page.h"
#include "zq_monitor_vol.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: monitor_probe <volume name>\n");
    return 2;
  }
  constexpr uint32_t kCluster = 4096;
  const std::wstring name = platform::Widen(argv[1]);
  ZqMonitorVol monitor;
  if (monitor.AddVol(name.c_str(), 'D', kCluster) != 1) {
    std::printf("bad volume name\n");
    return 2;
  }
  bool started = false;
  try {
    started = monitor.Start();
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
  }
  monitor.Stop();
  std::printf("%s\n", started ? "started" : "refused");
  return started ? 0 : 1;
}
