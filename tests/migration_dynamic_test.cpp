// Dynamic volumes migrate onto basic target partitions through the engine
// and the receiver program: each of the five kinds (simple, spanned over two
// disks, striped, mirrored, RAID-5) with NTFS and files on it arrives whole;
// on a striped and a RAID-5 volume a pass cut in the middle is completed by
// a rerun from the position the receiver reported, and a synchronisation
// pass after file writes through the volume's drive letter sends exactly the
// clusters those writes changed. Judged by ntfscat and `ntfsresize -i -f`.
#include <bit>
#include <set>
#include <thread>

#include "cutting_proxy.h"
#include "drive_files.h"
#include "dynamic_disks.h"
#include "migration_fixture.h"

namespace {

using namespace migrationtest;
using clonetest::DynamicKind;
using clonetest::DynamicKindCase;

constexpr uint64_t kTargetBytes = 16 * kMiB;  // larger than every volume of the set (at most 9 MiB)
constexpr char kSourceLetter = 'S';
constexpr uint32_t kHoldWaitMs = 60000;
constexpr uint32_t kSettleMs = 1500;
constexpr uint64_t kRunFileBytes = 256 * 1024;

// The clusters in which two states of a volume differ.
std::set<uint64_t> ChangedClusters(const std::string& before, const std::string& after, uint32_t cluster) {
  std::set<uint64_t> changed;
  for (size_t at = 0; at < std::min(before.size(), after.size()); at += cluster)
    if (before.compare(at, cluster, after, at, cluster) != 0) changed.insert(at / cluster);
  return changed;
}

// An NTFS volume's cluster size, from its boot sector.
uint32_t ClusterBytes(const std::string& volume) {
  return static_cast<uint32_t>(LittleEndianAt(volume, 0x0B, 2) * LittleEndianAt(volume, 0x0D, 1));
}

class DynamicMigrationTest : public MigrationHarness, public ::testing::WithParamInterface<DynamicKindCase> {
 protected:
  // Three dynamic source disks with the five volumes; the volume of the
  // test's kind holds NTFS with files and has the letter S:. The target disk
  // has one formatted NTFS partition, E, larger than the volume.
  void SetUp() override {
    MakeMachines();
    set_ = clonetest::MakeDynamicDisks(*sourceMachine_, 0, {{GetParam().kind, kSourceLetter}});
    volume_ = set_.volumes.at(GetParam().kind);
    clonetest::PutNtfsOnVolume(*sourceMachine_, volume_, GetParam().name, &files_);
    target_ = std::make_unique<receivertest::TargetDisk>(
        *targetMachine_, 0, kFirstSector * kSector + kTargetBytes + kMiB,
        std::vector<receivertest::TargetPartition>{{kFirstSector, kTargetBytes / kSector, "7"}});
    const std::string line = FormatNtfsTarget(*target_, 1, 'E');
    PrepareReceiverAndDriver("ipv6=False\n" + line + "\nRECONF_RESTORE_INFOR_NOTICE=no\nSNAP_COMPLETE_NOTICE=yes\n");
    UseVolumes({{volume_.guidPath, 'E'}});
  }

  // The target partition holds every file as the source has it, and
  // ntfsresize finds its file system consistent.
  void ExpectTargetHoldsTheFiles() {
    const std::string ntfs = target_->Cut(1, targetMachine_->dir().File("cut-ntfs.img"));
    for (const auto& [file, bytes] : files_) {
      const auto copied = clonetest::RunCommand({"ntfscat", ntfs, file});
      EXPECT_EQ(copied.exitCode, 0) << file << ": " << copied.output.substr(0, 200);
      EXPECT_TRUE(copied.output == bytes) << file << " differs";
    }
    const auto resize = clonetest::RunCommand({"ntfsresize", "-i", "-f", ntfs});
    EXPECT_EQ(resize.exitCode, 0) << resize.output;
  }

  std::string SourceVolume() const { return clonetest::ReadVolumeThroughLayer(volume_.guidPath, 0, volume_.sizeBytes); }

  clonetest::DynamicDiskSet set_;
  clonetest::DynamicSetVolume volume_;
  std::map<std::string, std::string> files_;  // path on the volume -> contents
  std::unique_ptr<receivertest::TargetDisk> target_;
};

// Each kind, through the source-side driver with a snapshot.
class DynamicKindMigrationTest : public DynamicMigrationTest {};

TEST_P(DynamicKindMigrationTest, ArrivesWholeOnABasicPartition) {
  auto receiver = StartReceiver(false);
  const auto [code, output] = RunDriverOver({volume_.guidPath + "=E"}, Pass{"Plain", false, true}, {"--snapshot"});
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("migrate pass: completed, 100%"), std::string::npos) << output;
  ExpectReceiverDone(*receiver);
  ExpectTargetHoldsTheFiles();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DynamicKindMigrationTest, ::testing::ValuesIn(clonetest::DynamicKinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// Striped and RAID-5: passes of the engine run in this process, uncompressed
// so that the proxy's byte counts follow the clusters.
class DynamicPassTest : public DynamicMigrationTest {
 protected:
  void SetUp() override {
    DynamicMigrationTest::SetUp();
    ShortenEngineTimings();
    compress_ = false;
    // Three files written through the letter behind the volume's data, each
    // apart from the next (the files between them are deleted again): each
    // is a run of its own, so a data message of its own, at the end of the
    // pass.
    const std::string letter = std::string(1, kSourceLetter) + ":\\";
    for (int i = 0; i < 5; ++i) {
      const std::string name = "run" + std::to_string(i) + ".bin";
      const std::string bytes(kRunFileBytes, static_cast<char>('0' + i));
      ASSERT_TRUE(platform::WriteDriveFile(letter + name, bytes, false)) << name << ": " << GetLastError();
      if (i % 2 == 0) files_["/" + name] = bytes;
    }
    for (int i : {1, 3}) ASSERT_TRUE(DeleteFileA((letter + "run" + std::to_string(i) + ".bin").c_str())) << GetLastError();
  }
};

TEST_P(DynamicPassTest, ACutPassIsCompletedByARerunFromTheReportedPosition) {
  // The pass carries the used clusters (as the volume's own bitmap counts
  // them) and a few message heads. The stream is held inside the second of
  // the three run files; the receiver writes and reports what reached it,
  // and is then killed.
  const std::string image = sourceMachine_->dir().File("source-volume.img");
  clonetest::WriteFileBytes(image, SourceVolume());
  const std::string bitmap = clonetest::RunChecked({"ntfscat", image, "$Bitmap"});
  uint64_t used = 0;
  for (const char byte : bitmap) used += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(byte)));
  const uint64_t usedBytes = used * ClusterBytes(clonetest::ReadFileBytes(image));
  {
    auto receiver = StartReceiver(false);
    auto proxy = std::make_unique<clonetest::CuttingProxy>(clonetest::CuttingProxyOptions{
        .upstreamPort = CLONE_PORT, .cutAfterBytes = {}, .holdAfterBytes = usedBytes - 3 * kRunFileBytes / 2});
    const int port = proxy->port();
    std::thread pass([&] { EXPECT_FALSE(RunPass(port, false)); });
    EXPECT_TRUE(proxy->WaitHeld(kHoldWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    receiver->Kill();
    proxy.reset();
    pass.join();
  }
  auto receiver = StartReceiver(false);
  clonetest::CuttingProxy proxy({.upstreamPort = CLONE_PORT, .cutAfterBytes = {}, .holdAfterBytes = 0});
  EXPECT_TRUE(RunPass(proxy.port(), true));
  ExpectReceiverDone(*receiver);
  ExpectTargetHoldsTheFiles();
  // The rerun began at the position the receiver reported, behind the first
  // run file: it sent the last two, not what came before.
  EXPECT_GT(proxy.ClientBytes(), 2 * kRunFileBytes);
  EXPECT_LT(proxy.ClientBytes(), 3 * kRunFileBytes);
}

TEST_P(DynamicPassTest, ASyncPassAfterFileWritesOnTheLetterSendsTheChangedClusters) {
  sourceMachine_->AddSystemDriver("RuRazoDuv.sys");
  {
    auto receiver = StartReceiver(false);
    ASSERT_TRUE(RunPass(CLONE_PORT, false, true));
    ExpectReceiverDone(*receiver);
  }
  const std::string before = SourceVolume();
  // A program of the source machine writes through the letter: a new file,
  // and a piece over an existing one that crosses stripe units.
  const std::string written(200 * 1024 + 321, 'w');
  const std::string piece(3 * clonetest::kDynamicStripeBytes / 2, 'p');
  const std::string letter = std::string(1, kSourceLetter) + ":\\";
  ASSERT_TRUE(platform::WriteDriveFile(letter + "written.bin", written, false)) << GetLastError();
  ASSERT_TRUE(platform::WriteDriveFileAt(letter + "big.bin", {{100000, piece}})) << GetLastError();
  files_["/written.bin"] = written;
  files_["/big.bin"].replace(100000, piece.size(), piece);
  const std::string after = SourceVolume();
  const uint32_t cluster = ClusterBytes(after);
  const std::set<uint64_t> changed = ChangedClusters(before, after, cluster);
  ASSERT_GE(changed.size(), (written.size() + piece.size()) / cluster);

  auto receiver = StartReceiver(false);
  ASSERT_TRUE(RunSyncPass(CLONE_PORT));
  ExpectReceiverDone(*receiver);
  // Exactly the changed clusters: the pass listed and sent as many clusters
  // as changed, and the target holds every file as the source does now (so
  // every changed cluster arrived).
  EXPECT_EQ(passUnits_, changed.size());
  EXPECT_EQ(sentUnits_, changed.size());
  ExpectTargetHoldsTheFiles();
}

INSTANTIATE_TEST_SUITE_P(StripedAndRaid5, DynamicPassTest,
                         ::testing::Values(DynamicKindCase{"Striped", DynamicKind::Striped},
                                           DynamicKindCase{"Raid5", DynamicKind::Raid5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
