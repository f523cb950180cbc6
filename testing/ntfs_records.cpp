/*
 * Reads and rewrites MFT records of an NTFS image file in place. Helpers that address a record
 * read the geometry from the boot sector on each call and find record n at mftOffset + n *
 * recordSize. A record comes in through ReadNtfsRecord with its fix-up undone, is split into
 * layouts by ParseNtfsRecordAttrs, edited, and rebuilt by BuildNtfsRecord, which applies the
 * fix-up itself. Rebuilt records therefore go straight to WriteImageBytes. The $Bitmap rewrites
 * all work on record 6 and its $DATA attribute; the attribute-list variant also writes record 16.
 */
#include "ntfs_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "command.h"

namespace clonetest {
namespace {

// Little-endian reads: the bytes 34 12 give 0x1234; each wider read joins two narrower halves.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }
uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
// Writes the low n bytes of v at offset at, least significant first; at + n must lie within b.
void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each 512-byte stride of a record ends in two bytes that the fix-up swaps for the update sequence
// number.
constexpr uint32_t kStride = 512;
constexpr uint32_t kUsaOffset = 0x30;

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("ntfs test image: ") + what);
}

// Stores usn at the update sequence array (offset from header 0x04), then saves the last two bytes
// of each stride after it and overwrites them with usn. For a 1024-byte record there are 2
// strides; bytes 510 and 1022 are saved at usa+2 and usa+4.
void ApplyFixup(std::vector<uint8_t>& r, uint16_t usn) {
  const uint32_t strides = static_cast<uint32_t>(r.size() / kStride);
  const uint32_t usa = Get16(&r[4]);
  Put(r, usa, usn, 2);
  for (uint32_t i = 0; i < strides; ++i) {
    const size_t end = (i + 1) * kStride - 2;
    r[usa + 2 + 2 * i] = r[end];
    r[usa + 3 + 2 * i] = r[end + 1];
    Put(r, end, usn, 2);
  }
}

// Puts the saved stride ends back from the array, the reverse of ApplyFixup.
void UndoFixup(std::vector<uint8_t>& r) {
  const uint32_t strides = static_cast<uint32_t>(r.size() / kStride);
  const uint32_t usa = Get16(&r[4]);
  for (uint32_t i = 0; i < strides; ++i) {
    const size_t end = (i + 1) * kStride - 2;
    r[end] = r[usa + 2 + 2 * i];
    r[end + 1] = r[usa + 3 + 2 * i];
  }
}

}  // namespace

// The whole range must arrive in one pread, or it throws; a range past the end of the file fails
// as a short read.
std::vector<uint8_t> ReadImageBytes(const std::string& image, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  Require(fd >= 0, "cannot open");
  const ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  close(fd);
  Require(n == static_cast<ssize_t>(length), "short read");
  return bytes;
}

// The file must already exist, since open has no O_CREAT; a partial write throws.
void WriteImageBytes(const std::string& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
  const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
  Require(fd >= 0, "cannot open");
  const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  close(fd);
  Require(n == static_cast<ssize_t>(bytes.size()), "short write");
}

NtfsGeometry ReadNtfsGeometry(const std::string& image) {
  const auto s = ReadImageBytes(image, 0, 512);
  NtfsGeometry g;
  g.bytesPerSector = Get16(&s[0x0B]);
  const uint32_t spc = s[0x0D];
  // For example, 512 bytes per sector and 8 sectors per cluster give 4096.
  g.clusterSize = g.bytesPerSector * spc;
  g.totalSectors = Get64(&s[0x28]);
  // Integer division drops a partial cluster at the end of the volume.
  g.clusters = g.totalSectors / spc;
  g.mftOffset = Get64(&s[0x30]) * g.clusterSize;
  // A positive byte counts clusters per record; a negative one is a power of two: 0xF6 is -10, so
  // 1 << 10 gives 1024 bytes.
  const int8_t v = static_cast<int8_t>(s[0x40]);
  g.recordSize = v > 0 ? v * g.clusterSize : 1u << -v;
  return g;
}

std::vector<std::pair<uint64_t, uint64_t>> NtfsUsedRunsFromNtfscat(const std::string& image) {
  const NtfsGeometry g = ReadNtfsGeometry(image);
  // The bitmap bytes come from ntfscat reading inode 6; bits past g.clusters are ignored.
  const std::string bitmap = RunChecked({"ntfscat", "-f", "-i", "6", image});
  Require(bitmap.size() * 8 >= g.clusters, "bitmap shorter than the volume");
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t k = 0; k < g.clusters; ++k) {
    // Bit k is bit k % 8 of byte k / 8: a first byte of 0x0D marks clusters 0, 2 and 3, giving
    // runs {0,1} and {2,2}.
    if (!((static_cast<uint8_t>(bitmap[k / 8]) >> (k % 8)) & 1)) continue;
    // A set bit extends the last run only when it directly follows it.
    if (!runs.empty() && runs.back().first + runs.back().second == k) {
      ++runs.back().second;
    } else {
      runs.push_back({k, 1});
    }
  }
  return runs;
}

std::vector<uint8_t> BuildNtfsRecord(const NtfsGeometry& g, uint32_t recordNumber, uint64_t baseReference,
                                     const std::vector<NtfsAttrLayout>& attrs, uint16_t usn) {
  std::vector<uint8_t> r(g.recordSize, 0);
  std::memcpy(r.data(), "FILE", 4);
  // A 1024-byte record has 2 strides, so the array holds 3 entries: the number plus one saved pair
  // per stride.
  const uint32_t strides = g.recordSize / kStride;
  Put(r, 0x04, kUsaOffset, 2);
  Put(r, 0x06, strides + 1, 2);
  Put(r, 0x10, 1, 2);  // sequence number
  Put(r, 0x12, 1, 2);  // link count
  // The first attribute follows the array, rounded up to 8: (0x30 + 6 + 7) & ~7 is 0x38.
  const uint32_t first = (kUsaOffset + 2 * (strides + 1) + 7) & ~7u;
  Put(r, 0x14, first, 2);
  Put(r, 0x16, 1, 2);  // in use
  Put(r, 0x1C, g.recordSize, 4);
  Put(r, 0x20, baseReference, 8);
  Put(r, 0x2C, recordNumber, 4);
  uint32_t at = first;
  // Ends as one past the highest attribute id used; stored at 0x28 as the next id to give out.
  uint16_t nextId = 0;
  for (const auto& a : attrs) {
    // Attributes carry no name, so the name offset written below points just past the header.
    const uint32_t headerSize = a.nonResident ? 0x40 : 0x18;
    const size_t body = a.nonResident ? a.runList.size() : a.value.size();
    // Rounded up to 8: a resident 5-byte value gives (0x18 + 5 + 7) & ~7 = 32.
    const uint32_t length = static_cast<uint32_t>((headerSize + body + 7) & ~size_t{7});
    // The spare 8 bytes keep room for the end marker written after the loop.
    Require(at + length + 8 <= g.recordSize, "attributes do not fit the record");
    Put(r, at, a.type, 4);
    Put(r, at + 4, length, 4);
    r[at + 8] = a.nonResident;
    Put(r, at + 0x0A, headerSize, 2);  // name offset (no name)
    Put(r, at + 0x0E, a.id, 2);
    if (a.id >= nextId) nextId = static_cast<uint16_t>(a.id + 1);
    if (a.nonResident) {
      Put(r, at + 0x10, a.startVcn, 8);
      Put(r, at + 0x18, a.lastVcn, 8);
      Put(r, at + 0x20, headerSize, 2);
      Put(r, at + 0x28, a.allocatedSize, 8);
      Put(r, at + 0x30, a.dataSize, 8);
      Put(r, at + 0x38, a.initializedSize, 8);
      std::memcpy(&r[at + headerSize], a.runList.data(), a.runList.size());
    } else {
      Put(r, at + 0x10, a.value.size(), 4);
      Put(r, at + 0x14, headerSize, 2);
      if (!a.value.empty()) std::memcpy(&r[at + headerSize], a.value.data(), a.value.size());
    }
    at += length;
  }
  // End marker; the bytes-in-use field counts it plus four more bytes.
  Put(r, at, 0xFFFFFFFF, 4);
  Put(r, 0x18, at + 8, 4);
  Put(r, 0x28, nextId, 2);
  // Applied last, after every field, because it overwrites stride ends that attribute data may
  // occupy.
  ApplyFixup(r, usn);
  return r;
}

std::vector<uint8_t> ReadNtfsRecord(const std::string& image, uint64_t n) {
  const NtfsGeometry g = ReadNtfsGeometry(image);
  auto r = ReadImageBytes(image, g.mftOffset + n * g.recordSize, g.recordSize);
  // The signature is checked before the fix-up is undone, since undoing it relies on the array
  // offset at header byte 4.
  Require(std::memcmp(r.data(), "FILE", 4) == 0, "not a file record");
  UndoFixup(r);
  return r;
}

// The record is taken by value because the fix-up changes it; it should arrive with its fix-up
// undone, as ReadNtfsRecord returns it.
void WriteNtfsRecord(const std::string& image, uint64_t n, std::vector<uint8_t> record) {
  const NtfsGeometry g = ReadNtfsGeometry(image);
  Require(record.size() == g.recordSize, "record size");
  // The new number is the one stored at the start of the array plus one, e.g. 1 becomes 2; the
  // 16-bit cast wraps 0xFFFF to 0.
  ApplyFixup(record, static_cast<uint16_t>(Get16(&record[Get16(&record[4])]) + 1));
  WriteImageBytes(image, g.mftOffset + n * g.recordSize, record);
}

// Expects the fix-up undone; stops at the end marker or when fewer than 8 bytes remain.
std::vector<NtfsAttrLayout> ParseNtfsRecordAttrs(const std::vector<uint8_t>& r) {
  std::vector<NtfsAttrLayout> attrs;
  uint32_t at = Get16(&r[0x14]);
  while (at + 8 <= r.size() && Get32(&r[at]) != 0xFFFFFFFF) {
    const uint32_t length = Get32(&r[at + 4]);
    // A length below a resident header or past the record is rejected, which also keeps the loop
    // moving forward.
    Require(length >= 0x18 && at + length <= r.size(), "attribute length");
    NtfsAttrLayout a;
    a.type = Get32(&r[at]);
    a.nonResident = r[at + 8] != 0;
    a.id = Get16(&r[at + 0x0E]);
    if (a.nonResident) {
      a.startVcn = Get64(&r[at + 0x10]);
      a.lastVcn = Get64(&r[at + 0x18]);
      a.allocatedSize = Get64(&r[at + 0x28]);
      a.dataSize = Get64(&r[at + 0x30]);
      a.initializedSize = Get64(&r[at + 0x38]);
      const uint32_t runs = Get16(&r[at + 0x20]);
      uint32_t p = at + runs;
      while (r[p] != 0) p += 1 + (r[p] & 0x0F) + (r[p] >> 4);
      a.runList.assign(r.begin() + at + runs, r.begin() + p + 1);
    } else {
      const uint32_t valueOffset = Get16(&r[at + 0x14]);
      a.value.assign(r.begin() + at + valueOffset, r.begin() + at + valueOffset + Get32(&r[at + 0x10]));
    }
    attrs.push_back(std::move(a));
    at += length;
  }
  return attrs;
}

// Each run becomes a header byte, then the count and the LCN delta from the previous run,
// little-endian. {{100,8},{50,200}} gives 11 08 64, then 12 C8 00 CE (count 200 needs two bytes,
// delta -50 one), then 00.
std::vector<uint8_t> EncodeRunList(const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
  std::vector<uint8_t> out;
  int64_t previous = 0;
  // Smallest byte count, up to 8, whose range holds v; counts share the signed upper bound
  // 2^(8n-1)-1, so 200 takes two bytes.
  auto bytesFor = [](int64_t v, bool isSigned) {
    int n = 1;
    while (n < 8) {
      const int64_t lo = isSigned ? -(int64_t{1} << (8 * n - 1)) : 0;
      const int64_t hi = isSigned ? (int64_t{1} << (8 * n - 1)) - 1 : (int64_t{1} << (8 * n - 1)) - 1;
      if (v >= lo && v <= hi) break;
      ++n;
    }
    return n;
  };
  for (const auto& [lcn, count] : runs) {
    const int64_t delta = static_cast<int64_t>(lcn) - previous;
    const int l = bytesFor(static_cast<int64_t>(count), false);
    const int o = bytesFor(delta, true);
    out.push_back(static_cast<uint8_t>(l | (o << 4)));
    for (int i = 0; i < l; ++i) out.push_back(static_cast<uint8_t>(count >> (8 * i)));
    for (int i = 0; i < o; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
    previous = static_cast<int64_t>(lcn);
  }
  out.push_back(0);
  return out;
}

namespace {
// The $DATA attribute of record 6 and its index in the record's attributes.
size_t BitmapDataIndex(const std::vector<NtfsAttrLayout>& attrs) {
  // Returns the first attribute of type 0x80.
  for (size_t i = 0; i < attrs.size(); ++i)
    if (attrs[i].type == 0x80) return i;
  throw std::runtime_error("ntfs test image: $Bitmap has no $DATA");
}

std::pair<uint64_t, uint64_t> SingleRun(const NtfsAttrLayout& data) {
  const auto& rl = data.runList;
  // Accepts only a non-resident run list whose byte after the first pair is the terminator.
  Require(data.nonResident && rl.size() >= 2 && rl[1 + (rl[0] & 0x0F) + (rl[0] >> 4)] == 0, "not a single run");
  uint64_t count = 0, lcn = 0;
  const int l = rl[0] & 0x0F, o = rl[0] >> 4;
  for (int i = 0; i < l; ++i) count |= static_cast<uint64_t>(rl[1 + i]) << (8 * i);
  // The first pair's delta is taken from 0, so it is the absolute LCN.
  for (int i = 0; i < o; ++i) lcn |= static_cast<uint64_t>(rl[1 + l + i]) << (8 * i);
  return {lcn, count};
}
}  // namespace

std::pair<uint64_t, uint64_t> NtfsBitmapRun(const std::string& image) {
  const auto attrs = ParseNtfsRecordAttrs(ReadNtfsRecord(image, 6));
  return SingleRun(attrs[BitmapDataIndex(attrs)]);
}

// The rebuilt record goes out through WriteImageBytes, not WriteNtfsRecord, because
// BuildNtfsRecord has already applied the fix-up with number 1.
void NtfsSetBitmapRuns(const std::string& image, const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
  const NtfsGeometry g = ReadNtfsGeometry(image);
  const auto record = ReadNtfsRecord(image, 6);
  auto attrs = ParseNtfsRecordAttrs(record);
  auto& data = attrs[BitmapDataIndex(attrs)];
  uint64_t clusters = 0;
  // Runs of 3 and 5 clusters give last VCN 7; the size fields are left as read.
  for (const auto& run : runs) clusters += run.second;
  // Zero clusters would wrap lastVcn below.
  Require(clusters > 0, "no bitmap runs");
  data.runList = EncodeRunList(runs);
  data.lastVcn = clusters - 1;
  // Base reference 0: record 6 is a base record.
  auto rebuilt = BuildNtfsRecord(g, 6, 0, attrs, 1);
  std::memcpy(&rebuilt[0x10], &record[0x10], 4);  // flags, sequence and link count as they were
  WriteImageBytes(image, g.mftOffset + 6 * g.recordSize, rebuilt);
}

void NtfsSplitBitmapRun(const std::string& image) {
  const NtfsGeometry g = ReadNtfsGeometry(image);
  auto record = ReadNtfsRecord(image, 6);
  auto attrs = ParseNtfsRecordAttrs(record);
  auto& data = attrs[BitmapDataIndex(attrs)];
  const auto [lcn, count] = SingleRun(data);
  Require(count >= 2, "bitmap of one cluster");
  // For 5 clusters, 2 stay in place and 3 move.
  const uint64_t first = count / 2;
  const uint64_t moved = count - first;
  // Free clusters near the end (mkntfs leaves them free; the backup boot
  // sector is the last cluster).
  const uint64_t target = g.clusters - 16 - moved;
  // Copied before marking, so the marks land in the moved copy of the bitmap.
  WriteImageBytes(image, target * g.clusterSize,
                  ReadImageBytes(image, (lcn + first) * g.clusterSize, moved * g.clusterSize));
  // The bitmap marks its new clusters used, as a real move would.
  for (uint64_t c = target; c < target + moved; ++c) {
    // The bit of cluster c is in bitmap byte c / 8, which lies in bitmap VCN byte / clusterSize.
    const uint64_t byte = c / 8;
    const uint64_t vcn = byte / g.clusterSize;
    // Below first, that VCN is still in the old run; otherwise it is in the moved copy. With
    // 4096-byte clusters, c = 200000 gives byte 25000 in VCN 6.
    const uint64_t at = (vcn < first ? lcn + vcn : target + vcn - first) * g.clusterSize + byte % g.clusterSize;
    auto bits = ReadImageBytes(image, at, 1);
    bits[0] = static_cast<uint8_t>(bits[0] | (1u << (c % 8)));
    WriteImageBytes(image, at, bits);
  }
  // lastVcn stays as read, since the total count is unchanged.
  data.runList = EncodeRunList({{lcn, first}, {target, moved}});
  auto rebuilt = BuildNtfsRecord(g, 6, 0, attrs, 1);
  // Keep the original header's flags, sequence and link count.
  std::memcpy(&rebuilt[0x10], &record[0x10], 4);
  WriteImageBytes(image, g.mftOffset + 6 * g.recordSize, rebuilt);
}

void NtfsBitmapViaAttributeList(const std::string& image) {
  const NtfsGeometry g = ReadNtfsGeometry(image);
  const auto record = ReadNtfsRecord(image, 6);
  auto attrs = ParseNtfsRecordAttrs(record);
  const size_t dataIndex = BitmapDataIndex(attrs);
  const NtfsAttrLayout data = attrs[dataIndex];
  const auto [lcn, count] = SingleRun(data);
  Require(count >= 2, "bitmap of one cluster");
  // low covers VCNs 0 to first-1 at lcn, high covers first to count-1 at lcn + first; no bytes
  // move.
  const uint64_t first = count / 2;
  NtfsAttrLayout low = data;
  low.startVcn = 0;
  low.lastVcn = first - 1;
  low.runList = EncodeRunList({{lcn, first}});
  NtfsAttrLayout high = data;
  high.startVcn = first;
  high.lastVcn = count - 1;
  high.allocatedSize = high.dataSize = high.initializedSize = 0;  // only the first extent carries sizes
  high.runList = EncodeRunList({{lcn + first, count - first}});
  // Attribute list in the usual order: the base record's attributes, then
  // the $DATA extents by VCN; the base record keeps the first extent.
  std::vector<uint8_t> list;
  // Header byte 0x10 gives the sequence used in references to record 6.
  const uint64_t baseSequence = Get16(&record[0x10]);
  // Builds a 32-byte list entry: type, entry length, start VCN, file reference (record number in
  // the low 48 bits, sequence in the top 16) and attribute id. Record 16 gets sequence 1, the one
  // BuildNtfsRecord gives it.
  auto entry = [&](uint32_t type, uint64_t startVcn, uint64_t ref, uint16_t id) {
    std::vector<uint8_t> e(32, 0);
    Put(e, 0, type, 4);
    Put(e, 4, 32, 2);
    Put(e, 7, 0x1A, 1);
    Put(e, 8, startVcn, 8);
    Put(e, 0x10, ref | ((ref == 6 ? baseSequence : 1) << 48), 8);
    Put(e, 0x18, id, 2);
    list.insert(list.end(), e.begin(), e.end());
  };
  // One past the highest id in record 6, for the new list attribute.
  uint16_t freeId = 0;
  for (const auto& a : attrs) {
    // Other attributes are listed at VCN 0 in record 6; both $DATA extents follow with the same
    // id.
    if (a.type != 0x80) entry(a.type, 0, 6, a.id);
    if (a.id >= freeId) freeId = static_cast<uint16_t>(a.id + 1);
  }
  entry(0x80, 0, 6, data.id);
  entry(0x80, first, 16, data.id);
  NtfsAttrLayout attrList;
  attrList.type = 0x20;
  attrList.id = freeId;
  attrList.value = list;
  // Keeps record 6 ordered by type: attributes below 0x20, then the list, then the rest with $DATA
  // replaced by low.
  std::vector<NtfsAttrLayout> base;
  for (const auto& a : attrs)
    if (a.type < 0x20) base.push_back(a);
  base.push_back(attrList);
  for (const auto& a : attrs)
    if (a.type > 0x20) base.push_back(a.type == 0x80 ? low : a);
  auto rebuilt = BuildNtfsRecord(g, 6, 0, base, 1);
  std::memcpy(&rebuilt[0x10], &record[0x10], 4);
  WriteImageBytes(image, g.mftOffset + 6 * g.recordSize, rebuilt);
  // Extension record 16 holds only high; its base reference is 6 with record 6's sequence in the
  // top 16 bits.
  WriteImageBytes(image, g.mftOffset + 16 * g.recordSize, BuildNtfsRecord(g, 16, 6 | (baseSequence << 48), {high}, 1));
}

}  // namespace clonetest
