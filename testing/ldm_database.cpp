#include "ldm_database.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "disk_images.h"

namespace clonetest {

namespace {

constexpr uint64_t kPrivHeadOffset = 6 * kLdmSectorSize;
constexpr uint64_t kTocSector = 1;    // from the configuration start
constexpr uint64_t kVmdbSector = 17;  // from the configuration start
constexpr uint32_t kFirstVblkOffset = 512;  // from the VMDB
constexpr uint32_t kVblkHeaderSize = 0x18;
constexpr uint32_t kSequenceBase = 4;  // the VMDB's count starts after four header slots
constexpr uint8_t kComponent = 0x32;
constexpr uint8_t kPartition = 0x33;
constexpr uint8_t kDisk = 0x34;
constexpr uint8_t kVolume = 0x51;

void PutBe(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void PutBeAt(std::string& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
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

// The VBLK header up to and including the object id and the name.
std::string VblkStart(uint32_t sequence, uint8_t type, uint64_t id, const std::string& name) {
  std::string v = "VBLK";
  PutBe(v, sequence, 4);
  PutBe(v, 1, 4);  // the word at 0x08: non-zero marks a record in use
  v.resize(0x13, '\0');
  v.push_back(static_cast<char>(type));
  v.resize(kVblkHeaderSize, '\0');
  PutNumber(v, id);
  PutText(v, name);
  return v;
}

std::string ComponentVblk(uint32_t sequence, const LdmComponentRecord& c) {
  std::string v = VblkStart(sequence, kComponent, c.id, "Component" + std::to_string(c.id));
  PutText(v, "ACTIVE");
  v.push_back(static_cast<char>(c.type));
  PutZeros(v, 4);
  PutNumber(v, 1);  // child count, not kept
  PutZeros(v, 16);
  PutNumber(v, c.volumeId);
  v.push_back('\0');  // a counted field of no bytes
  PutNumber(v, c.stripeSectors);
  return v;
}

std::string PartitionVblk(uint32_t sequence, const LdmPartitionRecord& p) {
  std::string v = VblkStart(sequence, kPartition, p.id, "Disk-" + std::to_string(p.id));
  const size_t e = v.size();
  v.resize(e + 28, '\0');
  PutBeAt(v, e + 12, p.start, 8);
  PutBeAt(v, e + 20, p.volumeOffset, 8);
  PutNumber(v, p.sizeSectors);
  PutNumber(v, p.componentId);
  PutNumber(v, p.diskId);
  return v;
}

std::string DiskVblk(uint32_t sequence, const LdmDiskRecord& d) {
  std::string v = VblkStart(sequence, kDisk, d.id, "Disk" + std::to_string(d.id));
  PutText(v, d.guid);
  return v;
}

std::string VolumeVblk(uint32_t sequence, const LdmVolumeRecord& r) {
  std::string v = VblkStart(sequence, kVolume, r.id, r.name);
  PutText(v, "gen");
  PutText(v, "");
  PutZeros(v, 15);
  v.push_back('\0');  // a counted field of no bytes
  PutZeros(v, 4);
  PutNumber(v, 1);  // child count, not kept
  PutZeros(v, 16);
  PutNumber(v, r.sizeSectors);
  PutZeros(v, 4);
  v.push_back(static_cast<char>(r.partitionType));
  v += GuidBytes(r.guid);
  PutText(v, r.hintA);
  PutText(v, r.hintB);
  return v;
}

// A slot in use by nothing: the magic with the in-use word 0.
std::string EmptyVblk(uint32_t size) {
  std::string v = "VBLK";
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
  for (const auto& d : database.disks) records.push_back(DiskVblk(sequence++, d));
  for (const auto& v : database.volumes) records.push_back(VolumeVblk(sequence++, v));
  for (const auto& c : database.components) records.push_back(ComponentVblk(sequence++, c));
  for (const auto& p : database.partitions) records.push_back(PartitionVblk(sequence++, p));
  const uint32_t perSector = static_cast<uint32_t>(kLdmSectorSize / database.vblkSize);
  const uint32_t vblkSectors = static_cast<uint32_t>((records.size() + perSector - 1) / perSector);
  std::string area;
  for (const auto& r : records) {
    if (r.size() > database.vblkSize) throw std::runtime_error("LDM record does not fit its VBLK");
    area += r;
    area.resize(area.size() + database.vblkSize - r.size(), '\0');
  }
  while (area.size() < vblkSectors * kLdmSectorSize) area += EmptyVblk(database.vblkSize);

  LdmPlaces places;
  places.privHead = kPrivHeadOffset;
  places.tocBlock = (configStart + kTocSector) * kLdmSectorSize;
  places.vmdb = (configStart + kVmdbSector) * kLdmSectorSize;
  places.firstVblk = places.vmdb + kFirstVblkOffset;
  places.vblkCount = static_cast<uint32_t>(records.size());

  std::string privHead = "PRIVHEAD";
  privHead.resize(kLdmSectorSize, '\0');
  std::memcpy(privHead.data() + 0x30, diskGuid.data(), std::min<size_t>(diskGuid.size(), 63));
  PutBeAt(privHead, 0x11B, kLdmLogicalDiskStart, 8);
  PutBeAt(privHead, 0x12B, configStart, 8);
  PutBeAt(privHead, 0x13B, kTocSector, 8);
  std::string toc = "TOCBLOCK";
  toc.resize(kLdmSectorSize, '\0');
  PutBeAt(toc, 0x2E, kVmdbSector, 8);
  std::string vmdb = "VMDB";
  vmdb.resize(kLdmSectorSize, '\0');
  PutBeAt(vmdb, 0x04, kSequenceBase + vblkSectors * perSector, 4);  // the last VBLK sequence number
  PutBeAt(vmdb, 0x08, database.vblkSize, 4);
  PutBeAt(vmdb, 0x0C, kFirstVblkOffset, 4);

  PatchFileBytes(image, places.privHead, privHead);
  PatchFileBytes(image, places.tocBlock, toc);
  PatchFileBytes(image, places.vmdb, vmdb);
  PatchFileBytes(image, places.firstVblk, area);
  return places;
}

}  // namespace clonetest
