// Fuzzes the receiver's reconfiguration of copied volumes (the boot sector
// fix-up, FSInfo of FAT32 and the growth of $Bitmap in NTFS record 6) on the
// target disk of fuzz_target_disk.h: NTFS on E and FAT32 on F, with guard
// sectors around them. The input is a series of patches, each
// a 2-byte little-endian sector number (the top bit picks F, the rest is
// taken modulo the partition's sectors) and 512 bytes, written over the
// freshly made volumes as if the engine had copied them; then E and F are
// reconfigured. A crash, a sanitizer report or a changed guard sector is a
// finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_target_disk.h"

using namespace fuzz_disk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeTargetDisk();
  return 0;
}

namespace {

// One bound partition of the target: its place and its freshly made bytes.
struct Partition {
  char letter;
  uint64_t start;
  uint64_t sectors;
  std::vector<uint8_t> pristine;
};

Partition MadePartition(char letter, uint64_t start, uint64_t sectors) {
  Partition p{letter, start, sectors, std::vector<uint8_t>(sectors * kSector)};
  const int fd = open(g_pristine.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || pread(fd, p.pristine.data(), p.pristine.size(), static_cast<off_t>(start * kSector)) !=
                    static_cast<ssize_t>(p.pristine.size()))
    std::abort();
  close(fd);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Partition partitions[] = {MadePartition('E', kNtfsStart, kNtfsSectors),
                                   MadePartition('F', kFatStart, kFatSectors)};
  const int fd = open(g_disk.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (const Partition& p : partitions) {
    if (pwrite(fd, p.pristine.data(), p.pristine.size(), static_cast<off_t>(p.start * kSector)) !=
        static_cast<ssize_t>(p.pristine.size()))
      std::abort();
  }
  for (size_t at = 0; at + 2 + kSector <= size; at += 2 + kSector) {
    const uint16_t word = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    const Partition& p = partitions[word >> 15];
    const uint64_t sector = p.start + (word & 0x7FFF) % p.sectors;
    if (pwrite(fd, data + at + 2, kSector, static_cast<off_t>(sector * kSector)) != static_cast<ssize_t>(kSector))
      std::abort();
  }
  close(fd);
  for (const Partition& p : partitions) {
    if (g_job->Table().Bound(p.letter - 'A') == nullptr) Bind();
    g_job->ReconfigDstVolume(p.letter, static_cast<uint32_t>(p.letter - 'A'));
  }
  if (!GuardsIntact()) {
    std::fprintf(stderr, "the reconfiguration wrote outside its partitions\n");
    std::abort();
  }
  return 0;
}
