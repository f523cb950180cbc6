#include "bitmap_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk_images.h"
#include "ntfs_attr_walk.h"
#include "ntfs_file_record.h"
#include "ntfs_records.h"
#include "ntfs_volume.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Get32(const Bytes& r, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, &r[at], 4);
  return v;
}
void Put16(Bytes& r, size_t at, uint16_t v) { std::memcpy(&r[at], &v, 2); }
void Put32(Bytes& r, size_t at, uint32_t v) { std::memcpy(&r[at], &v, 4); }

// The offset of the first attribute of `type` in a fixed-up record.
size_t AttrAt(const Bytes& r, uint32_t type) {
  size_t at = r[0x14] | (r[0x15] << 8);
  while (Get32(r, at) != type) at += Get32(r, at + 4);
  return at;
}

// Record 6 of a fresh volume (its $STANDARD_INFORMATION, $FILE_NAME and
// $DATA) followed by one more small resident attribute of type 0x100, which
// neither side selects; fixed up (the bytes as they are meant).
Bytes Record6WithTrailingAttr(const clonetest::NtfsGeometry& g, const std::string& image) {
  auto attrs = clonetest::ParseNtfsRecordAttrs(clonetest::ReadNtfsRecord(image, 6));
  clonetest::NtfsAttrLayout trailing;
  trailing.type = 0x100;
  trailing.value.assign(8, 0x5A);
  trailing.id = static_cast<uint16_t>(attrs.size());
  attrs.push_back(trailing);
  Bytes r = clonetest::BuildNtfsRecord(g, 6, 0, attrs);
  uint32_t mismatches = 0;
  EXPECT_TRUE(ntfs::ApplyUpdateSequence(r.data(), g.recordSize, &mismatches));
  return r;
}

// One damaged record 6, and what each side does with it: the shared walk
// (how it ends), the reader (its record loads, its attribute walk succeeds,
// it finds the $DATA extent) and the receiver (it accepts the record for a
// rewrite). The reader ends its walk at an attribute running past the bytes
// in use; the receiver refuses such a record.
TEST(BitmapRecordTest, DamagedRecordsTable) {
  clonetest::TempDir dir;
  const std::string image = dir.File("vol.img");
  clonetest::MakeNtfsImage(image, {.sizeBytes = 4u << 20, .clusterSize = 512});
  const auto g = clonetest::ReadNtfsGeometry(image);
  CNTFSVolume volume;
  const std::string path = image;
  ASSERT_TRUE(volume.OpenAndReadVolumeInfo(std::wstring(path.begin(), path.end()).c_str(), 'D'));
  const Bytes intact = Record6WithTrailingAttr(g, image);
  const size_t data = AttrAt(intact, 0x80);
  const size_t trailing = AttrAt(intact, 0x100);
  const uint32_t inUse = Get32(intact, 0x18);

  using End = ntfs::AttrWalkEnd;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    End walk;
    bool loads, parses, findsData;
    bool receiverAccepts;
  };
  const Case cases[] = {
      {"intact", [](Bytes&) {}, End::kEndMarker, true, true, true, true},
      // An attribute past the bytes in use: the two rules differ.
      {"trailing attribute's length past the bytes in use", [&](Bytes& r) { Put32(r, trailing + 4, 0x40); },
       End::kPastBytesInUse, true, true, true, false},
      {"bytes in use end inside the trailing attribute", [&](Bytes& r) { Put32(r, 0x18, trailing + 0x10); },
       End::kPastBytesInUse, true, true, true, false},
      {"bytes in use end before the end marker", [&](Bytes& r) { Put32(r, 0x18, inUse - 8); },
       End::kPastBytesInUse, true, true, true, false},
      {"$DATA's length past the bytes in use", [&](Bytes& r) { Put32(r, data + 4, inUse); }, End::kPastBytesInUse,
       true, true, false, false},
      {"$DATA's length past the record", [&](Bytes& r) { Put32(r, data + 4, 0x10000); }, End::kPastBytesInUse, true,
       true, false, false},
      // A length below the header never advances the walk: both sides stop.
      {"trailing attribute of length 0", [&](Bytes& r) { Put32(r, trailing + 4, 0); }, End::kShorterThanHeader, true,
       false, true, false},
      {"$DATA of length 0", [&](Bytes& r) { Put32(r, data + 4, 0); }, End::kShorterThanHeader, true, false, false,
       false},
      {"non-resident $DATA shorter than its header", [&](Bytes& r) { Put32(r, data + 4, 0x20); },
       End::kShorterThanHeader, true, false, false, false},
      // Header fields out of range.
      {"bytes in use past the record", [&](Bytes& r) { Put32(r, 0x18, g.recordSize + 8); }, End::kEndMarker, false,
       false, false, false},
      {"bytes in use past the bytes allocated", [&](Bytes& r) { Put32(r, 0x1C, inUse - 8); }, End::kEndMarker, true,
       true, true, false},
      {"first attribute past the bytes in use", [&](Bytes& r) { Put16(r, 0x14, static_cast<uint16_t>(inUse)); },
       End::kPastBytesInUse, false, false, false, false},
      {"record not in use", [&](Bytes& r) { Put16(r, 0x16, 0); }, End::kEndMarker, true, true, true, false},
      {"an extension record", [&](Bytes& r) { r[0x20] = 5; }, End::kEndMarker, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes r = intact;
    c.damage(r);
    // The shared walk, over the bytes in use as far as the record holds them.
    const uint32_t bytesInUse = std::min(Get32(r, 0x18), g.recordSize);
    const auto walk = ntfs::WalkAttributes(r.data(), bytesInUse, r[0x14] | (r[0x15] << 8),
                                           [](const ntfs::AttrHeader&) { return true; });
    EXPECT_EQ(walk.end, c.walk);
    // The reader, as the volume reads record 6.
    Bytes onDisk = r;
    ASSERT_TRUE(ntfs::ProtectUpdateSequence(onDisk.data(), g.recordSize));
    CFileRecord record(&volume);
    record.m_attrMask = 0x83;
    auto* bytes = new uint8_t[onDisk.size()];
    std::memcpy(bytes, onDisk.data(), onDisk.size());
    ASSERT_EQ(record.LoadFileRecord(6, bytes), c.loads);
    if (c.loads) {
      EXPECT_EQ(record.ParseAttrs(), c.parses);
      EXPECT_EQ(record.m_attrList[7].GetCount() == 1, c.findsData);
    }
    // The receiver.
    bitmap_growth::DataAttr found;
    EXPECT_EQ(bitmap_growth::FindDataAttr(r.data(), g.recordSize, g.clusterSize, &found), c.receiverAccepts);
  }
  volume.CloseVolume();
}

}  // namespace
