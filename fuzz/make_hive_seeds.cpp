// Writes seed inputs for fuzz_hive_image into a corpus folder: hives whose
// key names cannot name their key in a path (a lone surrogate, an odd or
// zero length, a NUL, a backslash, the compressed-name flag wrong either
// way, a sibling's name) and a key tree one level deeper than a walk goes,
// each after the mode byte that makes it a hive input. libFuzzer mutates
// from them, so the walk by names meets these shapes from its first run.
// Usage: make_hive_seeds FOLDER
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "hive_builder.h"
#include "hive_check.h"
#include "hive_shapes.h"
#include "temp_dir.h"

namespace {

constexpr char kHiveMode = '\0';  // an even first byte: the rest is a hive

bool WriteSeed(const std::string& folder, const std::string& name, const std::string& hive) {
  const std::string bytes = clonetest::ReadFileBytes(hive);
  if (bytes.empty()) return false;
  return clonetest::WriteFileBytes(folder + "/" + name, std::string(1, kHiveMode) + bytes);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: make_hive_seeds FOLDER\n";
  const std::string folder = argc == 2 ? argv[1] : "";
  if (folder == "--help" || folder == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (folder.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    clonetest::TempDir dir;
    const std::string hive = dir.File("hive");
    int n = 0;
    for (const auto& name : clonetest::OddKeyNames()) {
      clonetest::WriteHiveWithKeyName(hive, name);
      if (!WriteSeed(folder, "seed-key-name-" + std::to_string(n++), hive)) throw std::runtime_error(folder);
    }
    std::string path = "Deep";
    for (size_t depth = 1; depth <= platform::kMaxKeyDepth; ++depth) path += "\\D";
    clonetest::HiveBuilder(hive, true).AddKey(path).Commit();
    if (!WriteSeed(folder, "seed-key-tree-too-deep", hive)) throw std::runtime_error(folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_hive_seeds: cannot write the seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
