/*
 * Reads a disk's partition entries straight from its sectors, counting in the logical sector size
 * the disk reports. Sector 0 is read as an MBR. A slot with the protective GPT type hands the read
 * over to the GPT header at LBA 1 and its entry array. Otherwise the primaries are read in slot
 * order, then the chain of extended boot records from the last extended slot. Every entry becomes
 * a byte range through Range, which rejects ranges that overflow 64 bits. Entries are numbered
 * consecutively as they are appended.
 */
#include "partition_table.h"

#include <cstring>

#include "file_api.h"
#include "hard_disk.h"
#include "ioctl.h"
#include "little_endian.h"
#include "log_writer.h"
#include "overflow.h"

namespace {

// The only sector sizes accepted from the geometry are powers of two from 512 to 4096.
constexpr uint32_t kMinSector = 512;
constexpr uint32_t kMaxSector = 4096;
constexpr uint32_t kMbrEntriesAt = 0x1BE;
constexpr uint32_t kMbrEntrySize = 16;
constexpr uint32_t kMbrPrimaries = 4;
constexpr uint8_t kGptProtective = 0xEE;
constexpr uint32_t kMaxLogicals = 128;
// Limits the GPT entry array to at most 1024 × 4096 bytes, so the buffer stays bounded.
constexpr uint32_t kMaxGptEntries = 1024;
constexpr uint32_t kMinGptEntrySize = 128;
constexpr uint32_t kMaxGptEntrySize = 4096;

// These partition types are treated as extended containers that hold a chain of logical
// partitions.
bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The disk's logical sector size, in which its table counts; 512 when the
// disk does not tell or tells something no disk has.
uint32_t LogicalSectorSize(CHardDisk& disk) {
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  if (!DeviceIoControl(disk.GetHandle(), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry,
                       &returned, nullptr))
    return kMinSector;
  const uint32_t size = geometry.BytesPerSector;
  // For example, 4096 passes because 4096 & 4095 == 0. A size of 520 is within range but 520 & 519
  // != 0, so it falls back to 512.
  if (size < kMinSector || size > kMaxSector || (size & (size - 1)) != 0) {
    LOG_ERROR("Disk %u reports %u bytes per sector", disk.GetDiskNumber(), size);
    return kMinSector;
  }
  return size;
}

// A disk and the size of the sectors its table counts in.
struct TableDisk {
  CHardDisk& disk;
  uint32_t sector;
};

// Reads one whole sector into `buffer` (at least t.sector bytes).
bool ReadSector(const TableDisk& t, uint64_t lba, uint8_t* buffer) {
  uint64_t offset = 0;
  // The byte offset is lba × sector size, for example LBA 2048 with 512-byte sectors gives
  // 1048576. If the multiplication overflows, the read fails.
  return !MulOverflows(lba, uint64_t{t.sector}, &offset) && t.disk.ReadDiskBySector(offset, t.sector, buffer);
}

// An entry's byte range; false when it does not fit 64 bits.
bool Range(const TableDisk& t, uint64_t firstLba, uint64_t sectors, StoredPartition* p) {
  uint64_t end = 0;
  // Only the end needs checking after multiplication, since begin is smaller. For example, first
  // 2048 and 4096 sectors gives an end of LBA 6144, which with 512-byte sectors is the byte range
  // [1048576, 3145728).
  if (sectors == 0 || AddOverflows(firstLba, sectors, &end) || end > UINT64_MAX / t.sector) return false;
  p->begin = firstLba * t.sector;
  p->end = end * t.sector;
  return true;
}

bool ReadGpt(const TableDisk& t, std::vector<StoredPartition>* out) {
  std::vector<uint8_t> sector(t.sector);
  const uint8_t* header = sector.data();
  if (!ReadSector(t, 1, sector.data()) || std::memcmp(header, "EFI PART", 8) != 0) return false;
  const uint64_t entriesLba = byteorder::GetLe64(header + 0x48);
  const uint32_t count = byteorder::GetLe32(header + 0x50);
  const uint32_t entrySize = byteorder::GetLe32(header + 0x54);
  // Together these limits bound the entry buffer and keep entriesLba plus the array's sectors,
  // multiplied by the sector size, within 64 bits.
  if (count > kMaxGptEntries || entrySize < kMinGptEntrySize || entrySize > kMaxGptEntrySize ||
      entrySize % 8 != 0 || entriesLba > UINT64_MAX / t.sector / 2)
    return false;
  // One extra sector of slack is needed because the loop always reads whole sectors. For example,
  // 3 entries of 128 bytes on a 4096-byte disk fill 384 bytes, but one full 4096-byte sector is
  // read into a buffer of 384 + 4096.
  std::vector<uint8_t> entries(static_cast<size_t>(count) * entrySize + t.sector);
  for (uint64_t done = 0; done < static_cast<uint64_t>(count) * entrySize; done += t.sector)
    if (!ReadSector(t, entriesLba + done / t.sector, entries.data() + done)) return false;
  static const uint8_t kUnused[16] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + static_cast<size_t>(i) * entrySize;
    // An all-zero partition type GUID in the first 16 bytes marks an unused entry, which gets no
    // number.
    if (std::memcmp(e, kUnused, 16) == 0) continue;
    const uint64_t first = byteorder::GetLe64(e + 0x20);
    const uint64_t last = byteorder::GetLe64(e + 0x28);
    StoredPartition p;
    // The last LBA is inclusive, so first 34 and last 2081 give 2048 sectors.
    if (last < first || !Range(t, first, last - first + 1, &p)) return false;
    p.number = static_cast<uint32_t>(out->size()) + 1;
    out->push_back(p);
  }
  return true;
}

}  // namespace

bool ReadStoredPartitions(CHardDisk& disk, std::vector<StoredPartition>* out) {
  out->clear();
  const TableDisk t{disk, LogicalSectorSize(disk)};
  std::vector<uint8_t> first(t.sector);
  const uint8_t* mbr = first.data();
  if (!ReadSector(t, 0, first.data())) {
    LOG_ERROR("Cannot read sector 0 of disk %u", disk.GetDiskNumber());
    return false;
  }
  uint64_t extendedStart = 0;
  for (uint32_t slot = 0; slot < kMbrPrimaries; ++slot) {
    const uint8_t* e = mbr + kMbrEntriesAt + slot * kMbrEntrySize;
    const uint8_t type = e[4];
    if (type == kGptProtective) return ReadGpt(t, out);
    const uint32_t firstLba = byteorder::GetLe32(e + 8);
    const uint32_t sectors = byteorder::GetLe32(e + 12);
    if (type == 0 || sectors == 0) continue;
    if (IsExtended(type)) {
      // Only the last extended slot seen is used as the start of the logical chain.
      extendedStart = firstLba;
      continue;
    }
    StoredPartition p;
    Range(t, firstLba, sectors, &p);  // 32-bit fields cannot overflow
    p.number = static_cast<uint32_t>(out->size()) + 1;
    out->push_back(p);
  }
  // Logical partitions: each EBR holds one partition (relative to the EBR)
  // and the link to the next EBR (relative to the extended partition).
  uint64_t ebr = extendedStart;
  // The chain ends when the link entry is not extended or its offset is 0. A chain that loops
  // never ends that way and is stopped by kMaxLogicals instead.
  for (uint32_t n = 0; ebr != 0; ++n) {
    if (n == kMaxLogicals) {
      LOG_ERROR("The logical partition chain of disk %u is too long", disk.GetDiskNumber());
      return false;
    }
    std::vector<uint8_t> sector(t.sector);
    if (!ReadSector(t, ebr, sector.data())) return false;
    const uint8_t* e = sector.data() + kMbrEntriesAt;
    if (e[4] != 0 && byteorder::GetLe32(e + 12) != 0) {
      StoredPartition p;
      // The partition starts relative to its own EBR. For example, an EBR at LBA 10000 with an
      // entry start of 63 gives a partition at LBA 10063.
      Range(t, ebr + byteorder::GetLe32(e + 8), byteorder::GetLe32(e + 12), &p);
      p.number = static_cast<uint32_t>(out->size()) + 1;
      out->push_back(p);
    }
    const uint8_t* link = e + kMbrEntrySize;
    const uint32_t next = byteorder::GetLe32(link + 8);
    // The next EBR is relative to the extended partition's start. For example, extendedStart 8000
    // with next 2000 gives the next EBR at LBA 10000.
    ebr = IsExtended(link[4]) && next != 0 ? extendedStart + next : 0;
  }
  return true;
}
