/*
 * Reads the dynamic-disk (LDM) database and links its records into volumes, components, partitions
 * and disks. Parse opens one drive as a PhysicalDisk and classifies it through GetPartitionStyle.
 * For a dynamic disk, ReadPrivHead finds PRIVHEAD: at a fixed offset on MBR disks, or at an offset
 * inside the metadata partition on GPT disks. Only the first dynamic drive that parses also walks
 * TOCBLOCK, VMDB and the VBLK sectors, filling m_db's flat maps and id sets; every later drive
 * only attaches its path, sector size and logical-disk start to the disk record with the same
 * GUID. Finalize must run after all drives are parsed, and VblkReader bounds every field read from
 * a record.
 */
#include "ldm_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "disk_device.h"
#include "file_api.h"
#include "ioctl.h"
#include "overflow.h"

namespace {

constexpr uint64_t kMbrPrivHeadOffset = 3072;      // sector 6 of a 512-byte-sector disk
constexpr uint64_t kGptPrivHeadOffset = 0xFFE00;   // within the metadata partition
// Buffer size given to IOCTL_DISK_GET_DRIVE_LAYOUT_EX; the call fails if the answer does not fit,
// and Partitions never reads entries beyond it.
constexpr DWORD kLayoutBufferSize = 14592;
// A reported sector size is accepted only as a power of two from 512 to this value; anything else
// keeps the 512 default.
constexpr uint32_t kMaxSectorSize = 4096;
constexpr uint64_t kMaxDatabaseBytes = 16ull << 20;  // the VBLK area read at most

// Codes returned by GetPartitionStyle; kStyleNone means the layout query failed, and Parse then
// returns false.
constexpr int kStyleMbrDynamic = 0;
constexpr int kStyleGptDynamic = 1;
constexpr int kStyleBasic = 2;
constexpr int kStyleNone = -1;

// Byte offset of the one-byte flags field within a VBLK.
constexpr uint32_t kVblkFlags = 0x12;
// When this bit of the flags byte is set, a partition record carries a trailing column-index
// number.
constexpr uint8_t kPartitionHasColumnIndex = 0x08;

// Folds bytes most significant first, so {0x01, 0x02} gives 0x0102; callers pass at most 8 bytes,
// so nothing is shifted out.
uint64_t Be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Compares all bytes of both GUIDs, including any padding.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A bounded cursor over one VBLK: every read past the end fails the record.
class VblkReader {
 public:
  // The cursor starts at `at`; ParseVblk starts it at 0x18, after the fixed header.
  VblkReader(const uint8_t* data, uint32_t size, uint32_t at) : data_(data), size_(size), at_(at) {}
  bool Skip(uint32_t n) {
    // min(at_, size_) keeps the subtraction from wrapping after a Seek past the end: with size 16
    // and at 20 the room is 0, so any n > 0 fails.
    if (n > size_ - std::min(at_, size_)) return false;
    at_ += n;
    return true;
  }
  bool Byte(uint8_t* v) {
    if (at_ >= size_) return false;
    *v = data_[at_++];
    return true;
  }
  // A length byte n and n big-endian bytes; more than 8 is no number.
  bool Number(uint64_t* v) {
    uint8_t n = 0;
    // After Byte succeeds, at_ <= size_, so size_ - at_ cannot wrap; a length of 0 yields the
    // number 0.
    if (!Byte(&n) || n > 8 || n > size_ - at_) return false;
    *v = Be(data_ + at_, n);
    at_ += n;
    return true;
  }
  bool Text(std::string* text) {
    uint8_t n = 0;
    // The length byte allows up to 255 characters; a length of 0 gives an empty string.
    if (!Byte(&n) || n > size_ - at_) return false;
    text->assign(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return true;
  }
  bool SkipCounted() {
    uint8_t n = 0;
    // Skips a length-prefixed field without reading its contents.
    return Byte(&n) && Skip(n);
  }
  bool FixedBe(uint32_t offset, int bytes, uint64_t* v) const {
    // Reads at an absolute offset and leaves the cursor where it is; the check avoids computing
    // offset + bytes, which could overflow.
    if (offset > size_ || static_cast<uint32_t>(bytes) > size_ - offset) return false;
    *v = Be(data_ + offset, bytes);
    return true;
  }
  bool Bytes(uint8_t* out, uint32_t n) {
    if (n > size_ - std::min(at_, size_)) return false;
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return true;
  }
  uint32_t at() const { return at_; }
  // Not bounded here; the next read fails if the new position lies past the end.
  void Seek(uint32_t at) { at_ = at; }

 private:
  const uint8_t* data_;
  uint32_t size_;
  uint32_t at_;
};

bool DriveLayout(HANDLE handle, std::vector<uint8_t>* buffer) {
  // The buffer is zero-filled before each query, so bytes the answer does not write are zero.
  buffer->assign(kLayoutBufferSize, 0);
  DWORD returned = 0;
  return DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer->data(), kLayoutBufferSize,
                         &returned, nullptr) != 0;
}

// The partitions of a layout answer, bounded by the buffer.
std::vector<PARTITION_INFORMATION_EX> Partitions(const std::vector<uint8_t>& buffer) {
  std::vector<PARTITION_INFORMATION_EX> out;
  DRIVE_LAYOUT_INFORMATION_EX head{};
  std::memcpy(&head, buffer.data(), offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
  const size_t room = (buffer.size() - offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)) / sizeof(PARTITION_INFORMATION_EX);
  const size_t count = std::min<size_t>(head.PartitionCount, room);
  for (size_t i = 0; i < count; ++i) {
    PARTITION_INFORMATION_EX p{};
    std::memcpy(&p, buffer.data() + offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + i * sizeof p, sizeof p);
    out.push_back(p);
  }
  return out;
}

DWORD LayoutStyle(const std::vector<uint8_t>& buffer) {
  DWORD style = 0;
  // The first DWORD of the answer is DRIVE_LAYOUT_INFORMATION_EX's PartitionStyle field.
  std::memcpy(&style, buffer.data(), sizeof style);
  return style;
}

// A GPT disk is dynamic if any partition has the LDM data type. An MBR disk is dynamic if sector 0
// carries the 0x55 0xAA signature and its first entry has the LDM type. Every other style counts
// as basic.
int GetPartitionStyle(PhysicalDisk& disk) {
  std::vector<uint8_t> layout;
  if (!DriveLayout(disk.GetHandle(), &layout)) return kStyleNone;
  const DWORD style = LayoutStyle(layout);
  if (style == PARTITION_STYLE_GPT) {
    for (const auto& p : Partitions(layout))
      if (SameGuid(p.Gpt.PartitionType, kLdmDataType)) return kStyleGptDynamic;
    return kStyleBasic;
  }
  if (style == PARTITION_STYLE_MBR) {
    std::vector<uint8_t> sector(static_cast<size_t>(disk.GetSectorSize()));
    disk.Read(sector.data(), static_cast<uint32_t>(sector.size()), 0);
    // Byte 450 is the type byte of the first MBR entry (entry at 446, type at offset 4).
    const bool ldm = sector[510] == 0x55 && sector[511] == 0xAA && sector[450] == kLdmMbrType;
    return ldm ? kStyleMbrDynamic : kStyleBasic;
  }
  return kStyleBasic;
}

// start + count sectors of size s, as a byte offset that must lie on the disk.
uint64_t SectorOffset(uint64_t sector, uint64_t s, const PhysicalDisk& disk) {
  uint64_t bytes = 0;
  if (MulOverflows(sector, s, &bytes) || bytes >= disk.GetLength())
    throw std::runtime_error("LDM database lies outside the disk");
  return bytes;
}

}  // namespace

// The first three groups are read big-endian, so bytes a0 b1 c2 d3 print as "a0b1c2d3". The 36
// characters and the terminator fit in the 40-byte buffer.
std::string LdmGuidText(const uint8_t b[16]) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(Be(b, 4)), static_cast<unsigned>(Be(b + 4, 2)),
                static_cast<unsigned>(Be(b + 6, 2)), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// The drive is opened for reading while sharing read and write. If GetFileSizeEx fails, m_length
// stays 0, and every later Read of non-zero length throws the seek error.
PhysicalDisk::PhysicalDisk(const char* path) : m_path(path ? path : "") {
  m_handle = CreateFileA(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (m_handle == INVALID_HANDLE_VALUE) throw ErrnoException("Failed to open physical disk", ENOENT);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(m_handle, &size)) m_length = static_cast<uint64_t>(size.QuadPart);
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  if (!DeviceIoControl(m_handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &returned,
                       nullptr)) {
    // A failed geometry query is only reported; the object keeps the 512-byte default instead of
    // throwing.
    std::printf("PhysicalDisk::GetSectorSize: IoControl failed. Using default sector size value\n");
    return;
  }
  const uint32_t s = geometry.BytesPerSector;
  if (s >= 512 && s <= kMaxSectorSize && (s & (s - 1)) == 0) m_sectorSize = static_cast<int>(s);
}

PhysicalDisk::~PhysicalDisk() {
  if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
}

void PhysicalDisk::Read(void* buffer, uint32_t length, uint64_t offset) {
  // Both checks use subtraction, so offset + length is never computed and cannot overflow.
  if (offset > m_length || length > m_length - offset) throw ErrnoException("Failed to seek physical disk", EINVAL);
  OVERLAPPED ov{};
  // The 64-bit offset is split into the two halves of OVERLAPPED, because the handle carries no
  // file position of its own.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // A short read is an error: the caller never sees stale bytes.
  if (!ReadFile(m_handle, buffer, length, &got, &ov) || got != length)
    throw ErrnoException("Failed to read physical disk", EIO);
}

bool LdmParser::Parse(const char* drivePath) {
  // The destructor closes the drive on every return and on every throw.
  PhysicalDisk disk(drivePath);
  const int style = GetPartitionStyle(disk);
  if (style == kStyleNone) return false;
  if (style == kStyleBasic) return true;
  return ReadPrivHead(disk, style);
}

// On a GPT disk, PRIVHEAD lies at the first metadata partition's start plus kGptPrivHeadOffset;
// negative starts are skipped. A missing partition or an overflowing sum gives false.
bool LdmParser::ReadPrivHead(PhysicalDisk& disk, int style) {
  uint64_t position = kMbrPrivHeadOffset;
  if (style == kStyleGptDynamic) {
    std::vector<uint8_t> layout;
    if (!DriveLayout(disk.GetHandle(), &layout) || LayoutStyle(layout) != PARTITION_STYLE_GPT) return false;
    bool found = false;
    for (const auto& p : Partitions(layout))
      if (SameGuid(p.Gpt.PartitionType, kLdmMetadataType) && p.StartingOffset.QuadPart >= 0) {
        found = !AddOverflows(static_cast<uint64_t>(p.StartingOffset.QuadPart), kGptPrivHeadOffset, &position);
        break;
      }
    if (!found) return false;
  }
  const uint32_t s = static_cast<uint32_t>(disk.GetSectorSize());
  std::vector<uint8_t> head(s);
  disk.Read(head.data(), s, position);
  if (std::memcmp(head.data(), "PRIVHEAD", 8) != 0) throw std::runtime_error("Invalid PrivHead magic constant");
  // The GUID text is read up to its terminator or 64 bytes; since a sector holds at least 512
  // bytes, this stays inside head.
  const std::string guid(reinterpret_cast<const char*>(head.data() + 0x30), strnlen(reinterpret_cast<const char*>(head.data() + 0x30), 64));
  const uint64_t logicalDiskStart = Be(head.data() + 0x11B, 8);
  const uint64_t configStart = Be(head.data() + 0x12B, 8);
  const uint64_t tocOffset = Be(head.data() + 0x13B, 8);
  // m_databaseRead is set only after ReadDatabase returns, so a drive whose database throws leaves
  // it 0, and the next dynamic drive tries again.
  if (m_databaseRead == 0) {
    ReadDatabase(disk, configStart, tocOffset);
    m_databaseRead = 1;
  }
  // The drive is matched to its disk record by GUID text. A drive with no matching record changes
  // nothing, yet still returns true.
  for (auto& [id, record] : m_db.disks)
    if (record.guid == guid) {
      record.drivePath = disk.GetPath();
      record.sectorSize = disk.GetSectorSize();
      record.logicalDiskStart = logicalDiskStart;
      break;
    }
  return true;
}

// configStart and tocOffset count sectors, so TOCBLOCK lies at (configStart + tocOffset) * s. The
// VMDB sector number read from TOCBLOCK is relative to configStart as well.
void LdmParser::ReadDatabase(PhysicalDisk& disk, uint64_t configStart, uint64_t tocOffset) {
  const uint64_t s = static_cast<uint64_t>(disk.GetSectorSize());
  std::vector<uint8_t> sector(s);
  uint64_t tocSector = 0;
  if (AddOverflows(configStart, tocOffset, &tocSector)) throw std::runtime_error("LDM database lies outside the disk");
  disk.Read(sector.data(), static_cast<uint32_t>(s), SectorOffset(tocSector, s, disk));
  if (std::memcmp(sector.data(), "TOCBLOCK", 8) != 0) throw std::runtime_error("Invalid TocBlock magic constant");
  uint64_t vmdbSector = 0;
  if (AddOverflows(configStart, Be(sector.data() + 0x2E, 8), &vmdbSector))
    throw std::runtime_error("LDM database lies outside the disk");
  const uint64_t vmdb = SectorOffset(vmdbSector, s, disk);
  disk.Read(sector.data(), static_cast<uint32_t>(s), vmdb);
  if (std::memcmp(sector.data(), "VMDB", 4) != 0) throw std::runtime_error("Invalid Vmdb magic constant");
  const uint32_t lastSequence = static_cast<uint32_t>(Be(sector.data() + 4, 4));
  const uint32_t v = static_cast<uint32_t>(Be(sector.data() + 8, 4));
  // firstOffset counts bytes from the VMDB sector to the first VBLK sector.
  const uint64_t firstOffset = Be(sector.data() + 0x0C, 4);
  if (v == 0) throw std::runtime_error("Size of Vblk is zero");
  if (s % v != 0) throw std::runtime_error("Size of Vblk is not multiple of sector size");
  // Worked example: s = 512 and v = 128 give 4 VBLKs per sector; lastSequence 20 then gives (20 -
  // 4) / 4 = 4 sectors. Any lastSequence below 4 gives none.
  const uint64_t perSector = s / v;
  const uint64_t sectors = lastSequence < 4 ? 0 : (lastSequence - 4) / perSector;
  // The whole VBLK area must lie on the disk and within a sane size.
  const uint64_t first = vmdb + firstOffset;
  // sectors is at most 2^32 and s at most 4096, so sectors * s cannot overflow.
  if (sectors * s > kMaxDatabaseBytes || first > disk.GetLength() || sectors * s > disk.GetLength() - first)
    throw std::runtime_error("LDM database lies outside the disk");
  for (uint64_t i = 0; i < sectors; ++i) {
    disk.Read(sector.data(), static_cast<uint32_t>(s), first + i * s);
    ParseVblkSector(sector.data(), static_cast<uint32_t>(s), v);
  }
}

// Each slot is vblkSize bytes long, and a partial slot at the end is ignored; 512 / 128, for
// example, gives slots at 0, 128, 256 and 384. A slot with the wrong magic is reported and
// skipped, and the rest are still parsed.
void LdmParser::ParseVblkSector(const uint8_t* sector, uint32_t sectorSize, uint32_t vblkSize) {
  if (vblkSize == 0) return;
  for (uint32_t at = 0; at + vblkSize <= sectorSize; at += vblkSize) {
    if (vblkSize < 4 || std::memcmp(sector + at, "VBLK", 4) != 0) {
      std::printf("Invalid Vblk magic constant, skip\n");
      continue;
    }
    ParseVblk(sector + at, vblkSize);
  }
}

void LdmParser::ParseVblk(const uint8_t* vblk, uint32_t size) {
  VblkReader r(vblk, size, 0x18);
  uint64_t word = 0;
  uint64_t type = 0;
  uint64_t flags = 0;
  // The header fields are read at absolute offsets; a slot whose word at 0x08 is zero is dropped
  // without a message.
  if (!r.FixedBe(0x08, 4, &word) || !r.FixedBe(0x13, 1, &type) || !r.FixedBe(kVblkFlags, 1, &flags)) return;
  if (word == 0) return;
  uint64_t id = 0;
  std::string name;
  // These three types are dropped silently; any type outside the four parsed below is printed as a
  // character and dropped.
  if (type == 0x35 || type == 0x44 || type == 0x45) return;
  if (type != 0x32 && type != 0x33 && type != 0x34 && type != 0x51) {
    std::printf("Unknown Vblk type: %c\n", static_cast<char>(type));
    return;
  }
  // Every parsed type starts with an id number and a name text; e is the offset just past the
  // name.
  bool ok = r.Number(&id) && r.Text(&name);
  const uint32_t e = r.at();
  if (ok && type == 0x32) {
    LdmComponent c;
    std::string state;
    uint64_t children = 0;
    // A later record with the same id replaces the earlier one in components, while the id sets
    // only ever grow.
    ok = r.Text(&state) && r.Byte(&c.componentType) && r.Skip(4) && r.Number(&children) && r.Skip(16) &&
         r.Number(&c.volumeId) && r.SkipCounted() && r.Number(&c.stripeSize);
    if (ok) {
      c.id = id;
      m_db.components[id] = c;
      m_db.volumeComponents[c.volumeId].insert(id);
    }
  } else if (ok && type == 0x33) {
    LdmPartition p;
    // start and volumeOffset sit at fixed distances of 12 and 20 bytes past the name; the cursor
    // then resumes at e + 28. Checking e <= size first keeps e + 12 meaningful for FixedBe.
    ok = e <= size && r.FixedBe(e + 12, 8, &p.start) && r.FixedBe(e + 20, 8, &p.volumeOffset);
    if (ok) {
      r.Seek(e + 28);
      ok = r.Number(&p.size) && r.Number(&p.componentId) && r.Number(&p.diskId);
    }
    if (ok && (flags & kPartitionHasColumnIndex) != 0) {
      uint64_t index = 0;
      ok = r.Number(&index);
      // Assigned whenever the flag is set, so an index of 0 still counts as present and differs
      // from no index.
      p.columnIndex = index;
    }
    if (ok) {
      p.id = id;
      m_db.partitions[id] = p;
      m_db.componentPartitions[p.componentId].insert(id);
      m_db.diskPartitions[p.diskId].insert(id);
    }
  } else if (ok && type == 0x34) {
    LdmDisk d;
    ok = r.Text(&d.guid);
    if (ok) {
      d.id = id;
      m_db.disks[id] = d;
    }
  } else if (ok && type == 0x51) {
    LdmVolume v;
    std::string text;
    uint64_t children = 0;
    uint8_t guid[16];
    // Two texts are read and discarded, then fixed skips lead to the size, the partition-type byte
    // and the 16 GUID bytes.
    ok = r.Text(&text) && r.Text(&text) && r.Skip(15) && r.SkipCounted() && r.Skip(4) && r.Number(&children) &&
         r.Skip(16) && r.Number(&v.size) && r.Skip(4) && r.Byte(&v.partitionType) && r.Bytes(guid, 16);
    if (ok) {
      std::string a;
      std::string b;
      // The two hint texts may be absent at the record's end.
      if (r.Text(&a)) r.Text(&b);
      v.id = id;
      v.name = name;
      v.guid = LdmGuidText(guid);
      // The second text's first character wins, then the first text's, then 0; texts "D" and ""
      // give 'D'.
      v.driveHint = !b.empty() ? b[0] : !a.empty() ? a[0] : 0;
      m_db.volumes[id] = v;
    }
  }
  // A record that fails any read is not stored in the database and is reported once.
  if (!ok) std::printf("Invalid Vblk record, skip\n");
}

// component.partitions is a map, so its iteration runs in id order. columns is cleared first and
// byIndex is moved in only on success, so every failure leaves it empty.
bool LdmColumnOrder(const LdmComponent& component, std::vector<const LdmPartition*>* columns, std::string* why) {
  columns->clear();
  const size_t count = component.partitions.size();
  size_t indexed = 0;
  for (const auto& [id, p] : component.partitions) indexed += p.columnIndex ? 1 : 0;
  if (indexed == 0) {
    for (const auto& [id, p] : component.partitions) columns->push_back(&p);
    return true;
  }
  // With count partitions, count slots, and every index below count and unique, each slot is
  // filled exactly once.
  std::vector<const LdmPartition*> byIndex(count, nullptr);
  for (const auto& [id, p] : component.partitions) {
    if (!p.columnIndex) {
      *why = "partition " + std::to_string(id) + " of component " + std::to_string(component.id) +
             " has no column index while others have one";
      return false;
    }
    const uint64_t index = *p.columnIndex;
    if (index >= count) {
      *why = "partition " + std::to_string(id) + " of component " + std::to_string(component.id) +
             " has column index " + std::to_string(index) + " of " + std::to_string(count) + " columns";
      return false;
    }
    if (byIndex[index] != nullptr) {
      *why = "partitions " + std::to_string(byIndex[index]->id) + " and " + std::to_string(id) + " of component " +
             std::to_string(component.id) + " have the same column index " + std::to_string(index);
      return false;
    }
    // Example: ids 21, 22, 23 with indexes 2, 1, 0 fill slots so the column order is 23, 22, 21.
    byIndex[index] = &p;
  }
  *columns = std::move(byIndex);
  return true;
}

void LdmParser::Finalize() {
  std::map<uint64_t, LdmPartition> linked;  // partitions with absolute starts
  for (auto& [volumeId, volume] : m_db.volumes) {
    // Components and their partitions are rebuilt from m_db's copies, so a second Finalize does
    // not add them twice.
    volume.components.clear();
    for (uint64_t componentId : m_db.volumeComponents[volumeId]) {
      // operator[] inserts an empty default record when an id in the set has no record.
      LdmComponent component = m_db.components[componentId];
      component.partitions.clear();
      for (uint64_t partitionId : m_db.componentPartitions[componentId]) {
        LdmPartition p = m_db.partitions[partitionId];
        const LdmDisk& disk = m_db.disks.at(p.diskId);  // a missing record throws std::out_of_range
        // The prefix "\\.\PhysicalDrive" is 17 characters long, so "\\.\PhysicalDrive3" gives "3".
        const std::string digits = disk.drivePath.substr(17);  // so does a drive that was not parsed
        // Accepting only 1 to 3 digits keeps std::stoi in range.
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
          throw std::out_of_range("disk number of " + disk.drivePath);
        p.diskNumber = std::stoi(digits);
        p.sectorSize = disk.sectorSize;
        // Makes the start absolute: a partition at 100 on a disk whose logical-disk start is s
        // ends at s + 100.
        if (AddOverflows(p.start, disk.logicalDiskStart, &p.start))
          throw std::out_of_range("partition start");
        linked[partitionId] = p;
        component.partitions[partitionId] = p;
        component.sectorSize = p.sectorSize;
      }
      volume.components[componentId] = component;
      // With more than one component, the last one iterated sets the volume's stripe and sector
      // size.
      volume.stripeSize = component.stripeSize;
      volume.sectorSize = component.sectorSize;
    }
    volume.volumeType = 0;
    // Exactly two components mean a mirror whatever their types; otherwise the first component's
    // type decides, and an unknown type leaves 0. Type 2 is spanned only when its partitions name
    // more than one disk id.
    if (volume.components.size() == 2) {
      volume.volumeType = kLdmVolumeMirrored;
    } else if (!volume.components.empty()) {
      const LdmComponent& first = volume.components.begin()->second;
      std::set<uint64_t> disks;
      for (const auto& [pid, p] : first.partitions) disks.insert(p.diskId);
      if (first.componentType == 3) volume.volumeType = kLdmVolumeRaid5;
      if (first.componentType == 1) volume.volumeType = kLdmVolumeStriped;
      if (first.componentType == 2) volume.volumeType = disks.size() > 1 ? kLdmVolumeSpanned : kLdmVolumeSimple;
    }
  }
  for (auto& [diskId, disk] : m_db.disks) {
    disk.partitions.clear();
    for (uint64_t partitionId : m_db.diskPartitions[diskId]) {
      auto it = linked.find(partitionId);
      // Partitions that no volume reached keep their unlinked record, with a relative start and no
      // disk number.
      disk.partitions[partitionId] = it != linked.end() ? it->second : m_db.partitions[partitionId];
    }
  }
}
