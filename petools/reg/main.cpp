// reg: the registry tool of the preinstallation environment, on the layer.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "reg_tool.h"

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugePages = "glibc.malloc.hugetlb=1";

// Reading a large hive into one allocation as large as it (tens of MB for a
// real SYSTEM hive) is faulted in a few steps instead of one per 4 KiB when
// transparent huge pages back it, most of such a read's time on a virtual
// machine. The C library takes the setting from the environment at start,
// so a command that may read a hive of kLargeHive or more starts the tool
// once more with it; other commands go on without the second start. When
// the start fails the tool goes on as it is.
constexpr uint64_t kLargeHive = uint64_t{8} << 20;

void StartWithHugePages(char** argv, const std::vector<std::string>& args) {
  const char* tunables = std::getenv(kTunables);
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.hugetlb") != nullptr) return;
  if (!regtool::MayReadLargeHive(args, kLargeHive)) return;
  const std::string value =
      tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" + kHugePages : std::string(kHugePages);
  if (setenv(kTunables, value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  StartWithHugePages(argv, args);
  const int code = regtool::RunReg(args, std::cin, std::cout);
  std::cout.flush();
  return code;
}
