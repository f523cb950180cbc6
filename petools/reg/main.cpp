// reg: the registry tool of the preinstallation environment, on the layer.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "reg_tool.h"

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugePages = "glibc.malloc.hugetlb=1";

// A change reads the hive into one allocation as large as the hive (tens of
// MB for a real SYSTEM hive). Backed by transparent huge pages it is faulted
// in a few steps instead of one per 4 KiB, most of a change's time on a
// virtual machine. The C library takes the setting from the environment at
// start, so the tool starts itself once more with it; when that fails it
// goes on as it is.
void StartWithHugePages(char** argv) {
  const char* tunables = std::getenv(kTunables);
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.hugetlb") != nullptr) return;
  const std::string value =
      tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" + kHugePages : std::string(kHugePages);
  if (setenv(kTunables, value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  StartWithHugePages(argv);
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = regtool::RunReg(args, std::cin, std::cout);
  std::cout.flush();
  return code;
}
