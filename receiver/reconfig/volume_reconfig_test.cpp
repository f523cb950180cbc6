#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "bitmap_growth.h"
#include "clone_dst.h"
#include "held_writes.h"
#include "ntfs_records.h"
#include "target_fixture.h"

namespace {

using clonetest::RunCommand;
using receivertest::kMiB;
using receivertest::kSector;
using receivertest::TargetDisk;

constexpr uint64_t kStart = 2048;  // sectors

// A target disk with one partition of `partitionBytes` holding a copy of
// `volumeImage`, and a receive job whose conf.ini describes it as E:.
struct Copied {
  clonetest::MachineFixture machine;
  std::unique_ptr<TargetDisk> disk;
  std::unique_ptr<CNTFSCloneDst> job;
  std::string conf = machine.dir().File("conf.ini");

  Copied(const std::function<void(const std::string&)>& makeVolume, uint64_t partitionBytes, uint64_t totalSectors,
         int fileSystem, const char* type) {
    const std::string volume = machine.dir().File("source.img");
    makeVolume(volume);
    disk = std::make_unique<TargetDisk>(machine, 1, partitionBytes + 2 * kMiB,
                                        std::vector<receivertest::TargetPartition>{
                                            {kStart, partitionBytes / kSector, type}});
    disk->Place(1, volume);
    clonetest::WriteFileBytes(conf, "ipv6=False\n" + disk->Line('E', 1, totalSectors, fileSystem) + "\n");
    NewJob();
  }
  // A receive job as a fresh receiver run makes it.
  void NewJob() {
    job = std::make_unique<CNTFSCloneDst>(conf);
    EXPECT_TRUE(job->GetVolumeInfoFromConf());
    EXPECT_TRUE(job->BindVolume('E'));
  }
  bool Reconfigure() { return job->ReconfigDstVolume('E', 'E' - 'A'); }
  // The reconfiguration of a later receiver run; it stops (as a crash would)
  // before its (writeLimit + 1)-th disk write when writeLimit >= 0.
  bool ReconfigureAgain(int writeLimit = -1) {
    NewJob();
    job->SetReconfigWriteLimit(writeLimit);
    return Reconfigure();
  }
  // Copies `bytes` of the source volume at `offset` over the copy, as a
  // later pass that resends them does.
  void Resend(uint64_t offset, uint64_t bytes) {
    clonetest::WriteImageBytes(disk->path(), kStart * kSector + offset,
                               clonetest::ReadImageBytes(machine.dir().File("source.img"), offset, bytes));
  }
  std::string Cut() { return disk->Cut(1, machine.dir().File("cut.img")); }
};

void MakeNtfs(const std::string& path, uint64_t bytes, unsigned clusterSize = 4096) {
  clonetest::MakeNtfsImage(path, {.sizeBytes = bytes, .clusterSize = clusterSize, .hiddenSectors = 63});
  clonetest::NtfsAddFile(path, "/small.txt", "some text\n");
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

// The NTFS partition of 256 MiB, with a copied 64 MiB volume, grown.
struct Grown : Copied {
  Grown()
      : Copied([](const std::string& p) { MakeNtfs(p, 64 * kMiB); }, 256 * kMiB, 256 * kMiB / kSector - 1,
               CloneVolume::kFsNtfs, "7") {}
};

TEST(VolumeReconfigTest, GrownNtfsBitmapPassesTheOraclesAndTakesALargeFile) {
  Grown grown;
  ASSERT_TRUE(grown.Reconfigure());
  const std::string cut = grown.Cut();
  const auto resize = RunCommand({"ntfsresize", "-i", "-f", cut});
  EXPECT_EQ(resize.exitCode, 0) << resize.output;
  EXPECT_NE(RunCommand({"ntfsinfo", "-m", cut}).output.find("Volume Size in Clusters: 65535"), std::string::npos);
  // 100 MiB do not fit the source's 64 MiB: the new clusters take them.
  const std::string big = grown.machine.dir().File("big.bin");
  const std::string bytes = RandomBytes(100 * kMiB, 7);
  ASSERT_TRUE(clonetest::WriteFileBytes(big, bytes));
  clonetest::NtfsCopyIn(cut, big, "/big.bin");
  const auto cat = RunCommand({"ntfscat", cut, "/big.bin"});
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_TRUE(cat.output == bytes) << "ntfscat gave " << cat.output.size() << " bytes";
  EXPECT_EQ(RunCommand({"ntfscat", cut, "/small.txt"}).output, "some text\n");
  const auto after = RunCommand({"ntfsresize", "-i", "-f", cut});
  EXPECT_EQ(after.exitCode, 0) << after.output;
}

// The oracle catches a growth that leaves the new bitmap cluster unmarked or
// leaves junk in it: the test above can fail.
TEST(VolumeReconfigTest, OracleCatchesBrokenGrowths) {
  struct Case {
    const char* name;
    uint64_t bitmapByte;  // byte of the bitmap (its bytes are in two clusters)
    uint8_t bit;
    bool set;
    const char* complaint;
  };
  // 16383 source clusters; the new bitmap cluster (VCN 1) lies at LCN 16383.
  const Case cases[] = {
      {"new bitmap cluster not marked", 16383 / 8, 16383 % 8, false, "missing cluster in $Bitmap"},
      {"junk in the new bitmap cluster", 4096 + 1, 0, true, "extra cluster in $Bitmap"},
  };
  for (const auto& c : cases) {
    Grown grown;
    ASSERT_TRUE(grown.Reconfigure());
    const std::string cut = grown.Cut();
    const uint64_t firstLcn = clonetest::NtfsBitmapRun(grown.machine.dir().File("source.img")).first;
    const uint64_t lcn = c.bitmapByte < 4096 ? firstLcn : 16383;
    const uint64_t at = lcn * 4096 + c.bitmapByte % 4096;
    auto byte = clonetest::ReadImageBytes(cut, at, 1);
    byte[0] = c.set ? (byte[0] | (1u << c.bit)) : (byte[0] & ~(1u << c.bit));
    clonetest::WriteImageBytes(cut, at, byte);
    const auto resize = RunCommand({"ntfsresize", "-i", "-f", cut});
    EXPECT_NE(resize.exitCode, 0) << c.name;
    EXPECT_NE(resize.output.find(c.complaint), std::string::npos) << c.name << ": " << resize.output;
  }
}

TEST(VolumeReconfigTest, RunEncoding) {
  struct Case {
    uint64_t clusters;
    int64_t offset;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {0x18, 0x20000, {0x31, 0x18, 0x00, 0x00, 0x02}},
      {0x18, -0x1000, {0x21, 0x18, 0x00, 0xF0}},
      {0x18, -0x80, {0x11, 0x18, 0x80}},
      {0x18, -0x81, {0x21, 0x18, 0x7F, 0xFF}},
      {0x80, 0x7F, {0x12, 0x80, 0x00, 0x7F}},  // a length with its top bit set takes one more byte
      {0x1, 0x80, {0x21, 0x01, 0x80, 0x00}},
      {0x123456, 1, {0x13, 0x56, 0x34, 0x12, 0x01}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bitmap_growth::EncodeRun(c.clusters, c.offset), c.bytes) << c.clusters << " " << c.offset;
  EXPECT_EQ(bitmap_growth::GetRunFieldByteCount(0), 1u);
  EXPECT_EQ(bitmap_growth::GetRunFieldByteCount(0x100), 2u);
  EXPECT_EQ(bitmap_growth::GetRunFieldByteCount(UINT64_MAX), 8u);
}

TEST(VolumeReconfigTest, BitRanges) {
  struct Case {
    uint64_t first, count;
    bool value;
    std::vector<uint8_t> after;
  };
  const Case cases[] = {
      {3, 2, true, {0x18, 0x00, 0x00}},
      {6, 12, true, {0xC0, 0xFF, 0x03}},
      {0, 24, true, {0xFF, 0xFF, 0xFF}},
      {8, 0, true, {0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(3, 0);
    bitmap_growth::SetBitRange(bytes.data(), c.first, c.count, c.value);
    EXPECT_EQ(bytes, c.after);
    std::vector<uint8_t> ones(3, 0xFF);
    bitmap_growth::SetBitRange(ones.data(), c.first, c.count, !c.value);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ones[i], static_cast<uint8_t>(~c.after[i]));
  }
}

// What a reconfiguration writes, by the disk image's bytes.
TEST(VolumeReconfigTest, OutcomeByImageBytes) {
  struct Case {
    const char* name;
    uint64_t sourceBytes;
    uint64_t partitionBytes;
    std::function<void(const std::string&)> damage;  // applied to the source volume
    bool succeeds;
  };
  // With 512-byte clusters a source of 4 MiB has a bitmap of two clusters;
  // 12 MiB need six.
  const Case cases[] = {
      {"equal partition: only sector 0 and its backup change", 4 * kMiB, 4 * kMiB, nullptr, true},
      {"$DATA through an attribute list: nothing written", 4 * kMiB, 12 * kMiB,
       clonetest::NtfsBitmapViaAttributeList, false},
      {"record full: nothing written", 4 * kMiB, 12 * kMiB,
       [](const std::string& image) {
         auto record = clonetest::ReadNtfsRecord(image, 6);
         std::memcpy(record.data() + 0x1C, record.data() + 0x18, 4);  // bytes allocated := bytes in use
         clonetest::WriteNtfsRecord(image, 6, record);
       },
       false},
  };
  for (const auto& c : cases) {
    Copied copied(
        [&](const std::string& p) {
          MakeNtfs(p, c.sourceBytes, 512);
          if (c.damage) c.damage(p);
        },
        c.partitionBytes, c.partitionBytes / kSector - 1, CloneVolume::kFsNtfs, "7");
    const std::string before = receivertest::ReadImage(copied.disk->path());
    EXPECT_EQ(copied.Reconfigure(), c.succeeds) << c.name;
    const std::string after = receivertest::ReadImage(copied.disk->path());
    ASSERT_EQ(before.size(), after.size());
    const auto first = std::mismatch(before.begin(), before.end(), after.begin());
    const size_t firstDiff = first.first == before.end() ? std::string::npos : first.first - before.begin();
    const auto last = std::mismatch(before.rbegin(), before.rend(), after.rbegin());
    const size_t lastDiff = before.rend() - last.first - 1;
    if (!c.succeeds) {
      EXPECT_EQ(firstDiff, std::string::npos) << c.name;
      continue;
    }
    // Sector 0 and the backup boot sector (the partition's last) only.
    const uint64_t bootSector = kStart * kSector;
    const uint64_t backupSector = bootSector + c.partitionBytes - kSector;
    EXPECT_GE(firstDiff, bootSector) << c.name;
    EXPECT_LT(lastDiff, backupSector + kSector) << c.name;
    for (auto diff = std::mismatch(before.begin(), before.end(), after.begin()); diff.first != before.end();
         diff = std::mismatch(diff.first + 1, before.end(), diff.second + 1)) {
      const uint64_t i = diff.first - before.begin();
      ASSERT_TRUE(i < bootSector + kSector || i >= backupSector) << c.name << ": byte " << i;
    }
    EXPECT_TRUE(before.compare(backupSector, kSector, after, bootSector, kSector) != 0) << c.name;
    EXPECT_TRUE(after.compare(backupSector, kSector, after, bootSector, kSector) == 0) << c.name;
    const auto resize = RunCommand({"ntfsresize", "-i", "-f", copied.Cut()});
    EXPECT_EQ(resize.exitCode, 0) << c.name << resize.output;
  }
}

// FAT32: only the geometry bytes change (and, when the volume gains
// clusters, the free count of its FSInfo sector), and the total sectors
// never pass what the copied FATs address.
TEST(VolumeReconfigTest, Fat32GetsTheTargetGeometryOnly) {
  struct Case {
    const char* name;
    uint64_t volumeBytes;
    uint64_t partitionBytes;
  };
  // A volume below 65536 sectors keeps its total in the 16-bit field.
  const Case cases[] = {{"equal", 64 * kMiB, 64 * kMiB},
                        {"larger", 64 * kMiB, 66 * kMiB},
                        {"much larger", 64 * kMiB, 96 * kMiB},
                        {"small, larger", 16 * kMiB, 32 * kMiB}};
  for (const auto& c : cases) {
    Copied copied(
        [&c](const std::string& p) {
          clonetest::MakeFat32Image(p, {.sizeBytes = c.volumeBytes, .sectorsPerCluster = 1, .hiddenSectors = 7});
        },
        c.partitionBytes, c.partitionBytes / kSector, CloneVolume::kFsFat32, "c");
    const std::string before = receivertest::ReadImage(copied.disk->path());
    ASSERT_TRUE(copied.Reconfigure()) << c.name;
    const std::string after = receivertest::ReadImage(copied.disk->path());
    const uint64_t boot = kStart * kSector;
    for (auto diff = std::mismatch(before.begin(), before.end(), after.begin()); diff.first != before.end();
         diff = std::mismatch(diff.first + 1, before.end(), diff.second + 1)) {
      const uint64_t i = diff.first - before.begin();
      const uint64_t at = i - boot;
      const bool geometry = i >= boot && ((at >= 0x13 && at < 0x15) || (at >= 0x18 && at < 0x1A) || (at >= 0x1C && at < 0x24) ||
                                          (at >= kSector + 0x1E8 && at < kSector + 0x1EC));
      ASSERT_TRUE(geometry) << c.name << ": byte " << i;
    }
    EXPECT_EQ(clonetest::ReadImageBytes(copied.disk->path(), boot + 0x1C, 4),
              (std::vector<uint8_t>{0x00, 0x08, 0x00, 0x00}));  // hidden sectors 2048
    const auto fsck = RunCommand({"fsck.fat", "-n", copied.Cut()});
    EXPECT_EQ(fsck.exitCode, 0) << c.name << fsck.output;
  }
}

// The worked example at full scale: a 4096-byte-cluster copy of 0x40000
// clusters on a target of 0x100000. The bitmap grows from 8 to 32 clusters;
// the 24 new ones go to LCN 0x40000, the first cluster past the copy; the new
// clusters' bits are clear except those 24, and none lies past the end.
TEST(VolumeReconfigTest, WorkedExampleAtFullScale) {
  constexpr uint64_t kSrcClusters = 0x40000;
  constexpr uint64_t kDstClusters = 0x100000;
  constexpr uint64_t kClusterSectors = 8;
  // mkntfs keeps the image's last sector for the backup boot sector.
  Copied copied([](const std::string& p) { MakeNtfs(p, kSrcClusters * 4096 + 4096); },
                kDstClusters * 4096 + kMiB, kDstClusters * kClusterSectors, CloneVolume::kFsNtfs, "7");
  const std::string source = copied.machine.dir().File("source.img");
  ASSERT_EQ(clonetest::ReadNtfsGeometry(source).clusters, kSrcClusters);
  const auto [bitmapLcn, bitmapClusters] = clonetest::NtfsBitmapRun(source);
  ASSERT_EQ(bitmapClusters, 8u);
  const std::string sourceBitmap = RunCommand({"ntfscat", source, "$Bitmap"}).output;
  ASSERT_EQ(sourceBitmap.size(), kSrcClusters / 8);

  ASSERT_TRUE(copied.Reconfigure());
  const std::string cut = copied.Cut();
  const auto resize = RunCommand({"ntfsresize", "-i", "-f", cut});
  EXPECT_EQ(resize.exitCode, 0) << resize.output;
  EXPECT_NE(RunCommand({"ntfsinfo", "-m", cut}).output.find("Volume Size in Clusters: 1048576"), std::string::npos);

  // Record 6: last VCN 31, sizes 0x20000, the old run and 24 clusters at
  // 0x40000 (offset from the old run's LCN).
  const auto attrs = clonetest::ParseNtfsRecordAttrs(clonetest::ReadNtfsRecord(cut, 6));
  const auto data = std::find_if(attrs.begin(), attrs.end(), [](const auto& a) { return a.type == 0x80; });
  ASSERT_NE(data, attrs.end());
  EXPECT_EQ(data->lastVcn, 31u);
  EXPECT_EQ(data->allocatedSize, 0x20000u);
  EXPECT_EQ(data->dataSize, 0x20000u);
  EXPECT_EQ(data->initializedSize, 0x20000u);
  // mkntfs puts the bitmap's 8 clusters at LCN 0x8008; the new run lies
  // 0x40000 - 0x8008 = 0x37FF8 clusters further: one length byte (0x18),
  // three offset bytes.
  ASSERT_EQ(bitmapLcn, 0x8008u);
  const std::vector<uint8_t> runs = {0x31, 0x08, 0x08, 0x80, 0x00,  // 8 clusters at 0x8008
                                     0x31, 0x18, 0xF8, 0x7F, 0x03,  // 24 clusters at 0x40000
                                     0x00};
  EXPECT_EQ(data->runList, runs);

  // The bitmap as ntfs-3g reads it through the new run list.
  const std::string bitmap = RunCommand({"ntfscat", cut, "$Bitmap"}).output;
  ASSERT_EQ(bitmap.size(), kDstClusters / 8);
  EXPECT_TRUE(bitmap.compare(0, sourceBitmap.size(), sourceBitmap) == 0);
  EXPECT_EQ(bitmap.substr(kSrcClusters / 8, 3), std::string(3, '\xFF'));  // bits 0x40000 to 0x40017
  EXPECT_EQ(bitmap.find_first_not_of('\0', kSrcClusters / 8 + 3), std::string::npos);
}

// A bitmap held in memory, one cluster of 512 bytes per read.
struct MemoryBitmap {
  static constexpr uint32_t kClusterSize = 512;
  std::vector<uint8_t> bytes;
  bool failReads = false;

  explicit MemoryBitmap(uint64_t clusters, bool full) : bytes(clusters / 8, full ? 0xFF : 0x00) {}
  void Set(uint64_t first, uint64_t count, bool value) { bitmap_growth::SetBitRange(bytes.data(), first, count, value); }
  bool Used(uint64_t bit) const { return bytes[bit / 8] & (1u << (bit % 8)); }
  bitmap_growth::BitmapReader Reader() {
    return [this](uint64_t vcn, uint8_t* cluster) {
      if (failReads || (vcn + 1) * kClusterSize > bytes.size()) return false;
      std::memcpy(cluster, bytes.data() + vcn * kClusterSize, kClusterSize);
      return true;
    };
  }
  // Bit by bit: the first `need` clear bits in [from, limit).
  std::optional<uint64_t> FirstFree(uint64_t from, uint64_t limit, uint64_t need) const {
    uint64_t length = 0;
    for (uint64_t bit = from; bit < limit; ++bit) {
      length = Used(bit) ? 0 : length + 1;
      if (length == need) return bit + 1 - need;
    }
    return std::nullopt;
  }
};

// When the target has no room past the copy, the new run goes on free
// clusters of the copy only: behind the bitmap's last run first, then from
// the start; none when no free run is long enough.
TEST(VolumeReconfigTest, NewRunOnANearlyFullBitmapLandsOnFreeClustersOnly) {
  constexpr uint64_t kClusters = 3 * 4096;  // three bitmap clusters
  constexpr uint64_t kLastLcn = 6000, kLastEnd = 6003;
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> free;  // cleared runs of a full bitmap
    uint64_t need;
    std::optional<uint64_t> at;
  };
  const Case cases[] = {
      {"room past the copy", {}, 0, kClusters},
      {"behind the last run, a short hole skipped", {{7000, 23}, {9001, 24}}, 24, 9001},
      {"across a bitmap cluster's end", {{8192 - 5, 10}}, 10, 8192 - 5},
      {"a whole clear word and more", {{6400, 64 * 3 + 1}}, 130, 6400},
      {"only before the last run", {{100, 24}, {5990, 30}}, 24, 100},
      {"a hole reaching into the last run is not used", {{5990, 24}}, 24, std::nullopt},
      {"full", {}, 1, std::nullopt},
      {"a hole one short", {{7000, 23}, {200, 23}}, 24, std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryBitmap bitmap(kClusters, true);
    for (const auto& [first, count] : c.free) bitmap.Set(first, count, false);
    bitmap.Set(kLastLcn, kLastEnd - kLastLcn, true);
    const uint64_t dst = c.need == 0 ? kClusters + 100 : kClusters;
    const uint64_t need = c.need == 0 ? 24 : c.need;
    EXPECT_EQ(bitmap_growth::PlaceNewRun(bitmap.Reader(), MemoryBitmap::kClusterSize, kClusters, dst, need, kLastLcn,
                                         kLastEnd),
              c.at)
        << c.name;
  }
  // Random nearly full bitmaps against a bit-by-bit search.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 random(seed);
    MemoryBitmap bitmap(kClusters, true);
    for (int hole = 0; hole < 30; ++hole) bitmap.Set(random() % (kClusters - 200), 1 + random() % 150, false);
    const uint64_t need = 1 + random() % 120;
    auto expected = bitmap.FirstFree(kLastEnd, kClusters, need);
    if (!expected) expected = bitmap.FirstFree(0, kLastLcn, need);
    const auto at = bitmap_growth::PlaceNewRun(bitmap.Reader(), MemoryBitmap::kClusterSize, kClusters, kClusters,
                                               need, kLastLcn, kLastEnd);
    EXPECT_EQ(at, expected) << "seed " << seed;
  }
  MemoryBitmap unreadable(kClusters, false);
  unreadable.failReads = true;
  EXPECT_EQ(bitmap_growth::PlaceNewRun(unreadable.Reader(), MemoryBitmap::kClusterSize, kClusters, kClusters, 1,
                                       kLastLcn, kLastEnd),
            std::nullopt);
}

// Files of the source volumes below: every restore must leave them readable.
const std::vector<std::pair<std::string, std::string>>& SourceFiles() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"/small.txt", "some text\n"},
      {"/random.bin", RandomBytes(3 * kMiB, 11)},
      {"/pages.txt", std::string(200000, 'p')},
  };
  return files;
}

void MakeNtfsWithFiles(const std::string& path, uint64_t bytes, unsigned clusterSize) {
  clonetest::MakeNtfsImage(path, {.sizeBytes = bytes, .clusterSize = clusterSize, .hiddenSectors = 63});
  for (const auto& [name, content] : SourceFiles()) clonetest::NtfsAddFile(path, name, content);
}

// The oracles on a reconfigured NTFS copy: ntfs-3g's full check of the
// bitmap against the MFT, the target's cluster count, the alternate boot
// sector, and every file read back.
void ExpectSoundNtfs(Copied& copied, uint64_t clusters, const std::string& what) {
  const std::string cut = copied.Cut();
  const auto resize = RunCommand({"ntfsresize", "-i", "-f", cut});
  EXPECT_EQ(resize.exitCode, 0) << what << "\n" << resize.output;
  const auto info = RunCommand({"ntfsinfo", "-m", cut});
  EXPECT_NE(info.output.find("Volume Size in Clusters: " + std::to_string(clusters) + "\n"), std::string::npos)
      << what << "\n" << info.output;
  const auto fix = RunCommand({"ntfsfix", "-n", cut});
  EXPECT_EQ(fix.exitCode, 0) << what << "\n" << fix.output;
  EXPECT_NE(fix.output.find("Checking the alternate boot sector... OK"), std::string::npos) << what << fix.output;
  for (const auto& [name, content] : SourceFiles()) {
    const auto cat = RunCommand({"ntfscat", cut, name});
    EXPECT_TRUE(cat.exitCode == 0 && cat.output == content) << what << ": " << name;
  }
}

// A 4096-byte-cluster copy of 16343 clusters (not a multiple of 64: the
// source's bitmap marks the 41 clusters past its end up to its 8-byte group)
// in a partition of 256 MiB.
struct GrownWithFiles : Copied {
  static constexpr uint64_t kSourceBytes = 64 * kMiB - 40 * 4096;
  static constexpr uint64_t kTargetClusters = (256 * kMiB / kSector - 1) / 8;
  GrownWithFiles()
      : Copied([](const std::string& p) { MakeNtfsWithFiles(p, kSourceBytes, 4096); }, 256 * kMiB,
               256 * kMiB / kSector - 1, CloneVolume::kFsNtfs, "7") {}
  std::string Source() { return machine.dir().File("source.img"); }
};

// A later pass sends clusters of the source again over a grown copy; the
// next restore completes the copy again, and one with nothing to do writes
// nothing.
TEST(VolumeReconfigTest, RestoreAgainRepairsWhatALaterPassSentAgain) {
  struct Case {
    const char* name;
    std::function<void(GrownWithFiles&)> resend;
  };
  auto lastBitmapCluster = [](GrownWithFiles& c) {
    const auto [lcn, count] = clonetest::NtfsBitmapRun(c.Source());
    c.Resend((lcn + count - 1) * 4096, 4096);
  };
  auto record6Cluster = [](GrownWithFiles& c) {
    const auto g = clonetest::ReadNtfsGeometry(c.Source());
    c.Resend((g.mftOffset + 6 * g.recordSize) / 4096 * 4096, 4096);
  };
  auto bootSector = [](GrownWithFiles& c) { c.Resend(0, kSector); };
  const Case cases[] = {
      {"nothing sent again", nullptr},
      {"the source's last bitmap cluster", lastBitmapCluster},
      {"the MFT cluster holding record 6", record6Cluster},
      {"the source's boot sector", bootSector},
      {"all three",
       [&](GrownWithFiles& c) {
         lastBitmapCluster(c);
         record6Cluster(c);
         bootSector(c);
       }},
  };
  for (const auto& c : cases) {
    GrownWithFiles copied;
    ASSERT_TRUE(copied.Reconfigure()) << c.name;
    ExpectSoundNtfs(copied, GrownWithFiles::kTargetClusters, std::string(c.name) + ", first restore");
    if (c.resend) c.resend(copied);
    const auto before = receivertest::ImageDigest(copied.disk->path());
    ASSERT_TRUE(copied.ReconfigureAgain()) << c.name;
    ExpectSoundNtfs(copied, GrownWithFiles::kTargetClusters, c.name);
    if (!c.resend) {
      EXPECT_TRUE(receivertest::ImageDigest(copied.disk->path()) == before) << "a byte changed";
    }
    EXPECT_EQ(copied.job->ReconfigOutcome('E'), CNTFSCloneDst::ReconfigResult::kDone) << c.name;
  }
}

// A restore that stops after any of its writes (as a crash or power loss
// would) leaves a copy that the next restore completes.
TEST(VolumeReconfigTest, RestoreStoppedAfterAnyWriteIsCompletedByTheNext) {
  int writes = 0;
  {
    GrownWithFiles copied;
    ASSERT_TRUE(copied.ReconfigureAgain());
    writes = copied.job->ReconfigWrites();
  }
  // The bitmap's clusters, record 6, the boot sector and its backup at least.
  ASSERT_GE(writes, 4);
  for (int n = 0; n < writes; ++n) {
    GrownWithFiles copied;
    EXPECT_FALSE(copied.ReconfigureAgain(n)) << n;
    EXPECT_EQ(copied.job->ReconfigOutcome('E'), CNTFSCloneDst::ReconfigResult::kFailed) << n;
    EXPECT_EQ(copied.job->ReconfigWrites(), n);
    ASSERT_TRUE(copied.ReconfigureAgain()) << n;
    ExpectSoundNtfs(copied, GrownWithFiles::kTargetClusters, "stopped after " + std::to_string(n) + " writes");
  }
}

// FAT32: the FSInfo sector is written before the boot sector; a restore
// stopped between them must not count the added free clusters twice.
TEST(VolumeReconfigTest, Fat32RestoreStoppedAfterAnyWriteIsCompletedByTheNext) {
  auto make = [](const std::string& p) {
    clonetest::MakeFat32Image(p, {.sizeBytes = 64 * kMiB, .sectorsPerCluster = 1, .hiddenSectors = 7});
  };
  int writes = 0;
  {
    Copied copied(make, 96 * kMiB, 96 * kMiB / kSector, CloneVolume::kFsFat32, "c");
    ASSERT_TRUE(copied.ReconfigureAgain());
    writes = copied.job->ReconfigWrites();
  }
  ASSERT_EQ(writes, 2);  // the FSInfo sector, then the boot sector
  for (int n = 0; n < writes; ++n) {
    Copied copied(make, 96 * kMiB, 96 * kMiB / kSector, CloneVolume::kFsFat32, "c");
    EXPECT_FALSE(copied.ReconfigureAgain(n)) << n;
    ASSERT_TRUE(copied.ReconfigureAgain()) << n;
    const auto before = receivertest::ImageDigest(copied.disk->path());
    ASSERT_TRUE(copied.ReconfigureAgain()) << n;
    EXPECT_TRUE(receivertest::ImageDigest(copied.disk->path()) == before) << n << ": a third restore changed a byte";
    const auto fsck = RunCommand({"fsck.fat", "-n", copied.Cut()});
    EXPECT_EQ(fsck.exitCode, 0) << n << fsck.output;
    EXPECT_EQ(fsck.output.find("Free cluster summary wrong"), std::string::npos) << n << fsck.output;
  }
}

// Clusters of 8, 16 and 64 KiB: the mirror of the MFT holds record 6 too and
// must keep matching it.
TEST(VolumeReconfigTest, LargeClustersKeepTheMirrorOfRecord6) {
  struct Case {
    unsigned clusterSize;
    uint64_t partitionBytes;
  };
  constexpr uint64_t kSourceBytes = 48 * kMiB;
  const Case cases[] = {{8192, kSourceBytes + kMiB},  {8192, 2 * kSourceBytes},  {16384, kSourceBytes + kMiB},
                        {16384, 2 * kSourceBytes}, {65536, kSourceBytes + kMiB}, {65536, 2 * kSourceBytes}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.clusterSize) + " bytes, partition of " +
                             std::to_string(c.partitionBytes / kMiB) + " MiB";
    const uint64_t total = c.partitionBytes / kSector - 1;
    Copied copied([&](const std::string& p) { MakeNtfsWithFiles(p, kSourceBytes, c.clusterSize); },
                  c.partitionBytes, total, CloneVolume::kFsNtfs, "7");
    ASSERT_TRUE(copied.Reconfigure()) << name;
    ExpectSoundNtfs(copied, total / (c.clusterSize / kSector), name);
  }
}

// A copy whose record 6 or bitmap is damaged is refused before anything is
// written.
TEST(VolumeReconfigTest, DamagedBitmapRecordIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  auto setRuns = [](std::vector<std::pair<uint64_t, uint64_t>> runs) {
    return [runs](const std::string& image) { clonetest::NtfsSetBitmapRuns(image, runs); };
  };
  auto editRecord6 = [](std::function<void(std::vector<uint8_t>&)> edit) {
    return [edit](const std::string& image) {
      auto record = clonetest::ReadNtfsRecord(image, 6);
      edit(record);
      clonetest::WriteNtfsRecord(image, 6, record);
    };
  };
  // 512-byte clusters: the source's bitmap takes two clusters.
  const std::string probe = ::testing::TempDir() + "/probe.img";
  MakeNtfs(probe, 4 * kMiB, 512);
  const auto g = clonetest::ReadNtfsGeometry(probe);
  const auto [bitmapLcn, bitmapClusters] = clonetest::NtfsBitmapRun(probe);
  const uint64_t mftLcn = g.mftOffset / g.clusterSize;
  const uint64_t mirrorLcn = clonetest::ReadImageBytes(probe, 0x38, 1)[0] |
                             (uint64_t{clonetest::ReadImageBytes(probe, 0x39, 1)[0]} << 8);
  std::remove(probe.c_str());
  const Case cases[] = {
      {"a run on the MFT's first cluster", setRuns({{mftLcn, bitmapClusters}})},
      {"a run on the MFT's mirror", setRuns({{mirrorLcn, bitmapClusters}})},
      {"a run past the copy's end", setRuns({{g.clusters + 64, bitmapClusters}})},
      {"a second run past the copy's end", setRuns({{bitmapLcn, 1}, {g.clusters + 64, bitmapClusters - 1}})},
      {"the bitmap does not mark the boot sector",
       [&](const std::string& image) {
         auto byte = clonetest::ReadImageBytes(image, bitmapLcn * g.clusterSize, 1);
         byte[0] &= 0xFE;
         clonetest::WriteImageBytes(image, bitmapLcn * g.clusterSize, byte);
       }},
      {"a resident attribute longer than its attribute",
       editRecord6([](std::vector<uint8_t>& r) {
         const uint32_t first = r[0x14] | (r[0x15] << 8);
         // $STANDARD_INFORMATION's value: 8 bytes past its attribute, inside the record.
         r[first + 0x10] = static_cast<uint8_t>(r[first + 4] - r[first + 0x14] + 8);
       })},
      {"an attribute past the bytes in use, which the reader takes as the end of the record",
       editRecord6([](std::vector<uint8_t>& r) {
         const uint32_t end = (r[0x18] | r[0x19] << 8) - 8;  // the end marker
         const uint8_t header[] = {0x00, 0x01, 0, 0, 0x28, 0, 0, 0};  // type 0x100, 0x28 bytes long
         std::memcpy(&r[end], header, sizeof header);
         const uint32_t inUse = end + 0x20;
         std::memcpy(&r[0x18], &inUse, 4);
       })},
      {"a base record reference", editRecord6([](std::vector<uint8_t>& r) { r[0x20] = 5; })},
      {"a base record reference of sequence number only", editRecord6([](std::vector<uint8_t>& r) { r[0x26] = 1; })},
  };
  for (const auto& c : cases) {
    Copied copied(
        [&](const std::string& p) {
          MakeNtfs(p, 4 * kMiB, 512);
          c.damage(p);
        },
        12 * kMiB, 12 * kMiB / kSector - 1, CloneVolume::kFsNtfs, "7");
    const auto before = receivertest::ImageDigest(copied.disk->path());
    EXPECT_FALSE(copied.Reconfigure()) << c.name;
    EXPECT_TRUE(receivertest::ImageDigest(copied.disk->path()) == before) << c.name << ": a byte was written";
    EXPECT_EQ(copied.job->ReconfigOutcome('E'), CNTFSCloneDst::ReconfigResult::kFailed) << c.name;
  }
}


// A copy whose $Bitmap is larger than its volume needs (a volume shrunk by
// Windows may keep one; here one 8-byte group more, marked used) grows like
// any other, and a second restore writes nothing.
TEST(VolumeReconfigTest, CopyWithALargerBitmapGrows) {
  Copied copied(
      [](const std::string& p) {
        MakeNtfsWithFiles(p, GrownWithFiles::kSourceBytes, 4096);
        const auto g = clonetest::ReadNtfsGeometry(p);
        const auto [lcn, count] = clonetest::NtfsBitmapRun(p);
        auto record = clonetest::ReadNtfsRecord(p, 6);
        auto attrs = clonetest::ParseNtfsRecordAttrs(record);
        uint64_t size = 0;
        for (auto& a : attrs) {
          if (a.type != 0x80) continue;
          size = a.dataSize;
          a.dataSize = a.initializedSize = size + 8;
        }
        ASSERT_LE(size + 8, count * g.clusterSize);
        auto rebuilt = clonetest::BuildNtfsRecord(g, 6, 0, attrs, 1);
        std::memcpy(&rebuilt[0x10], &record[0x10], 4);
        clonetest::WriteImageBytes(p, g.mftOffset + 6 * g.recordSize, rebuilt);
        clonetest::WriteImageBytes(p, lcn * g.clusterSize + size, std::vector<uint8_t>(8, 0xFF));
      },
      256 * kMiB, 256 * kMiB / kSector - 1, CloneVolume::kFsNtfs, "7");
  ASSERT_TRUE(copied.Reconfigure());
  ExpectSoundNtfs(copied, GrownWithFiles::kTargetClusters, "larger bitmap");
  const auto before = receivertest::ImageDigest(copied.disk->path());
  ASSERT_TRUE(copied.ReconfigureAgain());
  EXPECT_TRUE(receivertest::ImageDigest(copied.disk->path()) == before) << "a byte changed";
}


// With the layer holding the writes not yet flushed, a power loss right after
// a whole restore loses nothing, and one after a restore stopped after any of
// its writes leaves a copy that the next restore completes.
TEST(VolumeReconfigTest, PowerLossDuringOrAfterARestore) {
  int writes = 0;
  {
    GrownWithFiles copied;
    ASSERT_TRUE(copied.ReconfigureAgain());
    writes = copied.job->ReconfigWrites();
  }
  for (int n = 0; n <= writes; ++n) {
    const bool whole = n == writes;
    const std::string what = whole ? "power lost after the restore" : "power lost after " + std::to_string(n) + " writes";
    GrownWithFiles copied;
    copied.machine.SetHoldUnflushedWrites(true);
    EXPECT_EQ(copied.ReconfigureAgain(whole ? -1 : n), whole) << what;
    copied.job.reset();  // its disk handles closed
    ASSERT_TRUE(platform::SimulatePowerLoss()) << what;
    if (!whole) {
      ASSERT_TRUE(copied.ReconfigureAgain()) << what;
    }
    ExpectSoundNtfs(copied, GrownWithFiles::kTargetClusters, what);
  }
}

}  // namespace
