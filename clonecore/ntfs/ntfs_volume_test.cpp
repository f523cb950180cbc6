/*
 * Exercises CNTFSVolume on NTFS images built by test helpers: a table of boot sectors,
 * used-cluster scans compared with the runs read from the image's own bitmap, odd and broken
 * $Bitmap layouts, damaged volumes, a copy made from the scanned runs, and reads through a
 * partitioned disk. Most tests open the image file by its path with OpenAndReadVolumeInfo, call
 * GetValidBlocks and then CloseVolume. The receiver test opens no handle; it fills pPartition and
 * pHardDisk, then calls ReadBpbData(true) and GetBitmapFileRecord before scanning. Each case works
 * on its own temp directory or on a fresh copy of a pristine image.
 */
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "disk_images.h"
#include "machine_fixture.h"
#include "ntfs_records.h"
#include "temp_dir.h"

namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// Outcome of one open and scan. When the open fails, result stays -1 and runs stays empty, so a
// case can tell a refused open from a scan that returned 0.
struct Scan {
  bool opened = false;
  int result = -1;
  uint32_t total = 0;
  Runs runs;
};

// Copies the runs into (start, count) pairs in list order, so comparing them with the expected
// runs also checks the ascending order GetValidBlocks promises.
Runs ToRuns(CSList<tagValid_Cluster>& list) {
  Runs runs;
  for (tagValid_Cluster* run : list) runs.push_back({run->start, run->count});
  return runs;
}

// Sums in 64 bits; the tests compare this with the 32-bit total that GetValidBlocks writes.
uint64_t Sum(const Runs& runs) {
  uint64_t total = 0;
  for (const auto& r : runs) total += r.second;
  return total;
}

// Each char becomes one wide char unchanged, which keeps plain ASCII paths intact.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Opens the image as the engine opens a volume and scans it.
Scan ScanThroughHandle(const std::string& image) {
  // The image file's path is passed as the volume name with letter 'D'. CloseVolume runs whether
  // or not the open succeeded.
  Scan scan;
  CNTFSVolume volume;
  const std::wstring name = Wide(image);
  scan.opened = volume.OpenAndReadVolumeInfo(name.c_str(), 'D');
  if (scan.opened) {
    CSList<tagValid_Cluster> list;
    scan.result = volume.GetValidBlocks(&list, &scan.total);
    scan.runs = ToRuns(list);
  }
  volume.CloseVolume();
  return scan;
}

// A 24 MiB image with a few files of different sizes.
std::string MakeImage(const clonetest::TempDir& dir, unsigned sectorSize, unsigned clusterSize) {
  // The 3 MiB file holds i * 7 + i / 4096, so its bytes vary within and between 4096-byte blocks.
  // The copy test compares these contents, and the scan test needs these clusters counted as used.
  const std::string image = dir.File("vol.img");
  clonetest::NtfsOptions options;
  options.sizeBytes = 24ull << 20;
  options.sectorSize = sectorSize;
  options.clusterSize = clusterSize;
  clonetest::MakeNtfsImage(image, options);
  clonetest::NtfsAddFile(image, "/small.txt", "hello");
  clonetest::NtfsAddFile(image, "/medium.bin", std::string(70000, 'm'));
  std::string big(3u << 20, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  clonetest::NtfsAddFile(image, "/big.bin", big);
  return image;
}

// Builds a boot sector with little-endian fields: bytes per sector at 0x0B, sectors per cluster at
// 0x0D, total sectors at 0x28, MFT cluster at 0x30, record and index size bytes at 0x40 and 0x44,
// and the 0x55AA signature. The default 0xF6 is -10 as a signed byte, meaning 2^10 = 1024-byte
// records; a positive value such as 0x01 counts clusters instead.
std::vector<uint8_t> BootSector(uint16_t bytesPerSector, uint8_t spc, uint64_t totalSectors, uint64_t mftLcn,
                                uint8_t recordField = 0xF6, uint8_t indexField = 0x01, const char* oem = "NTFS    ") {
  std::vector<uint8_t> s(512, 0);
  std::memcpy(&s[3], oem, 8);
  s[0x0B] = static_cast<uint8_t>(bytesPerSector);
  s[0x0C] = static_cast<uint8_t>(bytesPerSector >> 8);
  s[0x0D] = spc;
  for (int i = 0; i < 8; ++i) s[0x28 + i] = static_cast<uint8_t>(totalSectors >> (8 * i));
  for (int i = 0; i < 8; ++i) s[0x30 + i] = static_cast<uint8_t>(mftLcn >> (8 * i));
  s[0x40] = recordField;
  s[0x44] = indexField;
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
  return s;
}

TEST(NtfsVolume, BootSectorTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sector;
    bool accepted;
    uint32_t clusterSize, recordSize;
    uint64_t mftOffset, lastCluster;
  };
  // lastCluster is the index of the last whole cluster. For 0x1FFFFF sectors at 8 per cluster,
  // 0x1FFFFF >> 3 = 0x3FFFF clusters, so the last index is 0x3FFFE; at 0x80 per cluster, 0x100000
  // >> 7 = 0x2000, so the last is 0x1FFF. Refused cases include 2^32 one-sector clusters (past
  // kMaxClusters), an MFT at cluster 0x1000 of a 0x200-cluster volume, and 0xD8 (-40) asking for
  // 2^40-byte records.
  const std::vector<Case> cases = {
      {"4096-byte clusters", BootSector(512, 8, 0x1FFFFF, 0xC000), true, 4096, 1024, 0xC000000, 0x3FFFE},
      {"record of one cluster", BootSector(512, 8, 0x1FFFFF, 4, 0x01), true, 4096, 4096, 4 * 4096, 0x3FFFE},
      {"4096-byte sectors", BootSector(4096, 1, 0x1000, 4, 0x01), true, 4096, 4096, 4 * 4096, 0xFFF},
      {"64 KiB clusters (0x80)", BootSector(512, 0x80, 0x100000, 4), true, 65536, 1024, 4 * 65536, 0x1FFF},
      {"not NTFS", BootSector(512, 8, 0x1FFFFF, 4, 0xF6, 0x01, "MSDOS5.0"), false, 0, 0, 0, 0},
      {"256-byte sectors", BootSector(256, 8, 0x1FFFFF, 4), false, 0, 0, 0, 0},
      {"8192-byte sectors", BootSector(8192, 1, 0x1FFFFF, 4), false, 0, 0, 0, 0},
      {"sectors per cluster not a power of two", BootSector(512, 3, 0x1FFFFF, 4), false, 0, 0, 0, 0},
      {"sectors per cluster 0", BootSector(512, 0, 0x1FFFFF, 4), false, 0, 0, 0, 0},
      {"cluster byte 0xF4 (4096 sectors)", BootSector(512, 0xF4, 0x1FFFFF, 4), false, 0, 0, 0, 0},
      {"more than 2^32-1 clusters", BootSector(512, 1, 1ull << 32, 4), false, 0, 0, 0, 0},
      {"MFT past the volume", BootSector(512, 8, 0x1000, 0x1000), false, 0, 0, 0, 0},
      {"record size of 2^40 bytes", BootSector(512, 8, 0x1FFFFF, 4, 0xD8), false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CNTFSVolume volume;
    // availableBytes keeps its UINT64_MAX default, so only the sector's own fields decide.
    EXPECT_EQ(volume.ParseBootSector(c.sector.data()), c.accepted);
    if (!c.accepted) {
      // A refused sector leaves the fields unchanged, so the cluster size is still the 0 that a
      // new volume starts with.
      EXPECT_EQ(volume.GetClusterSize(), 0u);
      continue;
    }
    EXPECT_EQ(volume.GetClusterSize(), c.clusterSize);
    EXPECT_EQ(volume.GetFileRecordSize(), c.recordSize);
    EXPECT_EQ(volume.GetMftOffset(), c.mftOffset);
    // Checks sectors per cluster and total sectors together against the table's last whole cluster
    // index.
    EXPECT_EQ((volume.GetTotalSectors() >> (FindFirstBit(volume.GetSectorsPerCluster()) - 1)) - 1, c.lastCluster);
  }
}

TEST(NtfsVolume, ScanMatchesNtfsBitmap) {
  struct Case {
    unsigned sectorSize, clusterSize;
  };
  // Covers one-sector clusters, 4096-byte clusters on 512-byte sectors, and 4096-byte sectors.
  for (const Case c : {Case{512, 512}, Case{512, 4096}, Case{4096, 4096}}) {
    SCOPED_TRACE(std::to_string(c.sectorSize) + "/" + std::to_string(c.clusterSize));
    clonetest::TempDir dir;
    const std::string image = MakeImage(dir, c.sectorSize, c.clusterSize);
    const Runs expected = clonetest::NtfsUsedRunsFromNtfscat(image);
    const Scan scan = ScanThroughHandle(image);
    ASSERT_TRUE(scan.opened);
    EXPECT_EQ(scan.result, 2);
    EXPECT_EQ(scan.runs, expected);
    // The total must equal the sum of the runs. The next check widens to 64 bits before
    // multiplying and shows the 3 MiB file is among the counted clusters, not only metadata.
    EXPECT_EQ(scan.total, Sum(expected));
    // The files are counted: more than 3 MiB in use.
    EXPECT_GT(uint64_t{scan.total} * c.clusterSize, 3u << 20);
  }
}

TEST(NtfsVolume, BitmapInTwoPlacesGivesTheSameRuns) {
  clonetest::TempDir dir;
  const std::string image = MakeImage(dir, 512, 512);
  const std::string bitmapBefore = clonetest::RunChecked({"ntfscat", "-f", "-i", "6", image});
  const Scan before = ScanThroughHandle(image);
  ASSERT_EQ(before.result, 2);

  // After the split the bitmap keeps its size but its bytes change, since the clusters it newly
  // occupies are marked used. So the scan afterwards must count more clusters than before.
  clonetest::NtfsSplitBitmapRun(image);
  const std::string bitmapAfter = clonetest::RunChecked({"ntfscat", "-f", "-i", "6", image});
  ASSERT_EQ(bitmapAfter.size(), bitmapBefore.size());
  EXPECT_NE(bitmapAfter, bitmapBefore);  // the new clusters are marked
  const std::string info = clonetest::RunChecked({"ntfsinfo", "-f", "-v", "-i", "6", image});
  EXPECT_NE(info.find("Runlist:"), std::string::npos);
  const Scan after = ScanThroughHandle(image);
  EXPECT_EQ(after.result, 2);
  EXPECT_EQ(after.runs, clonetest::NtfsUsedRunsFromNtfscat(image));
  EXPECT_EQ(after.total, Sum(after.runs));
  EXPECT_GT(after.total, before.total);
}

TEST(NtfsVolume, BitmapExtentsInExtensionRecordsAreTakenInVcnOrder) {
  clonetest::TempDir dir;
  const std::string image = MakeImage(dir, 512, 512);
  const std::string bitmapBefore = clonetest::RunChecked({"ntfscat", "-f", "-i", "6", image});
  const Scan before = ScanThroughHandle(image);
  ASSERT_EQ(before.result, 2);

  // Moves the $Bitmap's $DATA into extents reached through an attribute list. The bytes read back
  // are unchanged, so the runs must equal the ones scanned before.
  clonetest::NtfsBitmapViaAttributeList(image);
  // ntfs-3g reads the rewritten layout back to the same bytes.
  EXPECT_EQ(clonetest::RunChecked({"ntfscat", "-f", "-i", "6", image}), bitmapBefore);
  CNTFSVolume volume;
  ASSERT_TRUE(volume.OpenAndReadVolumeInfo(Wide(image).c_str(), 'D'));
  // The record lists the later extent first (attribute-list order); the
  // extent list, which the receiver walks too, holds them in VCN order.
  ASSERT_EQ(volume.GetBitmapExtents().GetCount(), 2u);
  // In the record's own attribute order, the first extent starts past VCN 0. This shows the extent
  // list is reordered by VCN rather than kept in record order.
  EXPECT_GT(static_cast<CAttrNonResident*>(volume.GetBitmapRecord()->m_attrList[7].First())->GetStartVcn(), 0u);
  auto* first = static_cast<CAttrNonResident*>(volume.GetBitmapExtents().First());
  auto* second = static_cast<CAttrNonResident*>(volume.GetBitmapExtents().Next());
  EXPECT_EQ(first->GetStartVcn(), 0u);
  // The second extent must begin right after the first one's last VCN, with no gap and no overlap.
  EXPECT_EQ(second->GetStartVcn(), first->GetLastVcn() + 1);
  CSList<tagValid_Cluster> list;
  uint32_t total = 0;
  EXPECT_EQ(volume.GetValidBlocks(&list, &total), 2);
  EXPECT_EQ(ToRuns(list), before.runs);
  EXPECT_EQ(total, before.total);
  volume.CloseVolume();
}

// Rewrites the run list of the $Bitmap's $DATA in record 6.
void SetBitmapRunList(const std::string& image, const std::vector<uint8_t>& runList, uint64_t lastVcn) {
  // Replaces the run list and last VCN of each $DATA (type 0x80) attribute of record 6. It writes
  // the rebuilt record back at mftOffset + 6 * recordSize.
  auto record = clonetest::ReadNtfsRecord(image, 6);
  auto attrs = clonetest::ParseNtfsRecordAttrs(record);
  for (auto& a : attrs) {
    if (a.type != 0x80) continue;
    a.runList = runList;
    a.lastVcn = lastVcn;
  }
  const auto g = clonetest::ReadNtfsGeometry(image);
  auto rebuilt = clonetest::BuildNtfsRecord(g, 6, 0, attrs, 1);
  clonetest::WriteImageBytes(image, g.mftOffset + 6 * g.recordSize, rebuilt);
}

// A fresh 16 MiB volume without files.
std::string MakeEmptyImage(const clonetest::TempDir& dir, const char* name, unsigned clusterSize = 4096) {
  // Fresh 16 MiB image with no files, using 4096-byte clusters unless a size is given.
  const std::string image = dir.File(name);
  clonetest::NtfsOptions options;
  options.sizeBytes = 16ull << 20;
  options.clusterSize = clusterSize;
  clonetest::MakeNtfsImage(image, options);
  return image;
}

TEST(NtfsVolume, BitmapLayoutsThatFailTheScan) {
  clonetest::TempDir dir;
  const std::string pristine = MakeEmptyImage(dir, "pristine.img", 512);
  // The bitmap's single run. Its count must leave count - 1 positive for the shortened cases
  // below, and the sparse case casts it to one byte.
  const auto [lcn, count] = clonetest::NtfsBitmapRun(pristine);
  ASSERT_GE(count, 4u);
  struct Case {
    const char* name;
    std::vector<uint8_t> runList;
    uint64_t lastVcn;
    bool opens;
  };
  // In a run list header, the low nibble gives the size of the length field and the high nibble
  // the size of the offset. So 0x01 is a one-byte length with no offset, a sparse run, and 0x11
  // alone announces two bytes that never follow. Each case still opens, and GetValidBlocks must
  // then return 0.
  const std::vector<Case> cases = {
      {"sparse run", {0x01, static_cast<uint8_t>(count), 0x00}, count - 1, true},
      {"runs short of the volume", clonetest::EncodeRunList({{lcn, 1}}), 0, true},
      {"runs short of the extent", clonetest::EncodeRunList({{lcn, count - 1}}), count - 1, true},
      {"run list without terminator", {0x11}, count - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.File("case.img");
    // Each case starts from a fresh sparse copy of the pristine image.
    clonetest::RunChecked({"cp", "--sparse=always", pristine, image});
    SetBitmapRunList(image, c.runList, c.lastVcn);
    const Scan scan = ScanThroughHandle(image);
    EXPECT_EQ(scan.opened, c.opens);
    EXPECT_EQ(scan.result, 0);
  }
}

// Damaged copies of a real volume: the scan is exact on good volumes, and
// each of these is refused instead of giving wrong runs.
TEST(NtfsVolume, DamagedVolumesAreRefused) {
  // Uses 4096-byte clusters. Each damaged copy must fail the open or end with a result other than
  // 2.
  clonetest::TempDir dir;
  const std::string pristine = MakeEmptyImage(dir, "pristine.img");
  const auto g = clonetest::ReadNtfsGeometry(pristine);
  const auto [lcn, count] = clonetest::NtfsBitmapRun(pristine);
  const uint64_t mftLcn = g.mftOffset / g.clusterSize;
  // Free (hence zeroed) clusters for a bitmap run: the first gap that fits.
  uint64_t zeroed = 0;
  // Looks for the first gap between used runs that holds count clusters. With runs (0,10) and
  // (30,5) and count 4, the gap from 10 to 30 fits and zeroed stays 10. When no gap fits, zeroed
  // ends at the last run's end, and the assert then bounds it by the cluster count.
  for (const auto& [start, length] : clonetest::NtfsUsedRunsFromNtfscat(pristine)) {
    if (start - zeroed >= count) break;
    zeroed = start + length;
  }
  ASSERT_LE(zeroed + count, g.clusters);
  auto le64 = [](uint64_t v) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    return bytes;
  };
  // Used to push total sectors exactly three clusters past the volume.
  const uint64_t sectorsPerCluster = g.clusterSize / g.bytesPerSector;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  // The damages are: the MFT cluster at 0x30 moved by one; the bitmap moved onto free clusters;
  // the $DATA size cut by 8 bytes (64 clusters' bits, below what the cluster count needs); and
  // total sectors at 0x28 raised past the image's length.
  const std::vector<Case> cases = {
      {"MFT one cluster later", [&](const std::string& i) { clonetest::WriteImageBytes(i, 0x30, le64(mftLcn + 1)); }},
      {"MFT one cluster earlier", [&](const std::string& i) { clonetest::WriteImageBytes(i, 0x30, le64(mftLcn - 1)); }},
      {"bitmap run on zeroed clusters",
       [&](const std::string& i) { SetBitmapRunList(i, clonetest::EncodeRunList({{zeroed, count}}), count - 1); }},
      {"bitmap size of a smaller volume",
       [&](const std::string& i) {
         auto attrs = clonetest::ParseNtfsRecordAttrs(clonetest::ReadNtfsRecord(i, 6));
         for (auto& a : attrs) {
           if (a.type == 0x80) a.dataSize = a.initializedSize = a.dataSize - 8;
         }
         clonetest::WriteImageBytes(i, g.mftOffset + 6 * g.recordSize, clonetest::BuildNtfsRecord(g, 6, 0, attrs, 1));
       }},
      {"total sectors a few clusters past the volume",
       [&](const std::string& i) { clonetest::WriteImageBytes(i, 0x28, le64(g.totalSectors + 3 * sectorsPerCluster)); }},
  };
  // The pristine image scans fully, so any refusal below comes from the damage.
  ASSERT_EQ(ScanThroughHandle(pristine).result, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.File("case.img");
    clonetest::RunChecked({"cp", "--sparse=always", pristine, image});
    c.damage(image);
    const Scan scan = ScanThroughHandle(image);
    EXPECT_FALSE(scan.opened && scan.result == 2) << scan.runs.size() << " runs, total " << scan.total;
  }
}

// A $Bitmap larger than the volume needs (a volume shrunk by Windows may
// keep one) is scanned up to the volume's last cluster: exactly the used
// clusters, none of the bits marked past the end.
TEST(NtfsVolume, LargerBitmapIsScannedUpToTheLastCluster) {
  // dataSize grows by one 8-byte group or up to the run's whole allocation. The new bytes are all
  // 0xFF, so any bit taken past the last cluster would add a run the expected list lacks.
  struct Case {
    const char* name;
    uint64_t dataSize;  // 0: the whole allocation
  };
  const Case cases[] = {{"one 8-byte group more", 8}, {"the whole allocated cluster", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::TempDir dir;
    const std::string image = MakeImage(dir, 512, 4096);
    const auto g = clonetest::ReadNtfsGeometry(image);
    const Runs expected = clonetest::NtfsUsedRunsFromNtfscat(image);
    const auto [lcn, count] = clonetest::NtfsBitmapRun(image);
    auto record = clonetest::ReadNtfsRecord(image, 6);
    auto attrs = clonetest::ParseNtfsRecordAttrs(record);
    uint64_t before = 0, after = 0;
    for (auto& a : attrs) {
      if (a.type != 0x80) continue;
      before = a.dataSize;
      after = c.dataSize == 0 ? a.allocatedSize : a.dataSize + c.dataSize;
      a.dataSize = a.initializedSize = after;
    }
    ASSERT_GT(after, before);
    // The larger size must still fit in the clusters of the bitmap's run.
    ASSERT_LE(after, count * g.clusterSize);
    auto rebuilt = clonetest::BuildNtfsRecord(g, 6, 0, attrs, 1);
    // Keeps the original record's header bytes 0x10 to 0x13 (sequence number and link count) in
    // the rebuilt record.
    std::memcpy(&rebuilt[0x10], &record[0x10], 4);
    clonetest::WriteImageBytes(image, g.mftOffset + 6 * g.recordSize, rebuilt);
    // The bits of the larger part all say "used".
    clonetest::WriteImageBytes(image, lcn * g.clusterSize + before, std::vector<uint8_t>(after - before, 0xFF));
    const Scan scan = ScanThroughHandle(image);
    ASSERT_TRUE(scan.opened);
    EXPECT_EQ(scan.result, 2);
    EXPECT_EQ(scan.runs, expected);
    EXPECT_EQ(scan.total, Sum(expected));
    ASSERT_FALSE(scan.runs.empty());
    // The last run ends at or before the volume's cluster count.
    EXPECT_LE(scan.runs.back().first + scan.runs.back().second, g.clusters);
  }
}

TEST(NtfsVolume, ResidentBitmapDataHasNoExtent) {
  clonetest::TempDir dir;
  const std::string image = MakeEmptyImage(dir, "vol.img");
  // The $DATA becomes a resident 64-byte value of 0xFF, so there is no extent to list. The open
  // must fail and the extent list must stay empty.
  auto attrs = clonetest::ParseNtfsRecordAttrs(clonetest::ReadNtfsRecord(image, 6));
  for (auto& a : attrs) {
    if (a.type != 0x80) continue;
    a = clonetest::NtfsAttrLayout{};
    a.type = 0x80;
    a.value.assign(64, 0xFF);
  }
  const auto g = clonetest::ReadNtfsGeometry(image);
  clonetest::WriteImageBytes(image, g.mftOffset + 6 * g.recordSize, clonetest::BuildNtfsRecord(g, 6, 0, attrs, 1));
  CNTFSVolume volume;
  EXPECT_FALSE(volume.OpenAndReadVolumeInfo(Wide(image).c_str(), 'D'));
  EXPECT_EQ(volume.GetBitmapExtents().GetCount(), 0u);
  volume.CloseVolume();
}

TEST(NtfsVolume, CopyOfTheUsedClustersReadsBackTheSame) {
  clonetest::TempDir dir;
  const std::string image = MakeImage(dir, 512, 4096);
  clonetest::RunChecked({"ntfsfix", "-d", image});  // nothing to fix; keeps the image clean
  const std::string copy = dir.File("copy.img");
  {
    // Makes a zero-filled copy of the same length, so only the clusters copied below carry data.
    const auto size = clonetest::ReadFileBytes(image).size();
    clonetest::WriteFileBytes(copy, "");
    clonetest::RunChecked({"truncate", "-s", std::to_string(size), copy});
  }
  CNTFSVolume volume;
  ASSERT_TRUE(volume.OpenAndReadVolumeInfo(Wide(image).c_str(), 'D'));
  CSList<tagValid_Cluster> list;
  uint32_t total = 0;
  ASSERT_EQ(volume.GetValidBlocks(&list, &total), 2);
  const uint32_t clusterSize = volume.GetClusterSize();
  for (tagValid_Cluster* run : list) {
    // Widened to 64 bits before multiplying, so a long run times the cluster size cannot wrap in
    // 32 bits.
    std::vector<uint8_t> buffer(uint64_t{run->count} * clusterSize);
    ASSERT_TRUE(volume.ReadDataToBuffer(run->start, run->count, buffer.data()));
    clonetest::WriteImageBytes(copy, run->start * clusterSize, buffer);
  }
  volume.CloseVolume();
  // The backup boot sector lies past the last whole cluster; copy it as a
  // whole-volume copy would.
  const auto g = clonetest::ReadNtfsGeometry(image);
  clonetest::WriteImageBytes(copy, g.totalSectors * g.bytesPerSector,
                             clonetest::ReadImageBytes(image, g.totalSectors * g.bytesPerSector, 512));

  // The copy must list the same tree and give the same file contents. That holds only if every
  // cluster these need was among the scanned runs.
  EXPECT_EQ(clonetest::RunChecked({"ntfsls", "-f", "-R", "-a", "-s", copy}),
            clonetest::RunChecked({"ntfsls", "-f", "-R", "-a", "-s", image}));
  for (const char* file : {"/small.txt", "/medium.bin", "/big.bin"}) {
    EXPECT_EQ(clonetest::RunChecked({"ntfscat", "-f", copy, file}), clonetest::RunChecked({"ntfscat", "-f", image, file}))
        << file;
  }
}

TEST(NtfsVolume, ReceiverReadsThroughTheDiskAtThePartitionsPlace) {
  clonetest::TempDir dir;
  const std::string volumeImage = MakeImage(dir, 512, 4096);
  const uint64_t volumeSize = clonetest::ReadFileBytes(volumeImage).size();
  const std::string disk = dir.File("disk.img");
  // The volume sits at sector 2048 (byte 1 MiB) of an MBR disk 4 MiB larger than the volume, in a
  // partition of type "7". The disk is added to the machine as disk 1.
  clonetest::MakePartitionedDisk(disk, volumeSize + (4u << 20), clonetest::PartitionTable::Mbr,
                                 {{2048, volumeSize / 512, "7"}});
  clonetest::PlaceVolume(disk, volumeImage, 2048ull * 512);
  clonetest::MachineFixture machine;
  machine.AddDisk(1, disk);

  const Scan viaHandle = ScanThroughHandle(volumeImage);
  ASSERT_EQ(viaHandle.result, 2);

  CNTFSVolume volume;
  // No volume handle is opened: the partition's byte range and the shared disk are all the volume
  // has, as on the receiver.
  volume.pPartition = new stPartitionInfo;
  volume.pPartition->begin = 2048ull * 512;
  volume.pPartition->end = volume.pPartition->begin + volumeSize;
  volume.pPartition->diskNumber = 1;
  volume.pHardDisk = std::make_shared<CHardDisk>(1);
  ASSERT_TRUE(volume.pHardDisk->OpenDisk());
  // The boot sector, the $Bitmap record and its one run are read through the disk. They must match
  // what the file-backed scan found.
  ASSERT_TRUE(volume.ReadBpbData(true));
  ASSERT_TRUE(volume.GetBitmapFileRecord());
  ASSERT_EQ(volume.GetBitmapExtents().GetCount(), 1u);
  auto* extent = static_cast<CAttrNonResident*>(volume.GetBitmapExtents().First());
  const auto [lcn, count] = clonetest::NtfsBitmapRun(volumeImage);
  ASSERT_EQ(extent->GetRuns().GetCount(), 1u);
  EXPECT_EQ(extent->GetRuns().First()->lcn, static_cast<int64_t>(lcn));
  EXPECT_EQ(extent->GetRuns().First()->clusters, count);
  CSList<tagValid_Cluster> list;
  uint32_t total = 0;
  EXPECT_EQ(volume.GetValidBlocks(&list, &total), 2);
  EXPECT_EQ(ToRuns(list), viaHandle.runs);
  EXPECT_EQ(total, viaHandle.total);

  // A partition shorter than the volume's clusters: the boot sector is refused.
  volume.pPartition->end = volume.pPartition->begin + volumeSize - 2 * 4096;
  // Two clusters short: the partition's length no longer holds all the clusters the boot sector
  // counts.
  EXPECT_FALSE(volume.ReadBpbData(true));

  // A partition that ends before the volume's bitmap: reads past it fail.
  volume.pPartition->end = volume.pPartition->begin + lcn * 4096;
  // The read starts at the partition's new end, so it lies wholly outside the partition and is
  // refused.
  EXPECT_FALSE(volume.ReadVolumeBytes(lcn * 4096, 4096, std::vector<uint8_t>(4096).data()));
  volume.pHardDisk->CloseDisk();
}

}  // namespace
