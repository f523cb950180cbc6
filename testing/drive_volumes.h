// A disk image holding an NTFS and a FAT32 volume with drive letters, for
// tests of files on letters. The volumes are real (mkntfs, mkfs.fat) and sit
// in MBR partitions of a sparse image.
#pragma once

#include <cstdint>
#include <string>

#include "machine_fixture.h"

namespace clonetest {

struct VolumePlace {
  uint64_t offset = 0;  // bytes from the disk's start
  uint64_t length = 0;
};

struct LetteredDisk {
  std::string image;
  VolumePlace ntfs;
  VolumePlace fat;
};

// Which volume is partition 1 (an EFI-style disk has its FAT32 first).
enum class VolumeOrder { kNtfsFirst, kFatFirst };

// Adds disk `number` to the machine: partition 1 NTFS (ntfsMiB), partition 2
// FAT32 (36 MiB), or the other way round, lettered ntfsLetter and fatLetter.
// Throws std::runtime_error when a tool or the layer fails.
LetteredDisk AddLetteredDisk(MachineFixture& machine, unsigned number, char ntfsLetter, char fatLetter,
                             uint64_t ntfsMiB = 8, VolumeOrder order = VolumeOrder::kNtfsFirst);

// Cuts a volume out of the disk into `out` (a sparse copy) for the outside
// tools (ntfscat, ntfsls, ntfsinfo, fsck.fat).
void CutLetteredVolume(const LetteredDisk& disk, const VolumePlace& place, const std::string& out);

}  // namespace clonetest
