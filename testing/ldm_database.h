// A test-only writer of dynamic-disk (LDM) databases: it makes a disk image a
// dynamic MBR disk (partition type 0x42, PRIVHEAD in sector 6) and writes a
// whole database into its last MiB in the public on-disk format: two
// TOCBLOCKs, the VMDB with the group's name, GUID and record counts, and one
// VBLK per record (disks, volumes, components, partitions, the disk group),
// so that ldmtool reads it as well as the engine's reader. No Debian tool
// writes these, so the reader's tests build their disks with it. 512-byte
// sectors; every disk of a group carries the same database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clonetest {

struct LdmDiskRecord {
  uint64_t id = 0;
  std::string guid;  // the disk's GUID text, as PRIVHEAD names it
};

struct LdmVolumeRecord {
  uint64_t id = 0;
  std::string name;
  std::string guid;  // "a0b1c2d3-e4f5-a6b7-c8d9-eafbacbdcedf"
  uint64_t sizeSectors = 0;
  uint8_t partitionType = 0x07;
  std::string hintA;  // the two drive-hint texts at the record's end
  std::string hintB;
};

struct LdmComponentRecord {
  uint64_t id = 0;
  uint64_t volumeId = 0;
  uint8_t type = 2;  // 1 striped, 2 simple or spanned, 3 RAID-5
  uint64_t stripeSectors = 0;
};

// The column index a partition record carries: by default its place among
// its component's partitions in LdmDatabaseLayout::partitions; or a number
// of the test's choosing; or none (the record's flag cleared).
constexpr int64_t kColumnInListOrder = -1;
constexpr int64_t kNoColumnIndex = -2;

struct LdmPartitionRecord {
  uint64_t id = 0;
  uint64_t componentId = 0;
  uint64_t diskId = 0;
  uint64_t start = 0;  // sectors from the disk's logical-disk start
  uint64_t volumeOffset = 0;  // sectors
  uint64_t sizeSectors = 0;
  int64_t columnIndex = kColumnInListOrder;
};

struct LdmDatabaseLayout {
  std::vector<LdmDiskRecord> disks;
  std::vector<LdmVolumeRecord> volumes;
  std::vector<LdmComponentRecord> components;
  std::vector<LdmPartitionRecord> partitions;
  uint32_t vblkSize = 128;
  // The disk group (its record follows all others) and the host.
  uint64_t groupId = 200;
  std::string groupName = "TestDg0";
  std::string groupGuid = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a00";
  std::string hostGuid = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1aff";
};

// Byte positions of the pieces the writer put on a disk (for damage tests).
struct LdmPlaces {
  uint64_t privHead = 0;
  uint64_t tocBlock = 0;  // the second TOCBLOCK, the one PRIVHEAD's TOCBLOCK count leads to
  uint64_t vmdb = 0;
  uint64_t firstVblk = 0;
  uint32_t vblkCount = 0;  // records written, in the order disks, volumes, components, partitions, disk group
};

constexpr uint64_t kLdmSectorSize = 512;
constexpr uint64_t kLdmLogicalDiskStart = 2048;  // sectors: the data area begins at 1 MiB
constexpr uint64_t kLdmDatabaseBytes = 1 << 20;  // the database takes the disk's last MiB

// Creates `image` (sizeBytes, sparse, at least 4 MiB) as a dynamic disk whose
// PRIVHEAD names diskGuid, with the database of `database`. Throws
// std::runtime_error when a record does not fit its VBLK or a tool fails.
LdmPlaces WriteLdmDisk(const std::string& image, uint64_t sizeBytes, const std::string& diskGuid,
                       const LdmDatabaseLayout& database);

// Overwrites bytes of a file in place.
void PatchFileBytes(const std::string& path, uint64_t offset, const std::string& bytes);

}  // namespace clonetest
