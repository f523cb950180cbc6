// The reader of the dynamic-disk (LDM) database kept at the end of every
// dynamic disk: PRIVHEAD, TOCBLOCK, VMDB and the VBLK records, linked into
// volumes, components, partitions and disks. All numbers on disk are big
// endian. Every field read from the disk is bounded before use; a short read
// is an error. Failures that end a parse are thrown (ErrnoException,
// std::runtime_error with the texts below, std::out_of_range when linking
// meets a disk that was not parsed); damaged VBLKs are reported on standard
// output and skipped. Single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "win_types.h"

class ErrnoException : public std::runtime_error {
 public:
  ErrnoException(const std::string& what, int error) : std::runtime_error(what), m_errno(error) {}
  int GetErrno() const { return m_errno; }

 private:
  int m_errno;
};

// One drive read through the layer ("\\.\PhysicalDriveN").
class PhysicalDisk {
 public:
  explicit PhysicalDisk(const char* path);  // throws ErrnoException "Failed to open physical disk"
  ~PhysicalDisk();
  // Reads exactly `length` bytes at `offset`; throws ErrnoException
  // "Failed to seek physical disk" / "Failed to read physical disk".
  void Read(void* buffer, uint32_t length, uint64_t offset);
  int GetSectorSize() const { return m_sectorSize; }
  uint64_t GetLength() const { return m_length; }
  const std::string& GetPath() const { return m_path; }
  HANDLE GetHandle() const { return m_handle; }

  PhysicalDisk(const PhysicalDisk&) = delete;
  PhysicalDisk& operator=(const PhysicalDisk&) = delete;

 private:
  std::string m_path;
  HANDLE m_handle;
  int m_sectorSize = 512;
  uint64_t m_length = 0;
};

struct LdmPartition {
  uint64_t id = 0;
  uint64_t start = 0;  // sectors; relative to the data area until linked
  uint64_t volumeOffset = 0;
  uint64_t size = 0;
  uint64_t componentId = 0;
  uint64_t diskId = 0;
  int32_t diskNumber = 0;
  int32_t sectorSize = 0;
  // The partition's column in a striped or RAID-5 component, when the
  // record carries one (flag 0x08 of its VBLK).
  std::optional<uint64_t> columnIndex;
};

struct LdmComponent {
  uint64_t id = 0;
  uint8_t componentType = 0;  // 1 striped, 2 simple or spanned, 3 RAID-5
  uint64_t volumeId = 0;
  uint64_t stripeSize = 0;  // sectors
  int32_t sectorSize = 0;
  std::map<uint64_t, LdmPartition> partitions;
};

struct LdmVolume {
  uint64_t id = 0;
  std::string guid;  // lower-case text without braces
  std::string name;
  char driveHint = 0;
  int32_t volumeType = 0;  // 2 Simple, 3 Spanned, 4 Striped, 5 Mirrored, 6 Raid-5
  uint64_t size = 0;       // sectors
  uint8_t partitionType = 0;
  int32_t sectorSize = 0;
  uint64_t stripeSize = 0;  // sectors
  std::map<uint64_t, LdmComponent> components;
};

struct LdmDisk {
  uint64_t id = 0;
  std::string guid;
  std::string drivePath;
  int32_t sectorSize = 0;
  uint64_t logicalDiskStart = 0;
  std::map<uint64_t, LdmPartition> partitions;
};

struct LdmDatabase {
  std::map<uint64_t, LdmPartition> partitions;
  std::map<uint64_t, LdmComponent> components;
  std::map<uint64_t, LdmVolume> volumes;
  std::map<uint64_t, LdmDisk> disks;
  std::map<uint64_t, std::set<uint64_t>> volumeComponents;
  std::map<uint64_t, std::set<uint64_t>> componentPartitions;
  std::map<uint64_t, std::set<uint64_t>> diskPartitions;
};

// The partitions that make a disk dynamic: the MBR type and the GPT types
// of the LDM data ({af9b60a0-1431-4f62-bc68-3311714a69ad}) and metadata
// ({5808c8aa-7e8f-42e0-85d2-e1e90434cfb3}) partitions. They hold the
// dynamic volumes and the database; none of them is a volume of its own.
constexpr uint8_t kLdmMbrType = 0x42;
constexpr GUID kLdmDataType = {0xaf9b60a0, 0x1431, 0x4f62, {0xbc, 0x68, 0x33, 0x11, 0x71, 0x4a, 0x69, 0xad}};
constexpr GUID kLdmMetadataType = {0x5808c8aa, 0x7e8f, 0x42e0, {0x85, 0xd2, 0xe1, 0xe9, 0x04, 0x34, 0xcf, 0xb3}};

constexpr int kLdmVolumeSimple = 2;
constexpr int kLdmVolumeSpanned = 3;
constexpr int kLdmVolumeStriped = 4;
constexpr int kLdmVolumeMirrored = 5;
constexpr int kLdmVolumeRaid5 = 6;

class LdmParser {
 public:
  // One drive: false when it has no layout or is a GPT dynamic disk without
  // the metadata partition; true for a basic disk (nothing read).
  bool Parse(const char* drivePath);
  // Links the records once every drive is parsed.
  void Finalize();
  const std::map<uint64_t, LdmVolume>& GetVolumes() const { return m_db.volumes; }
  const std::map<uint64_t, LdmDisk>& GetDisks() const { return m_db.disks; }

  // One database sector's VBLK slots, for the parser's fuzz target.
  void ParseVblkSector(const uint8_t* sector, uint32_t sectorSize, uint32_t vblkSize);

 private:
  bool ReadPrivHead(PhysicalDisk& disk, int style);
  void ReadDatabase(PhysicalDisk& disk, uint64_t configStart, uint64_t tocOffset);
  void ParseVblk(const uint8_t* vblk, uint32_t size);

  int m_databaseRead = 0;
  LdmDatabase m_db;
};

// The partitions of a striped or RAID-5 component in column order: by the
// column indexes their records carry, or by id when none carries one. False,
// with the cause in *why and *columns empty, when only some records carry an
// index, or an index repeats or is not below the number of partitions. The
// pointers point into `component`.
bool LdmColumnOrder(const LdmComponent& component, std::vector<const LdmPartition*>* columns, std::string* why);

// The GUID text of 16 on-disk bytes (be32, be16, be16, 8 bytes).
std::string LdmGuidText(const uint8_t bytes[16]);
