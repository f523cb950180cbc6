// Disk image builders for tests: NTFS and FAT32 volume images, partitioned
// disk images (MBR or GPT) and volumes placed in their partitions. All images
// are sparse files; no loop devices. Each builder throws std::runtime_error
// with the tool's output when a tool fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command.h"

namespace clonetest {

struct NtfsOptions {
  uint64_t sizeBytes = 64ull << 20;
  unsigned sectorSize = 512;
  unsigned clusterSize = 4096;
  uint64_t hiddenSectors = 0;    // partition start written into the boot sector
  unsigned sectorsPerTrack = 63;
  unsigned heads = 255;
  std::string label = "CLONETEST";
};

// mkntfs on a sparse file of options.sizeBytes.
void MakeNtfsImage(const std::string& path, const NtfsOptions& options = {});
// Copies a local file into the NTFS image at `ntfsPath` ("/dir/name"; the
// folders must exist) with ntfscp.
void NtfsCopyIn(const std::string& image, const std::string& localFile, const std::string& ntfsPath);
// Writes `bytes` as a new file in the NTFS image.
void NtfsAddFile(const std::string& image, const std::string& ntfsPath, const std::string& bytes);

struct Fat32Options {
  uint64_t sizeBytes = 64ull << 20;
  unsigned sectorSize = 512;
  unsigned sectorsPerCluster = 8;
  uint64_t hiddenSectors = 0;
  std::string label = "CLONETEST";
};

// mkfs.fat -F 32 on a sparse file of options.sizeBytes.
void MakeFat32Image(const std::string& path, const Fat32Options& options = {});

struct PartitionPlan {
  uint64_t startSector = 0;  // 0: the tool's default placement
  uint64_t sizeSectors = 0;  // 0: the rest of the disk
  std::string type;          // sfdisk type: "7" (NTFS), "c" (FAT32 LBA), "5" (extended), or a GPT type GUID
};

enum class PartitionTable { Mbr, Gpt };

// A sparse disk image of sizeBytes with the partitions laid out by sfdisk
// in sectors of sectorSize bytes. On MBR the fifth and later plans are
// logical partitions inside an extended one, which the caller lists as the
// fourth.
void MakePartitionedDisk(const std::string& path, uint64_t sizeBytes, PartitionTable table,
                         const std::vector<PartitionPlan>& partitions, uint32_t mbrDiskId = 0x12345678,
                         uint32_t sectorSize = 512);

struct PartitionPlace {
  uint64_t startSector;
  uint64_t sizeSectors;
  std::string type;       // as sfdisk prints it: "7", "5", or a GPT type GUID (upper case)
  bool bootable = false;  // MBR active flag
};
// The partitions of a disk image as `sfdisk -J` reports them, in table order.
std::vector<PartitionPlace> ReadPartitions(const std::string& diskImage);

// Copies a volume image into a disk image at byteOffset, never past the
// volume's own size; the volume's holes are skipped (as dd conv=notrunc,sparse).
void PlaceVolume(const std::string& diskImage, const std::string& volumeImage, uint64_t byteOffset);

// Cuts byteLength bytes at byteOffset out of an image into a new sparse file.
void CutVolume(const std::string& diskImage, uint64_t byteOffset, uint64_t byteLength, const std::string& out);

// Cuts a partition of 512-byte sectors out into `scratch` and runs an
// outside checker on it: `checker` followed by the scratch file's path.
CommandResult CheckPartition(const std::string& diskImage, const PartitionPlace& place, const std::string& scratch,
                             std::vector<std::string> checker);

}  // namespace clonetest
