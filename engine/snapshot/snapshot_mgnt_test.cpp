/*
 * Tests CSnapshotMgnt on a fixture machine whose one GPT disk image holds two NTFS volumes, each
 * with a 64 KiB file of a single letter ('A' on the first volume, 'B' on the second). Reading that
 * file back with ntfscat, once through a snapshot path and once from the live bytes, tells a
 * point-in-time view apart from the current volume. Faults are injected into single VSS steps
 * through the test seam. Counting live shadow copies checks that failures and deletions leave none
 * behind. TearDown clears the seam so no fault carries over into the next test.
 */
#include "snapshot_mgnt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "code_page.h"
#include "command.h"
#include "disk_device.h"
#include "disk_images.h"
#include "disk_write_lock.h"
#include "file_api.h"
#include "vss_test_seam.h"
#include "machine_fixture.h"
#include "ntfs_volume.h"
#include "temp_dir.h"
#include "thread_wait.h"
#include "volume_list.h"

namespace {

using platform::VssStep;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kVolumeBytes = 16 * kMiB;
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr char kFilePattern = 'A';
constexpr size_t kFileBytes = 64 * 1024;

// A GPT disk with two NTFS partitions; the first holds /data.bin, 64 KiB of
// 'A' (its clusters lie wholly outside the MFT).
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_.File("disk.img");
    // The image is 36 MiB and holds two partitions of 32768 sectors (16 MiB) each. The first
    // starts at sector 2048 (1 MiB) and the second right after it at sector 34816, which leaves 3
    // MiB after the second partition.
    clonetest::MakePartitionedDisk(disk_, 2 * kVolumeBytes + 4 * kMiB, clonetest::PartitionTable::Gpt,
                                   {{2048, kVolumeBytes / 512, kBasicData}, {2048 + kVolumeBytes / 512, kVolumeBytes / 512, kBasicData}});
    for (int i = 0; i < 2; ++i) {
      const std::string volume = dir_.File("vol" + std::to_string(i) + ".img");
      clonetest::NtfsOptions options;
      options.sizeBytes = kVolumeBytes;
      options.label = "VOL" + std::to_string(i);
      clonetest::MakeNtfsImage(volume, options);
      // The fill byte is kFilePattern + i, so volume 0 holds 'A' and volume 1 holds 'B'; Cat and
      // FileOffset rely on this.
      clonetest::NtfsAddFile(volume, "/data.bin", std::string(kFileBytes, static_cast<char>(kFilePattern + i)));
      // Each image is written at byte 1 MiB + i * 16 MiB, the same place its partition starts.
      clonetest::PlaceVolume(disk_, volume, 2048 * 512 + i * kVolumeBytes);
    }
    machine_.AddDisk(0, disk_);
    // The tests treat guidPaths_[i] as the volume of partition i.
    for (const auto& v : platform::ListVolumes()) guidPaths_.push_back(v.GuidPath());
    ASSERT_EQ(guidPaths_.size(), 2u);
  }
  void TearDown() override { platform::ClearVssFaults(); }

  // volnameBS gets the whole path including its trailing backslash, and volname gets the same path
  // without its last character. Both copies stop at kVolNameSize - 1 characters and rely on the
  // zeroed record for their terminator.
  static stCloneVolRecord Record(const std::string& pathBS, uint8_t fileSystem, char letter) {
    stCloneVolRecord r{};
    const std::wstring wide = platform::Widen(pathBS);
    wcsncpy(r.volnameBS, wide.c_str(), kVolNameSize - 1);
    wcsncpy(r.volname, wide.substr(0, wide.size() - 1).c_str(), kVolNameSize - 1);
    r.pathname = letter;
    r.fileSystem = fileSystem;
    return r;
  }
  std::vector<stCloneVolRecord> BothNtfs() const {
    return {Record(guidPaths_[0], FS_NTFS, 'C'), Record(guidPaths_[1], FS_NTFS, 'D')};
  }
  // A failed lookup comes back as an empty string, so the tests compare against "" to mean "no
  // snapshot".
  static std::string SnapshotPath(CSnapshotMgnt& mgnt, uint32_t index) {
    WCHAR out[CSnapshotMgnt::kSnapshotPathLength] = {};
    if (!mgnt.GetSnapshotInfo(index, out)) return {};
    return platform::Narrow(out);
  }
  // ntfscat of /data.bin through a path other programs can open: its one
  // byte value, or "?" when it is not 64 KiB of one value.
  static std::string Cat(const std::string& file) {
    std::string out = clonetest::RunChecked({"ntfscat", "-f", file, "/data.bin"});
    // ntfscat warns first that it cannot tell whether a /proc path is mounted.
    for (const char* notice : {"Failed to determine", "Forced to continue."})
      if (out.rfind(notice, 0) == 0) out.erase(0, out.find('\n') + 1);
    // The size check comes first, so out[0] is never read from an empty output.
    if (out.size() != kFileBytes || out.find_first_not_of(out[0]) != std::string::npos) return "?";
    return std::string(1, out[0]);
  }
  // Byte offset of the file's data within the volume.
  uint64_t FileOffset(int volume) const {
    // Searches the whole disk image for the volume's 64 KiB pattern, starting at its partition
    // base; for volume 1 that base is 1 MiB + 16 MiB = 17825792. The result is the offset relative
    // to that base.
    const std::string bytes = clonetest::ReadFileBytes(disk_);
    const std::string needle(kFileBytes, static_cast<char>(kFilePattern + volume));
    const uint64_t base = 2048 * 512 + volume * kVolumeBytes;
    const size_t at = bytes.find(needle, base);
    EXPECT_NE(at, std::string::npos);
    return at - base;
  }

  clonetest::TempDir dir_;
  clonetest::MachineFixture machine_;
  std::string disk_;
  std::vector<std::string> guidPaths_;
};

TEST_F(SnapshotTest, SnapshotKeepsThePointInTime) {
  const auto records = BothNtfs();
  CSnapshotMgnt mgnt;
  ASSERT_TRUE(mgnt.InitializeSnapshotMgnt(records.data(), 2));
  ASSERT_TRUE(mgnt.CreateSnapshotAndStorageArea());
  const std::string snap = SnapshotPath(mgnt, 0);
  ASSERT_EQ(snap.rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u) << snap;

  // Overwrite the file through the layer after the set was taken.
  ASSERT_TRUE(clonetest::WriteVolumeBytes(guidPaths_[0], FileOffset(0), std::string(kFileBytes, 'Z')));
  const std::string live = dir_.File("live.img");
  // Copies the live partition out to an image that ntfscat can read, so the live volume must show
  // 'Z' while the snapshot still shows 'A'.
  clonetest::CutVolume(disk_, 2048 * 512, kVolumeBytes, live);
  EXPECT_EQ(Cat(live), "Z");
  EXPECT_EQ(Cat(platform::ShadowCopyFilePath(snap)), "A");

  // The NTFS reader opens the snapshot path like a volume.
  CNTFSVolume volume;
  const std::wstring wide = platform::Widen(snap);
  ASSERT_TRUE(volume.OpenAndReadVolumeInfo(wide.c_str(), 'C'));
  CSList<tagValid_Cluster> runs;
  uint32_t total = 0;
  EXPECT_EQ(volume.GetValidBlocks(&runs, &total), 2);
  EXPECT_GT(total, 0u);
  volume.CloseVolume();

  // The view is read-only.
  EXPECT_EQ(CreateFileA(snap.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Both NTFS volumes are in the set, so there are two shadow copies until the delete.
  EXPECT_EQ(platform::LiveShadowCopyCount(), 2);
  EXPECT_TRUE(mgnt.DeleteSnapshotAndStorageArea());
  EXPECT_EQ(platform::LiveShadowCopyCount(), 0);
  // Once the set is deleted, its device path no longer opens.
  EXPECT_EQ(CreateFileA(snap.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  // Deleting again finds no set.
  EXPECT_FALSE(mgnt.DeleteSnapshotAndStorageArea());
}

// Uses a new manager for each faulted step. Each must fail the create, leave no shadow copy and no
// lookup, and leave no set for a later delete.
TEST_F(SnapshotTest, EachFailingStepFailsTheSetAndLeavesNothing) {
  const HRESULT kFault = static_cast<HRESULT>(0x80042302);  // an unexpected-error result
  const VssStep steps[] = {VssStep::Create,           VssStep::InitializeForBackup,
                           VssStep::SetContext,       VssStep::GatherWriterMetadata,
                           VssStep::GatherWriterMetadataAsync, VssStep::StartSnapshotSet,
                           VssStep::AddToSnapshotSet, VssStep::SetBackupState,
                           VssStep::PrepareForBackup, VssStep::PrepareForBackupAsync,
                           VssStep::DoSnapshotSet,    VssStep::DoSnapshotSetAsync};
  const auto records = BothNtfs();
  for (VssStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    platform::ClearVssFaults();
    platform::SetVssFault(step, kFault);
    CSnapshotMgnt mgnt;
    ASSERT_TRUE(mgnt.InitializeSnapshotMgnt(records.data(), 2));
    EXPECT_FALSE(mgnt.CreateSnapshotAndStorageArea());
    EXPECT_EQ(platform::LiveShadowCopyCount(), 0);
    EXPECT_EQ(SnapshotPath(mgnt, 0), "");
    EXPECT_FALSE(mgnt.DeleteSnapshotAndStorageArea());  // no backup components are left
  }
}

TEST_F(SnapshotTest, LookupAndInitialisationFailures) {
  const auto records = BothNtfs();
  {
    // While GetSnapshotProperties fails, the lookup fails even though the set exists. After the
    // fault is cleared the same lookup succeeds, so the path is fetched at lookup time.
    platform::SetVssFault(VssStep::GetSnapshotProperties, E_FAIL);
    CSnapshotMgnt mgnt;
    ASSERT_TRUE(mgnt.InitializeSnapshotMgnt(records.data(), 2));
    ASSERT_TRUE(mgnt.CreateSnapshotAndStorageArea());
    EXPECT_EQ(SnapshotPath(mgnt, 0), "");
    platform::ClearVssFaults();
    EXPECT_NE(SnapshotPath(mgnt, 0), "");
    EXPECT_EQ(SnapshotPath(mgnt, 2), "");  // beyond the records
  }
  // The manager left scope with its set still held, and its destructor deleted the shadow copies.
  EXPECT_EQ(platform::LiveShadowCopyCount(), 0);  // the destructor released the set
  CSnapshotMgnt mgnt;
  // 27 is one more than kMaxVolumes.
  EXPECT_FALSE(mgnt.InitializeSnapshotMgnt(records.data(), 27));
  EXPECT_FALSE(mgnt.InitializeSnapshotMgnt(nullptr, 1));
  platform::SetVssFault(VssStep::CoInitialize, E_FAIL);
  EXPECT_FALSE(mgnt.InitializeSnapshotMgnt(records.data(), 2));
}

// With only FAT32 volumes the set has no snapshots. Index 0 has none to look up, yet the delete
// still succeeds, so an empty set counts as held.
TEST_F(SnapshotTest, AllFat32PassTakesAnEmptySet) {
  const std::vector<stCloneVolRecord> records = {Record("\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\", FS_FAT32, 'E')};
  CSnapshotMgnt mgnt;
  ASSERT_TRUE(mgnt.InitializeSnapshotMgnt(records.data(), 1));
  EXPECT_TRUE(mgnt.CreateSnapshotAndStorageArea());
  EXPECT_EQ(platform::LiveShadowCopyCount(), 0);
  EXPECT_EQ(SnapshotPath(mgnt, 0), "");
  EXPECT_TRUE(mgnt.DeleteSnapshotAndStorageArea());
}

TEST_F(SnapshotTest, SnapshotsAreFoundByVolumeNotByIndex) {
  // Index 3 is NTFS behind FAT32 volumes; a rerun lists the volumes in
  // another order and still reads each volume's own snapshot.
  const std::string fat = "\\\\?\\Volume{00000000-0000-0000-0000-000000000002}\\";
  // Indexes 0 and 1 are FAT32 volumes that share a path. Index 2 is volume 1 ('B') and index 3 is
  // volume 0 ('A').
  std::vector<stCloneVolRecord> records = {Record(fat, FS_FAT32, 'E'), Record(fat, FS_FAT32, 'F'),
                                           Record(guidPaths_[1], FS_NTFS, 'D'),
                                           Record(guidPaths_[0], FS_NTFS, 'C')};
  CSnapshotMgnt mgnt;
  ASSERT_TRUE(mgnt.InitializeSnapshotMgnt(records.data(), 4));
  ASSERT_TRUE(mgnt.CreateSnapshotAndStorageArea());
  auto origin = [&](uint32_t index) {
    const std::string path = SnapshotPath(mgnt, index);
    return path.empty() ? std::string() : Cat(platform::ShadowCopyFilePath(path));
  };
  EXPECT_EQ(origin(3), "A");
  EXPECT_EQ(origin(2), "B");
  std::swap(records[2], records[3]);
  records.pop_back();  // the volume of 'B' is no longer in the pass
  // After the swap and the pop, the records are the two FAT32 volumes and volume 0.
  // Re-initialising without a new create makes index 2 resolve to volume 0's snapshot by path,
  // which gives 'A'.
  ASSERT_TRUE(mgnt.InitializeSnapshotMgnt(records.data(), 3));
  EXPECT_EQ(origin(2), "A");
  // A new set replaces the held one.
  ASSERT_TRUE(mgnt.CreateSnapshotAndStorageArea());
  // The new set holds only volume 0, its one NTFS volume. A count of 1 shows that the two earlier
  // shadow copies were deleted.
  EXPECT_EQ(platform::LiveShadowCopyCount(), 1);
}

TEST_F(SnapshotTest, ConcurrentWriterHoldsOffTheSnapshot) {
  // A writer in the middle of a write holds the disk's write lock; the
  // snapshot waits for it and so holds all of that write.
  const uint64_t fileOnDisk = 2048 * 512 + FileOffset(0);
  // The test holds disk 0's write lock in shared mode, as a writer in the middle of a write would.
  auto writeLock = std::make_unique<platform::DiskWriteLock>(0, platform::DiskWriteLock::Mode::Shared);
  ASSERT_TRUE(writeLock->held());
  const auto records = BothNtfs();
  CSnapshotMgnt mgnt;
  ASSERT_TRUE(mgnt.InitializeSnapshotMgnt(records.data(), 2));
  std::atomic<pid_t> tid{0};
  std::atomic<bool> finished{false};
  bool taken = false;
  std::thread snapshot([&] {
    // Publishes the kernel thread id so that WaitUntilSleeping can watch this thread block.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    taken = mgnt.CreateSnapshotAndStorageArea();
    finished = true;
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(clonetest::WaitUntilSleeping(tid.load(), finished)) << "the snapshot did not wait for the writer";
  // The rest of the write lands while the snapshot waits.
  const int fd = open(disk_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string bytes(kFileBytes, 'Q');
  // Writes 'Q' over the file directly in the image file while the snapshot is still blocked.
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(fileOnDisk)), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // Releasing the lock lets the waiting create go on.
  writeLock.reset();
  snapshot.join();
  ASSERT_TRUE(taken);
  // 'Q' in the snapshot shows that the set was taken only after the whole write had landed.
  EXPECT_EQ(Cat(platform::ShadowCopyFilePath(SnapshotPath(mgnt, 0))), "Q");
}

}  // namespace
