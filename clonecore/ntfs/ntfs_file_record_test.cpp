/*
 * Exercises CFileRecord and the update-sequence helpers against small NTFS images made by the
 * clonetest helpers. The fixture builds a 16 MiB image with 1024-byte clusters, adds a 50,000-byte
 * /file.bin and reads the image's geometry. Each test opens the image through CNTFSVolume as the
 * engine does. Record bytes built in memory reach a record through Load, which hands
 * LoadFileRecord a new[] copy. The attribute-list tests instead write records into the image's MFT
 * and reopen the volume, so every read sees the bytes just written.
 */
#include "ntfs_file_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "disk_images.h"
#include "ntfs_records.h"
#include "ntfs_volume.h"
#include "temp_dir.h"

namespace {

using clonetest::NtfsAttrLayout;

// Each char becomes one wchar_t with the same value, which maps ASCII paths unchanged.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A volume over an image, opened as the engine opens it.
struct OpenVolume {
  // ok is true only when OpenAndReadVolumeInfo opened the image, parsed its boot sector and read
  // its $Bitmap record; the letter only sets the volume's path name.
  explicit OpenVolume(const std::string& image) { ok = volume.OpenAndReadVolumeInfo(Wide(image).c_str(), 'D'); }
  ~OpenVolume() { volume.CloseVolume(); }
  CNTFSVolume volume;
  bool ok = false;
};

// Loads built record bytes into a record of the volume as record n.
bool Load(CFileRecord& record, uint64_t n, const std::vector<uint8_t>& bytes) {
  // LoadFileRecord takes the buffer over in every case, so it gets its own new[] copy and the
  // caller's vector stays untouched; bytes must be exactly the volume's file record size.
  auto* copy = new uint8_t[bytes.size()];
  std::memcpy(copy, bytes.data(), bytes.size());
  return record.LoadFileRecord(n, copy);
}

// A deterministic fill: Value(4, 1) gives 1, 14, 27, 40, and the i / 251 term shifts the sequence
// after each 251 bytes, so data read from a wrong offset is unlikely to match.
std::vector<uint8_t> Value(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
  return v;
}

class NtfsFileRecord : public ::testing::Test {
 protected:
  // big_ is filled before it is added so reads of the file can be compared with it byte for byte,
  // and the geometry is read only after the file is in the image.
  void SetUp() override {
    image_ = dir_.File("vol.img");
    clonetest::NtfsOptions options;
    options.sizeBytes = 16ull << 20;
    options.clusterSize = 1024;
    clonetest::MakeNtfsImage(image_, options);
    big_.resize(50000);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 31 + i / 1000);
    clonetest::NtfsAddFile(image_, "/file.bin", big_);
    g_ = clonetest::ReadNtfsGeometry(image_);
  }
  clonetest::TempDir dir_;
  std::string image_;
  std::string big_;
  clonetest::NtfsGeometry g_;
};

// Builds bare records whose header holds only the array's offset and count, protects the valid
// ones by hand and checks the result, the mismatch count and the bytes. A record of N bytes needs
// N / 512 + 1 entries: 3 for 1024 bytes and 9 for 4096, so a count of 2 for 4096 bytes is refused;
// at 0x1FC a 6-byte array runs to 0x202, past the first stride; an odd offset is refused as well.
TEST_F(NtfsFileRecord, UpdateSequenceTable) {
  struct Case {
    const char* name;
    uint32_t size;
    uint16_t usaOffset, usaCount;
    int corruptStride;  // -1: none
    bool ok;
    uint32_t mismatches;
  };
  const std::vector<Case> cases = {
      {"1024 bytes, clean", 1024, 0x30, 3, -1, true, 0},
      {"1024 bytes, second stride mismatch", 1024, 0x30, 3, 1, true, 1},
      {"4096 bytes, 9 entries", 4096, 0x30, 9, 7, true, 1},
      {"4096 bytes counted by 4096-byte sectors", 4096, 0x30, 2, -1, false, 0},
      {"array past the first stride", 1024, 0x1FC, 3, -1, false, 0},
      {"odd array offset", 1024, 0x31, 3, -1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> r = Value(c.size, 1);
    r[4] = static_cast<uint8_t>(c.usaOffset);
    r[5] = static_cast<uint8_t>(c.usaOffset >> 8);
    r[6] = static_cast<uint8_t>(c.usaCount);
    r[7] = 0;
    const std::vector<uint8_t> truth = r;
    const uint32_t strides = c.size / 512;
    if (c.ok) {
      // The update sequence number 0x1234, little-endian; each stride's true last two bytes are
      // saved in the array and the number is written over them.
      r[c.usaOffset] = 0x34;
      r[c.usaOffset + 1] = 0x12;
      for (uint32_t i = 0; i < strides; ++i) {
        const size_t end = (i + 1) * 512 - 2;
        std::memcpy(&r[c.usaOffset + 2 + 2 * i], &truth[end], 2);
        r[end] = 0x34;
        // The corrupt stride ends in 0x9934, so its check fails, yet the expected bytes below
        // still have it repaired.
        r[end + 1] = static_cast<int>(i) == c.corruptStride ? 0x99 : 0x12;
      }
    }
    // Expected: the protected record with every stride's tail restored; for a refused array
    // nothing is touched, so it equals the input.
    std::vector<uint8_t> expected = r;
    for (uint32_t i = 0; c.ok && i < strides; ++i) std::memcpy(&expected[(i + 1) * 512 - 2], &truth[(i + 1) * 512 - 2], 2);
    uint32_t mismatches = 0;
    EXPECT_EQ(ntfs::ApplyUpdateSequence(r.data(), c.size, &mismatches), c.ok);
    EXPECT_EQ(mismatches, c.mismatches);
    EXPECT_EQ(r, expected);
  }
}

// Mask 0x83 sets bits 0, 1 and 7, so only types 0x10, 0x20 and 0x80 are built: list 2 ($FILE_NAME)
// stays empty and list 7 holds the $Bitmap's non-resident $DATA.
TEST_F(NtfsFileRecord, BitmapRecordWithTheScanMask) {
  OpenVolume v(image_);
  ASSERT_TRUE(v.ok);
  CFileRecord record(&v.volume);
  record.m_attrMask = 0x83;
  ASSERT_TRUE(record.ParseFileRecord(MFT_IDX_BITMAP));
  ASSERT_TRUE(record.ParseAttrs());
  EXPECT_EQ(record.m_attrList[0].GetCount(), 1u);
  EXPECT_EQ(record.m_attrList[2].GetCount(), 0u);
  ASSERT_EQ(record.m_attrList[7].GetCount(), 1u);
  EXPECT_NE(dynamic_cast<CAttr_Data<CAttrNonResident>*>(record.m_attrList[7].First()), nullptr);
}

// The default mask builds every type; a type's list is type / 16 - 1, so $VOLUME_NAME (0x60) is
// list 5 and $VOLUME_INFORMATION (0x70) is list 6.
TEST_F(NtfsFileRecord, VolumeNameAndFileNames) {
  OpenVolume v(image_);
  ASSERT_TRUE(v.ok);
  CFileRecord record(&v.volume);
  ASSERT_TRUE(record.ParseFileRecord(3));  // $Volume
  ASSERT_TRUE(record.ParseAttrs());
  auto* name = dynamic_cast<CAttr_VolName*>(record.m_attrList[ntfs::kAttrVolumeName / 16 - 1].First());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->GetNameAnsi(), "CLONETEST");
  EXPECT_EQ(name->GetName(), u"CLONETEST");
  auto* info = dynamic_cast<CAttr_VolInfo*>(record.m_attrList[ntfs::kAttrVolumeInformation / 16 - 1].First());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetMajorVersion(), 3);
  auto* fileName = dynamic_cast<CAttr_FileName*>(record.m_attrList[ntfs::kAttrFileName / 16 - 1].First());
  ASSERT_NE(fileName, nullptr);
  EXPECT_EQ(fileName->GetUpperName(), u"$VOLUME");
}

TEST_F(NtfsFileRecord, NonResidentDataReadsLikeNtfscat) {
  // The file's record number, as ntfs-3g reports it.
  const std::string listing = clonetest::RunChecked({"ntfsls", "-f", "-i", image_});
  // Each ntfsls line starts with the record number and ends with the name; when the name is on the
  // first line rfind returns npos, and npos + 1 wraps to 0.
  const size_t at = listing.find("file.bin");
  ASSERT_NE(at, std::string::npos);
  const size_t lineStart = listing.rfind('\n', at) + 1;
  const uint64_t n = std::stoull(listing.substr(lineStart, at - lineStart));
  OpenVolume v(image_);
  ASSERT_TRUE(v.ok);
  CFileRecord record(&v.volume);
  ASSERT_TRUE(record.ParseFileRecord(n));
  ASSERT_TRUE(record.ParseAttrs());
  CAttrBase* data = record.m_attrList[7].First();
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->RunsParsed());
  EXPECT_EQ(data->QueryDataSize(nullptr), big_.size());
  struct Case {
    uint64_t offset;
    uint32_t length, copied;
  };
  // Ranges inside the file, one of three whole 1024-byte clusters, one crossing the end (49,990 +
  // 100 copies only 10) and one starting at the end (0 copied, still true); copied starts at 99 so
  // an unset count shows, and offset must come back unchanged.
  for (const Case c : {Case{100, 200, 200}, Case{1000, 5000, 5000}, Case{0, 3072, 3072}, Case{49990, 100, 10},
                       Case{50000, 10, 0}}) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> out(c.length);
    uint64_t offset = c.offset;
    uint32_t copied = 99;
    ASSERT_TRUE(data->CopyOutData(&offset, out.data(), c.length, &copied));
    EXPECT_EQ(offset, c.offset);
    ASSERT_EQ(copied, c.copied);
    EXPECT_EQ(std::string(out.begin(), out.begin() + copied), big_.substr(c.offset, copied));
  }
  // One byte past the end is a failure, not an empty copy.
  uint64_t past = big_.size() + 1;
  uint32_t copied = 0;
  uint8_t byte;
  EXPECT_FALSE(data->CopyOutData(&past, &byte, 1, &copied));
}

TEST_F(NtfsFileRecord, MalformedRecordTable) {
  OpenVolume v(image_);
  ASSERT_TRUE(v.ok);
  // A resident $STANDARD_INFORMATION of 0x48 value bytes with its file attribute flags at 0x20;
  // 0x800 and 0x4000 are the compressed and encrypted bits the parse refuses.
  auto stdInfo = [](uint32_t attributes) {
    NtfsAttrLayout a;
    a.type = 0x10;
    a.value.assign(0x48, 0);
    std::memcpy(&a.value[0x20], &attributes, 4);
    return a;
  };
  NtfsAttrLayout data;
  data.type = 0x80;
  data.value = Value(300, 5);
  data.id = 1;
  // The $DATA header: after the record header (0x38) and the 0x60-byte
  // $STANDARD_INFORMATION.
  constexpr size_t kData = 0x38 + 0x60;
  auto build = [&](std::vector<NtfsAttrLayout> attrs) { return clonetest::BuildNtfsRecord(g_, 20, 0, attrs); };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool loads, parses;
  };
  std::vector<Case> cases = {
      {"plain", build({stdInfo(0x20), data}), true, true},
      {"compressed", build({stdInfo(0x800), data}), true, false},
      {"encrypted", build({stdInfo(0x4000), data}), true, false},
  };
  // A wrong magic fails the load itself, so ParseAttrs is never tried.
  auto baad = build({stdInfo(0), data});
  std::memcpy(baad.data(), "BAAD", 4);
  cases.push_back({"BAAD", baad, false, false});
  auto zeroLength = build({stdInfo(0), data});
  zeroLength[kData + 4] = 0;  // the $DATA length
  zeroLength[kData + 5] = 0;
  cases.push_back({"attribute of length 0", zeroLength, true, false});
  auto shortHeader = build({stdInfo(0), data});
  // Byte 8 set to 1 makes $DATA non-resident while its length 0x20 is below the 0x40-byte
  // non-resident header.
  shortHeader[kData + 8] = 1;  // non-resident, 0x20 bytes long
  shortHeader[kData + 4] = 0x20;
  shortHeader[kData + 5] = 0;
  cases.push_back({"non-resident shorter than its header", shortHeader, true, false});
  auto valuePast = build({stdInfo(0), data});
  valuePast[kData + 0x11] = 0x10;  // value length 0x1000 + 300
  cases.push_back({"resident value past the attribute", valuePast, true, false});
  // Bytes in use sit at 0x18; setting their third byte adds 0x100000, and the load refuses the
  // record before any attribute is read.
  auto inUse = build({stdInfo(0), data});
  inUse[0x1A] = 0x10;  // bytes in use far past the record
  cases.push_back({"bytes in use past the record", inUse, false, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFileRecord record(&v.volume);
    // Each case gets a new record, and ParseAttrs runs only on records that loaded.
    ASSERT_EQ(Load(record, 20, c.bytes), c.loads);
    if (c.loads) {
      EXPECT_EQ(record.ParseAttrs(), c.parses);
    }
  }
}

// A 4096-byte sector gives 4096-byte records with eight 512-byte strides; a resident value
// crossing several stride ends reads back equal only if the fix-up put each stride's last two
// bytes back.
TEST(NtfsFileRecord4K, AttributeAcrossStrideEndsReadsBackWhole) {
  clonetest::TempDir dir;
  const std::string image = dir.File("vol.img");
  clonetest::NtfsOptions options;
  options.sizeBytes = 16ull << 20;
  options.sectorSize = 4096;
  clonetest::MakeNtfsImage(image, options);
  const auto g = clonetest::ReadNtfsGeometry(image);
  ASSERT_EQ(g.recordSize, 4096u);
  OpenVolume v(image);
  ASSERT_TRUE(v.ok);
  // A resident value from offset 0x68 to past 3,500: it spans the ends of
  // seven 512-byte strides, starting with the one at 510.
  NtfsAttrLayout stdInfo;
  stdInfo.type = 0x10;
  stdInfo.value.assign(0x30, 0);
  NtfsAttrLayout data;
  data.type = 0x80;
  data.id = 1;
  data.value = Value(3500, 9);
  CFileRecord record(&v.volume);
  ASSERT_TRUE(Load(record, 30, clonetest::BuildNtfsRecord(g, 30, 0, {stdInfo, data})));
  ASSERT_TRUE(record.ParseAttrs());
  CAttrBase* attr = record.m_attrList[7].First();
  ASSERT_NE(attr, nullptr);
  std::vector<uint8_t> out(3500);
  uint64_t offset = 0;
  uint32_t copied = 0;
  ASSERT_TRUE(attr->CopyOutData(&offset, out.data(), 3500, &copied));
  EXPECT_EQ(copied, 3500u);
  EXPECT_EQ(out, data.value);
}

// Attribute lists over records written into a real image's MFT (records 16
// to 23 are reserved and free on a fresh volume).
class NtfsAttributeList : public NtfsFileRecord {
 protected:
  static constexpr uint64_t kBase = 16;
  // A non-resident $DATA extent of `clusters` clusters from startVcn.
  static NtfsAttrLayout Extent(uint64_t startVcn, uint64_t clusters, uint64_t lcn) {
    // Extent(10, 10, 100) covers VCNs 10 to 19 with one run of 10 clusters at LCN 100.
    NtfsAttrLayout a;
    a.type = 0x80;
    a.nonResident = true;
    a.startVcn = startVcn;
    a.lastVcn = startVcn + clusters - 1;
    a.runList = clonetest::EncodeRunList({{lcn, clusters}});
    return a;
  }
  // A 32-byte attribute list entry; the length is a parameter so a test can give 0, and the
  // reference carries sequence number 1 in its top 16 bits.
  static std::vector<uint8_t> Entry(uint32_t type, uint16_t length, uint64_t startVcn, uint64_t record) {
    std::vector<uint8_t> e(32, 0);
    std::memcpy(&e[0], &type, 4);
    std::memcpy(&e[4], &length, 2);
    std::memcpy(&e[8], &startVcn, 8);
    const uint64_t ref = record | (1ull << 48);
    std::memcpy(&e[0x10], &ref, 8);
    return e;
  }
  // Rewrites base record 16 with $STANDARD_INFORMATION (id 0), the $ATTRIBUTE_LIST (id 1) holding
  // the given entries, then the base's own attributes numbered from id 2.
  void WriteBase(const std::vector<std::vector<uint8_t>>& entries, std::vector<NtfsAttrLayout> own = {}) {
    NtfsAttrLayout stdInfo;
    stdInfo.type = 0x10;
    stdInfo.value.assign(0x48, 0);
    NtfsAttrLayout list;
    list.type = 0x20;
    list.id = 1;
    for (const auto& e : entries) list.value.insert(list.value.end(), e.begin(), e.end());
    std::vector<NtfsAttrLayout> attrs = {stdInfo, list};
    for (auto& a : own) {
      a.id = static_cast<uint16_t>(attrs.size());
      attrs.push_back(a);
    }
    Write(kBase, 0, attrs);
  }
  // Writes record n at mftOffset + n * recordSize; the base field gets sequence number 1 over
  // base, so even a base record (base 0) stores a nonzero field whose low 48 bits are 0.
  void Write(uint64_t n, uint64_t base, const std::vector<NtfsAttrLayout>& attrs) {
    clonetest::WriteImageBytes(image_, g_.mftOffset + n * g_.recordSize,
                               clonetest::BuildNtfsRecord(g_, static_cast<uint32_t>(n), base | (1ull << 48), attrs));
  }
  // The starting VCNs of the $DATA extents the base record ends up with.
  std::vector<uint64_t> DataExtents(bool* parsed) {
    // A new volume on each call reads the records just written to the image; VCNs are collected
    // even when the parse failed, and the cast holds because every $DATA written here is
    // non-resident.
    OpenVolume v(image_);
    EXPECT_TRUE(v.ok);
    CFileRecord record(&v.volume);
    record.m_attrMask = 0x83;
    std::vector<uint64_t> vcns;
    *parsed = record.ParseFileRecord(kBase) && record.ParseAttrs();
    for (CAttrBase* a : record.m_attrList[7]) vcns.push_back(static_cast<CAttrNonResident*>(a)->GetStartVcn());
    return vcns;
  }
};

// Entries naming record 16 itself load nothing new; the extensions' extents come in list order
// (10, 20) and the base's own extent at VCN 0 comes last.
TEST_F(NtfsAttributeList, ExtensionsInListOrderThenTheBaseRecordsOwn) {
  Write(17, kBase, {Extent(10, 10, 100)});
  Write(18, kBase, {Extent(20, 5, 200)});
  WriteBase({Entry(0x10, 32, 0, kBase), Entry(0x20, 32, 0, kBase), Entry(0x80, 32, 0, kBase),
             Entry(0x80, 32, 10, 17), Entry(0x80, 32, 20, 18)},
            {Extent(0, 10, 50)});
  bool parsed = false;
  EXPECT_EQ(DataExtents(&parsed), (std::vector<uint64_t>{10, 20, 0}));
  EXPECT_TRUE(parsed);
}

// Each case rewrites record 16 over the same extensions. From the expectations: a zero-length
// entry is still followed but nothing after it is; a repeated record adds its extents once; an
// extension of another record and an unknown type each end the list; an entry of type 0x20 is
// skipped, so record 20 is not read; and record 20's own list is not followed while its extent at
// VCN 40 is kept.
TEST_F(NtfsAttributeList, EdgeCases) {
  Write(17, kBase, {Extent(10, 10, 100)});
  Write(18, kBase, {Extent(20, 5, 200)});
  Write(19, 5, {Extent(30, 5, 300)});  // an extension of another record
  // Record 20 carries an attribute list of its own naming record 16 back.
  {
    NtfsAttrLayout list;
    list.type = 0x20;
    const auto e = Entry(0x80, 32, 0, kBase);
    list.value.assign(e.begin(), e.end());
    NtfsAttrLayout extent = Extent(40, 5, 400);
    extent.id = 1;
    Write(20, kBase, {list, extent});
  }
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> entries;
    std::vector<uint64_t> vcns;
  };
  const std::vector<Case> cases = {
      {"self-reference only", {Entry(0x80, 32, 0, kBase)}, {0}},
      {"zero-length entry ends the list", {Entry(0x80, 0, 10, 17), Entry(0x80, 32, 20, 18)}, {10, 0}},
      {"same record listed twice is read once", {Entry(0x80, 32, 10, 17), Entry(0x80, 32, 11, 17)}, {10, 0}},
      {"extension of another record is refused", {Entry(0x80, 32, 30, 19), Entry(0x80, 32, 20, 18)}, {0}},
      {"a list entry naming another list is not followed", {Entry(0x20, 32, 0, 20), Entry(0x80, 32, 20, 18)}, {20, 0}},
      {"an extension whose own list names the base ends", {Entry(0x80, 32, 40, 20)}, {40, 0}},
      {"bad entry type ends the list", {Entry(0x05, 32, 0, 17), Entry(0x80, 32, 20, 18)}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBase(c.entries, {Extent(0, 10, 50)});
    bool parsed = false;
    EXPECT_EQ(DataExtents(&parsed), c.vcns);
  }
}

}  // namespace
