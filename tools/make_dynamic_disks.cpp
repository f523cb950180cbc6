// make-dynamic-disks FIRST.img SECOND.img PIECE_MIB: writes two dynamic MBR
// disks of one disk group (partition type 0x42, the LDM database in each
// disk's last MiB) holding one spanned volume: a piece of PIECE_MIB MiB on
// the first disk, followed in the volume by a piece of the same size on the
// second. Each piece begins 1 MiB into its disk. Prints the volume's GUID,
// the pieces' byte offset on their disks and their byte length, separated by
// blanks, for the machine description's "dynamicVolumes". The main job puts
// a data volume on it. The disks are written with the dynamic-disk fixture
// writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "ldm_database.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kMaxPieceMiB = 64 * 1024;
constexpr const char* kVolumeGuid = "d1a00000-0000-4000-8000-00000000de01";
constexpr const char* kDiskGuids[2] = {"5e1c7d2a-0b3f-4c8e-9a6d-0000000000d0", "5e1c7d2a-0b3f-4c8e-9a6d-0000000000d1"};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: make-dynamic-disks FIRST.img SECOND.img PIECE_MIB (1 to %llu)\n"
               "Writes two dynamic disks of one disk group holding one spanned volume: PIECE_MIB MiB\n"
               "on the first disk, then as much on the second. Prints the volume's GUID, the pieces'\n"
               "byte offset on their disks and their byte length, for the machine description's\n"
               "\"dynamicVolumes\".\n"
               "Exit status: 0 when written, 1 when a disk cannot be written, 2 for usage.\n",
               static_cast<unsigned long long>(kMaxPieceMiB));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  char* end = nullptr;
  const unsigned long long pieceMiB = argc == 4 ? std::strtoull(argv[3], &end, 10) : 0;
  if (argc != 4 || end == argv[3] || *end != '\0' || pieceMiB == 0 || pieceMiB > kMaxPieceMiB) {
    Usage(stderr);
    return 2;
  }
  const uint64_t pieceSectors = pieceMiB * kMiB / clonetest::kLdmSectorSize;
  clonetest::LdmDatabaseLayout database;
  database.disks = {{101, kDiskGuids[0]}, {102, kDiskGuids[1]}};
  database.volumes = {{1, "Volume1", kVolumeGuid, 2 * pieceSectors, 0x07, "", ""}};
  database.components = {{11, 1, 2, 0}};  // simple or spanned
  database.partitions = {{21, 11, 101, 0, 0, pieceSectors}, {22, 11, 102, 0, pieceSectors, pieceSectors}};
  // The data area from 1 MiB, the database in the last MiB.
  const uint64_t diskBytes = (pieceMiB + 2) * kMiB;
  try {
    for (int d = 0; d < 2; ++d) clonetest::WriteLdmDisk(argv[1 + d], diskBytes, kDiskGuids[d], database);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-dynamic-disks: %s\n", e.what());
    return 1;
  }
  std::printf("%s %llu %llu\n", kVolumeGuid,
              static_cast<unsigned long long>(clonetest::kLdmLogicalDiskStart * clonetest::kLdmSectorSize),
              static_cast<unsigned long long>(pieceMiB * kMiB));
  return 0;
}
