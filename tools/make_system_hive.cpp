// Writes the SYSTEM hive of a copied Windows installation for the main job:
// Select\Default and Select\Current name control set N (default 1).
// Usage: make-system-hive FILE [N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "hive_builder.h"

namespace {

constexpr const char* kUsage =
    "usage: make-system-hive FILE [CONTROL-SET]\n"
    "Writes the SYSTEM hive of a copied Windows installation to FILE (a path of this\n"
    "machine): Select\\Default and Select\\Current name CONTROL-SET (1 to 999, default 1).\n"
    "Exit status: 0 when written, 1 when it cannot be written, 2 for usage.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const long set = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
  if (set < 1 || set > 999) {
    std::fprintf(stderr, "make-system-hive: control set %s is not 1 to 999\n", argv[2]);
    return 2;
  }
  try {
    clonetest::WriteSystemHive(argv[1], static_cast<uint32_t>(set), 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-system-hive: %s\n", e.what());
    return 1;
  }
  return 0;
}
