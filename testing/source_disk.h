// A source machine for clone tests: one disk image with an NTFS volume (a
// few files) and a FAT32 volume (patterned sectors), registered with a
// machine description, and the volumes' GUID paths as the engine's callers
// pass them.
#pragma once

#include <cstdint>
#include <string>

#include "machine_fixture.h"

namespace clonetest {

struct SourceDisk {
  std::string disk;        // the partitioned disk image
  std::string ntfsImage;   // the NTFS volume as placed on the disk
  std::string fatImage;    // the FAT32 volume as placed on the disk
  std::string ntfsPath;    // "\\?\Volume{...}\" of the NTFS volume
  std::string fatPath;     // the same for the FAT32 volume
  std::string fatDevicePath;  // "\\?\HarddiskVolumeN\" of the FAT32 volume
  uint32_t ntfsCluster = 4096;
  uint32_t fatSector = 512;
  std::string bigFile;     // the contents of "/big.bin" on the NTFS volume
};

// Builds the disk in machine's folder as disk `number` (NTFS 32 MiB, FAT32
// 16 MiB). Throws std::runtime_error when a tool fails or the volumes do not
// show.
SourceDisk MakeSourceDisk(MachineFixture& machine, unsigned number);

// The bytes of a volume the engine copies: all of it up to `length` bytes
// (the NTFS cluster area or the whole FAT32 volume), with a shorter target
// read as zero-padded.
bool SameVolumeBytes(const std::string& source, const std::string& target, uint64_t length, std::string* why);

// The NTFS cluster area of an NTFS volume image: whole clusters of its total
// sectors, in bytes (0 when the boot sector cannot be read).
uint64_t NtfsClusterBytes(const std::string& image);

}  // namespace clonetest
