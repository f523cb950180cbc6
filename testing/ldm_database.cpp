#include "ldm_database.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "disk_images.h"

namespace clonetest {

namespace {

constexpr uint64_t kPrivHeadOffset = 6 * kLdmSectorSize;
constexpr uint64_t kConfigSectors = kLdmDatabaseBytes / kLdmSectorSize;
// The configuration area: two TOCBLOCKs in its sectors 1 and 2 (PRIVHEAD
// counts them), the VMDB and its VBLKs from sector 17, then the log.
constexpr uint64_t kTocCount = 2;
constexpr uint64_t kTocSectors[] = {1, 2};
constexpr uint64_t kVmdbSector = 17;
constexpr uint64_t kVmdbAreaSectors = 1481;
constexpr uint64_t kLogSector = kVmdbSector + kVmdbAreaSectors;
constexpr uint64_t kLogSectors = 224;
constexpr uint32_t kFirstVblkOffset = 512;  // from the VMDB
constexpr uint32_t kVblkHeaderSize = 0x18;
constexpr uint32_t kSequenceBase = 4;  // the VMDB's count starts after four header slots
constexpr uint8_t kComponent = 0x32;
constexpr uint8_t kPartition = 0x33;
constexpr uint8_t kDisk = 0x34;
constexpr uint8_t kDiskGroup = 0x35;
constexpr uint8_t kVolume = 0x51;
// Record flags (byte 0x12) that announce optional fields.
constexpr uint8_t kVolumeHasId1 = 0x08;
constexpr uint8_t kVolumeHasHint = 0x02;
constexpr uint8_t kComponentHasStripes = 0x10;
constexpr uint8_t kPartitionHasIndex = 0x08;
constexpr uint8_t kRaid5ComponentType = 3;

void PutBe(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void PutBeAt(std::string& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

void PutTextAt(std::string& out, size_t at, const std::string& text, size_t room) {
  std::memcpy(out.data() + at, text.data(), std::min(text.size(), room - 1));
}

// A number: its length byte, then the fewest big-endian bytes (none for 0).
void PutNumber(std::string& out, uint64_t value) {
  int bytes = 0;
  for (uint64_t v = value; v != 0; v >>= 8) ++bytes;
  out.push_back(static_cast<char>(bytes));
  PutBe(out, value, bytes);
}

void PutText(std::string& out, const std::string& text) {
  if (text.size() > 255) throw std::runtime_error("LDM text too long: " + text);
  out.push_back(static_cast<char>(text.size()));
  out += text;
}

void PutZeros(std::string& out, size_t n) { out.append(n, '\0'); }

std::string GuidBytes(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    if (i + 1 >= text.size()) throw std::runtime_error("bad GUID text: " + text);
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    ++i;
  }
  if (bytes.size() != 16) throw std::runtime_error("bad GUID text: " + text);
  return bytes;
}

// The VBLK header up to and including the object id and the name: the
// sequence number, the record's group (its own: one VBLK per record) as
// part 0 of 1, its flags and its type. The length of the record's data is
// put in by Finish.
std::string VblkStart(uint32_t sequence, uint8_t type, uint8_t flags, uint64_t id, const std::string& name) {
  std::string v = "VBLK";
  PutBe(v, sequence, 4);
  PutBe(v, sequence, 4);  // the group: non-zero marks a record in use
  PutBe(v, 0, 2);         // this part's number
  PutBe(v, 1, 2);         // parts of the group
  PutBe(v, 0, 2);         // update status
  v.push_back(static_cast<char>(flags));
  v.push_back(static_cast<char>(type));
  PutBe(v, 0, 4);
  PutNumber(v, id);
  PutText(v, name);
  return v;
}

std::string Finish(std::string v) {
  PutBeAt(v, 0x14, v.size() - kVblkHeaderSize, 4);
  return v;
}

std::string ComponentVblk(uint32_t sequence, const LdmComponentRecord& c, uint64_t partitions) {
  const bool stripes = c.stripeSectors != 0;
  std::string v = VblkStart(sequence, kComponent, stripes ? kComponentHasStripes : 0, c.id,
                            "Component" + std::to_string(c.id));
  PutText(v, "ACTIVE");
  v.push_back(static_cast<char>(c.type));
  PutZeros(v, 4);
  PutNumber(v, partitions);
  PutZeros(v, 16);  // commit id and a reserved word
  PutNumber(v, c.volumeId);
  v.push_back('\0');  // a counted field of no bytes
  if (stripes) {
    PutNumber(v, c.stripeSectors);
    PutNumber(v, partitions);  // columns
  }
  return Finish(v);
}

std::string PartitionVblk(uint32_t sequence, const LdmPartitionRecord& p, uint64_t listIndex) {
  const bool indexed = p.columnIndex != kNoColumnIndex;
  std::string v = VblkStart(sequence, kPartition, indexed ? kPartitionHasIndex : 0, p.id, "Disk-" + std::to_string(p.id));
  const size_t e = v.size();
  v.resize(e + 28, '\0');
  PutBeAt(v, e + 12, p.start, 8);
  PutBeAt(v, e + 20, p.volumeOffset, 8);
  PutNumber(v, p.sizeSectors);
  PutNumber(v, p.componentId);
  PutNumber(v, p.diskId);
  if (indexed) PutNumber(v, p.columnIndex == kColumnInListOrder ? listIndex : static_cast<uint64_t>(p.columnIndex));
  return Finish(v);
}

std::string DiskVblk(uint32_t sequence, const LdmDiskRecord& d) {
  std::string v = VblkStart(sequence, kDisk, 0, d.id, "Disk" + std::to_string(d.id));
  PutText(v, d.guid);
  PutText(v, "");   // alternate name
  PutZeros(v, 4);
  PutZeros(v, 8);   // commit id
  return Finish(v);
}

std::string DiskGroupVblk(uint32_t sequence, const LdmDatabaseLayout& database) {
  std::string v = VblkStart(sequence, kDiskGroup, 0, database.groupId, database.groupName);
  PutText(v, database.groupGuid);
  PutText(v, "");   // last disk
  PutZeros(v, 4);
  PutZeros(v, 8);   // commit id
  return Finish(v);
}

std::string VolumeVblk(uint32_t sequence, const LdmVolumeRecord& r, uint64_t components, bool raid5, uint8_t number) {
  std::string v = VblkStart(sequence, kVolume, kVolumeHasId1 | kVolumeHasHint, r.id, r.name);
  PutText(v, raid5 ? "raid5" : "gen");
  PutText(v, "");  // drive letters not disabled
  std::string state = "ACTIVE";
  state.resize(14, '\0');
  v += state;
  v.push_back(static_cast<char>(raid5 ? 4 : 3));
  PutNumber(v, number);  // the volume's number
  PutZeros(v, 3);
  v.push_back(static_cast<char>(kVolumeHasId1 | kVolumeHasHint));
  PutNumber(v, components);
  PutZeros(v, 16);  // commit id and a reserved word
  PutNumber(v, r.sizeSectors);
  PutZeros(v, 4);
  v.push_back(static_cast<char>(r.partitionType));
  v += GuidBytes(r.guid);
  PutText(v, r.hintA);  // the first id text
  PutText(v, r.hintB);  // the drive hint
  return Finish(v);
}

// A slot in use by nothing: the magic and its sequence number, group 0.
std::string EmptyVblk(uint32_t sequence, uint32_t size) {
  std::string v = "VBLK";
  PutBe(v, sequence, 4);
  v.resize(size, '\0');
  return v;
}

}  // namespace

void PatchFileBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot patch " + path);
}

LdmPlaces WriteLdmDisk(const std::string& image, uint64_t sizeBytes, const std::string& diskGuid,
                       const LdmDatabaseLayout& database) {
  const uint64_t sectors = sizeBytes / kLdmSectorSize;
  const uint64_t configStart = sectors - kLdmDatabaseBytes / kLdmSectorSize;
  MakePartitionedDisk(image, sizeBytes, PartitionTable::Mbr,
                      {PartitionPlan{kLdmLogicalDiskStart, configStart - kLdmLogicalDiskStart, "42"}});

  std::vector<std::string> records;
  uint32_t sequence = kSequenceBase;
  std::map<uint64_t, uint64_t> componentsOf;  // volume id -> components
  std::map<uint64_t, uint64_t> partitionsOf;  // component id -> partitions
  std::map<uint64_t, bool> raid5;             // volume id -> a RAID-5 component
  for (const auto& c : database.components) {
    ++componentsOf[c.volumeId];
    raid5[c.volumeId] = raid5[c.volumeId] || c.type == kRaid5ComponentType;
  }
  for (const auto& p : database.partitions) ++partitionsOf[p.componentId];
  for (const auto& d : database.disks) records.push_back(DiskVblk(sequence++, d));
  uint8_t number = 0;
  for (const auto& v : database.volumes)
    records.push_back(VolumeVblk(sequence++, v, componentsOf[v.id], raid5[v.id], ++number));
  for (const auto& c : database.components) records.push_back(ComponentVblk(sequence++, c, partitionsOf[c.id]));
  std::map<uint64_t, uint64_t> nextIndex;  // component id -> index of its next partition
  for (const auto& p : database.partitions) records.push_back(PartitionVblk(sequence++, p, nextIndex[p.componentId]++));
  records.push_back(DiskGroupVblk(sequence++, database));
  const uint32_t perSector = static_cast<uint32_t>(kLdmSectorSize / database.vblkSize);
  const uint32_t vblkSectors = static_cast<uint32_t>((records.size() + perSector - 1) / perSector);
  if (vblkSectors + 1 > kVmdbAreaSectors) throw std::runtime_error("LDM records do not fit the database");
  std::string area;
  for (const auto& r : records) {
    if (r.size() > database.vblkSize) throw std::runtime_error("LDM record does not fit its VBLK");
    area += r;
    area.resize(area.size() + database.vblkSize - r.size(), '\0');
  }
  while (area.size() < vblkSectors * kLdmSectorSize) area += EmptyVblk(sequence++, database.vblkSize);

  LdmPlaces places;
  places.privHead = kPrivHeadOffset;
  places.tocBlock = (configStart + kTocSectors[kTocCount - 1]) * kLdmSectorSize;
  places.vmdb = (configStart + kVmdbSector) * kLdmSectorSize;
  places.firstVblk = places.vmdb + kFirstVblkOffset;
  places.vblkCount = static_cast<uint32_t>(records.size());

  std::string privHead = "PRIVHEAD";
  privHead.resize(kLdmSectorSize, '\0');
  PutBeAt(privHead, 0x0C, 2, 2);   // version 2.11: an MBR disk
  PutBeAt(privHead, 0x0E, 11, 2);
  PutTextAt(privHead, 0x30, diskGuid, 64);
  PutTextAt(privHead, 0x70, database.hostGuid, 64);
  PutTextAt(privHead, 0xB0, database.groupGuid, 64);
  PutTextAt(privHead, 0xF0, database.groupName, 32);
  PutBeAt(privHead, 0x11B, kLdmLogicalDiskStart, 8);
  PutBeAt(privHead, 0x123, configStart - kLdmLogicalDiskStart, 8);  // the logical disk's size
  PutBeAt(privHead, 0x12B, configStart, 8);
  PutBeAt(privHead, 0x133, kConfigSectors, 8);
  PutBeAt(privHead, 0x13B, kTocCount, 8);
  PutBeAt(privHead, 0x143, 1, 8);  // sectors per TOCBLOCK
  PutBeAt(privHead, 0x14B, 1, 4);  // configurations
  PutBeAt(privHead, 0x14F, 1, 4);  // logs
  PutBeAt(privHead, 0x153, kVmdbAreaSectors, 8);
  PutBeAt(privHead, 0x15B, kLogSectors, 8);
  std::string toc = "TOCBLOCK";
  toc.resize(kLdmSectorSize, '\0');
  PutBeAt(toc, 0x08, 1, 4);  // sequence
  PutTextAt(toc, 0x24, "config", 8);
  PutBeAt(toc, 0x2E, kVmdbSector, 8);
  PutBeAt(toc, 0x36, kVmdbAreaSectors, 8);
  PutTextAt(toc, 0x46, "log", 8);
  PutBeAt(toc, 0x50, kLogSector, 8);
  PutBeAt(toc, 0x58, kLogSectors, 8);
  std::string vmdb = "VMDB";
  vmdb.resize(kLdmSectorSize, '\0');
  PutBeAt(vmdb, 0x04, kSequenceBase + vblkSectors * perSector, 4);  // the last VBLK sequence number
  PutBeAt(vmdb, 0x08, database.vblkSize, 4);
  PutBeAt(vmdb, 0x0C, kFirstVblkOffset, 4);
  PutBeAt(vmdb, 0x10, 1, 2);   // update status: consistent
  PutBeAt(vmdb, 0x12, 4, 2);   // version 4.10
  PutBeAt(vmdb, 0x14, 10, 2);
  PutTextAt(vmdb, 0x16, database.groupName, 31);
  PutTextAt(vmdb, 0x35, database.groupGuid, 64);
  PutBeAt(vmdb, 0x75, sequence, 8);  // committed and pending sequence numbers
  PutBeAt(vmdb, 0x7D, sequence, 8);
  // The committed records of each kind, and the same as pending.
  const uint64_t counts[] = {database.volumes.size(), database.components.size(), database.partitions.size(),
                             database.disks.size()};
  for (int i = 0; i < 4; ++i) {
    PutBeAt(vmdb, 0x85 + 4 * i, counts[i], 4);
    PutBeAt(vmdb, 0xA1 + 4 * i, counts[i], 4);
  }

  PatchFileBytes(image, places.privHead, privHead);
  for (uint64_t t : kTocSectors) PatchFileBytes(image, (configStart + t) * kLdmSectorSize, toc);
  PatchFileBytes(image, places.vmdb, vmdb);
  PatchFileBytes(image, places.firstVblk, area);
  return places;
}

}  // namespace clonetest
