// make-bcd-store X:\path\BCD: writes the boot configuration store of a copied
// Windows Server 2008 R2 (boot manager, default loader with a recovery
// sequence, resume, memory diagnostic, ramdisk options; every device on C:)
// at a drive path of the machine (CLONE_MACHINE), creating its folders, and
// prints the default loader's identifier. The main job puts it on the
// source's system volume so that BCDEDIT has a store to rewrite.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "bcd_store.h"
#include "drive_files.h"
#include "temp_dir.h"

namespace {

constexpr const char* kUsage =
    "usage: make-bcd-store X:\\path\\BCD\n"
    "Writes the boot configuration store of a copied Windows Server 2008 R2 (every device\n"
    "on C:) at a drive path of the machine named by CLONE_MACHINE, creating its folders,\n"
    "and prints the default loader's identifier.\n"
    "Exit status: 0 when written, 1 otherwise.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string target = argv[1];
  try {
    clonetest::TempDir dir;
    const std::string local = dir.File("BCD");
    const clonetest::BcdStoreIds ids = clonetest::WriteBcdStore(local);
    // Every folder on the way, from the root down.
    for (size_t slash = target.find('\\', 3); slash != std::string::npos; slash = target.find('\\', slash + 1)) {
      const std::string folder = target.substr(0, slash);
      if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        std::fprintf(stderr, "cannot create %s: error %lu\n", folder.c_str(), static_cast<unsigned long>(GetLastError()));
        return 1;
      }
    }
    if (!platform::WriteDriveFile(target, clonetest::ReadFileBytes(local), false)) {
      std::fprintf(stderr, "cannot write %s: error %lu\n", target.c_str(), static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    std::printf("%s\n", ids.loader.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
