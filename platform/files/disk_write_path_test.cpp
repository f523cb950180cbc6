// Every writer of a disk goes one way: files on drive letters, the
// file-system maker, partition tables and the layout deletion all leave a
// write-journal record for every byte they change, and a record that cannot
// be stored stops the write before any byte changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "code_page.h"
#include "command.h"
#include "disk_device.h"
#include "disk_table.h"
#include "drive_files.h"
#include "drive_volumes.h"
#include "file_api.h"
#include "file_system_maker.h"
#include "ioctl.h"
#include "machine_fixture.h"
#include "rurazoduv.h"
#include "service_control.h"
#include "temp_dir.h"
#include "volume_list.h"
#include "vss_test_seam.h"
#include "write_journal.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSector = 512;

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 16);
  }
  return bytes;
}

// Every record the journal holds now, in order.
std::vector<platform::JournalRecord> TakeAll() {
  std::vector<platform::JournalRecord> all, batch;
  while (platform::JournalTake(1000, &batch) && !batch.empty()) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

// The byte ranges the records of one disk cover, merged and in order.
using Ranges = std::map<uint64_t, uint64_t>;  // start -> end (exclusive)

Ranges CoveredRanges(const std::vector<platform::JournalRecord>& records, unsigned disk) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& r : records)
    if (r.disk == disk && r.length != 0) spans.emplace_back(r.offset, r.offset + r.length);
  std::sort(spans.begin(), spans.end());
  Ranges merged;
  for (const auto& [start, end] : spans) {
    if (!merged.empty() && start <= std::prev(merged.end())->second) {
      auto& last = std::prev(merged.end())->second;
      last = std::max(last, end);
    } else {
      merged.emplace(start, end);
    }
  }
  return merged;
}

bool Covered(const Ranges& ranges, uint64_t offset) {
  auto it = ranges.upper_bound(offset);
  return it != ranges.begin() && offset < std::prev(it)->second;
}

const platform::VolumeRef& VolumeAt(const std::vector<platform::VolumeRef>& volumes, unsigned disk, uint32_t number) {
  for (const auto& v : volumes)
    if (v.diskNumber == disk && v.partition.number == number) return v;
  throw std::runtime_error("no such volume");
}

// A snapshot of one volume, held until destroyed.
class Snapshot {
 public:
  explicit Snapshot(const std::string& volume) {
    if (CreateVssBackupComponentsInternal(&backup_) != S_OK) return;
    VSS_ID set{}, id{};
    IVssAsync* async = nullptr;
    std::wstring name = platform::Widen(volume);
    bool ok = backup_->InitializeForBackup() == S_OK && backup_->StartSnapshotSet(&set) == S_OK &&
              backup_->AddToSnapshotSet(name.data(), VSS_ID{}, &id) == S_OK && backup_->DoSnapshotSet(&async) == S_OK;
    HRESULT result = E_FAIL;
    if (async) {
      ok = ok && async->Wait() == S_OK && async->QueryStatus(&result, nullptr) == S_OK && result == VSS_S_ASYNC_FINISHED;
      async->Release();
    }
    VSS_SNAPSHOT_PROP prop{};
    if (ok && backup_->GetSnapshotProperties(id, &prop) == S_OK) {
      file_ = platform::ShadowCopyFilePath(platform::Narrow(prop.m_pwszSnapshotDeviceObject));
      VssFreeSnapshotPropertiesInternal(&prop);
    }
  }
  ~Snapshot() {
    if (backup_) backup_->Release();  // the snapshot goes with it
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // The copy, for outside checkers; empty when the snapshot failed.
  const std::string& file() const { return file_; }

 private:
  IVssBackupComponents* backup_ = nullptr;
  std::string file_;
};

// Disk 0: E: NTFS (8 MiB) and F: FAT32 (36 MiB), each holding a file; disk
// 1: blank, 8 MiB. The write monitor's journal records.
class DiskWritePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lettered_ = clonetest::AddLetteredDisk(machine_, 0, 'E', 'F');
    blank_ = machine_.AddBlankDisk(1, 8 * kMiB);
    ASSERT_TRUE(platform::WriteDriveFile("E:\\old.bin", Pattern(100000, 1), false));
    ASSERT_TRUE(platform::WriteDriveFile("F:\\old.bin", Pattern(100000, 2), false));
    journalFolder_ = platform::DriverStateFolder(kRuRazoDuvName);
    ASSERT_FALSE(journalFolder_.empty());
    ASSERT_TRUE(platform::JournalClear());
    ASSERT_TRUE(platform::JournalSetRecording(true));
  }
  void TearDown() override { platform::JournalSetRecording(false); }

  // The disks' images as they are now.
  std::vector<std::string> Images() const {
    return {clonetest::ReadFileBytes(lettered_.image), clonetest::ReadFileBytes(blank_)};
  }
  // A record names every byte that differs between the two states.
  void ExpectEveryChangeRecorded(const std::vector<std::string>& before, const std::vector<std::string>& after,
                                 const std::vector<platform::JournalRecord>& records) {
    size_t changed = 0;
    for (unsigned disk = 0; disk < before.size(); ++disk) {
      const std::string& a = before[disk];
      const std::string& b = after[disk];
      ASSERT_EQ(a.size(), b.size());
      const Ranges ranges = CoveredRanges(records, disk);
      size_t missed = 0;
      for (uint64_t at = 0; at < a.size(); at += kSector) {
        if (a.compare(at, kSector, b, at, kSector) == 0) continue;
        ++changed;
        for (uint64_t byte = at; byte < at + kSector && byte < a.size(); ++byte)
          if (a[byte] != b[byte] && !Covered(ranges, byte) && missed++ < 5)
            ADD_FAILURE() << "disk " << disk << " byte " << byte << " changed unrecorded";
      }
    }
    EXPECT_GT(changed, 0u) << "the writer changed nothing";
  }

  clonetest::MachineFixture machine_;
  clonetest::LetteredDisk lettered_;
  std::string blank_;
  std::string journalFolder_;
};

TEST_F(DiskWritePathTest, EveryWriterRecordsEveryByteItChanges) {
  const auto volumes = platform::ListVolumes();
  const platform::VolumeRef ntfs = VolumeAt(volumes, 0, 1);
  const platform::VolumeRef fat = VolumeAt(volumes, 0, 2);
  struct Case {
    const char* name;
    std::function<bool()> write;
  } cases[] = {
      {"a file written to an NTFS letter", [] { return platform::WriteDriveFile("E:\\new.bin", Pattern(256 * 1024, 3), false); }},
      {"a folder made and a file renamed on an NTFS letter",
       [] { return CreateDirectoryA("E:\\dir", nullptr) && MoveFileA("E:\\old.bin", "E:\\dir\\moved.bin"); }},
      {"a file replaced on an NTFS letter", [] { return platform::WriteDriveFile("E:\\old.bin", Pattern(5000, 4), true); }},
      {"a quick FAT32 format",
       [&] {
         std::string message;
         platform::FormatRequest request;
         request.kind = platform::FileSystemKind::kFat32;
         request.clusterBytes = 512;
         if (!platform::MakeFileSystem(fat, request, &message)) return false;
         // Over the old volume, nothing of it is left that the new one would read.
         const std::string cut = machine_.dir().File("fat.cut");
         clonetest::CutLetteredVolume(lettered_, lettered_.fat, cut);
         return clonetest::RunCommand({"fsck.fat", "-n", cut}).exitCode == 0 &&
                clonetest::RunCommand({"mdir", "-i", cut, "-b", "::/"}).output.empty();
       }},
      {"a full NTFS format",
       [&] {
         std::string message;
         platform::FormatRequest request;
         request.quick = false;
         return platform::MakeFileSystem(ntfs, request, &message);
       }},
      {"a new partition on a blank disk",
       [] {
         uint64_t start = 0;
         return platform::AddPartition(1, platform::NewPartition{}, &start) == platform::TableResult::kOk;
       }},
      {"a deleted drive layout",
       [] {
         HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         DWORD returned = 0;
         const bool ok = disk != INVALID_HANDLE_VALUE &&
                         DeviceIoControl(disk, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned, nullptr);
         if (disk != INVALID_HANDLE_VALUE) CloseHandle(disk);
         return ok;
       }},
      {"a new GPT label", [] { return platform::WriteNewLabel(1, PARTITION_STYLE_GPT) == platform::TableResult::kOk; }},
  };
  // The cases run in this order on the same disks: the partition gives the
  // blank disk a table to delete, the deletion leaves room for a label.
  // Each case's "after" is the next one's "before".
  TakeAll();
  auto before = Images();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write()) << GetLastError();
    const auto records = TakeAll();
    auto after = Images();
    ExpectEveryChangeRecorded(before, after, records);
    before = std::move(after);
  }
}

TEST_F(DiskWritePathTest, AWriteWhoseRecordCannotBeStoredChangesNothing) {
  // The journal's file cannot be appended to: a folder stands in its place.
  std::filesystem::create_directory(journalFolder_ + "/" + platform::kRuRazoDuvJournalFile);
  const std::string ntfsPath = VolumeAt(platform::ListVolumes(), 0, 1).GuidPath();
  struct Case {
    const char* name;
    std::function<bool()> write;
  } cases[] = {
      {"a volume handle", [&] { return clonetest::WriteVolumeBytes(ntfsPath, 4 * kMiB, Pattern(4096, 5)); }},
      {"a file on an NTFS letter", [] { return platform::WriteDriveFile("E:\\new.bin", Pattern(64 * 1024, 6), false); }},
      {"a folder on an NTFS letter", [] { return CreateDirectoryA("E:\\dir", nullptr) != FALSE; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Images();
    EXPECT_FALSE(c.write());
    EXPECT_TRUE(Images() == before) << "the disk changed";
  }
  platform::JournalSetRecording(false);
  std::string data;
  EXPECT_TRUE(platform::ReadDriveFile("E:\\old.bin", &data));
  EXPECT_EQ(data, Pattern(100000, 1));
}

TEST_F(DiskWritePathTest, SnapshotsFallBetweenTheFileOperationsOfAnotherProcess) {
  platform::JournalSetRecording(false);
  constexpr int kFiles = 40;
  constexpr size_t kMaxSnapshots = 60;
  constexpr uint32_t kChildBoundMs = 120000;
  auto contents = [](int k) { return Pattern(60000 + 1000 * k, 10 + k); };
  auto name = [](int k) { return "f" + std::to_string(k) + ".bin"; };
  const std::string ntfsPath = VolumeAt(platform::ListVolumes(), 0, 1).GuidPath();
  std::vector<std::unique_ptr<Snapshot>> snapshots;
  {
    clonetest::RunningChild writer([&] {
      for (int k = 0; k < kFiles; ++k)
        if (!platform::WriteDriveFile("E:\\" + name(k), contents(k), false)) return false;
      return true;
    });
    while (!writer.Ended() && snapshots.size() < kMaxSnapshots) {
      snapshots.push_back(std::make_unique<Snapshot>(ntfsPath));
      ASSERT_FALSE(snapshots.back()->file().empty());
    }
    ASSERT_EQ(writer.Wait(kChildBoundMs), 0);
  }
  ASSERT_GE(snapshots.size(), 3u) << "too few snapshots fell among the writes";
  // Each snapshot is a clean volume holding the first n files whole and none
  // of the others: the state between two file operations.
  for (size_t i = 0; i < snapshots.size(); ++i) {
    SCOPED_TRACE("snapshot " + std::to_string(i));
    const std::string& image = snapshots[i]->file();
    EXPECT_EQ(clonetest::RunCommand({"ntfsfix", "-n", image}).exitCode, 0);
    int present = 0;
    while (present < kFiles) {
      const auto cat = clonetest::RunCommand({"ntfscat", image, "/" + name(present)});
      if (cat.exitCode != 0) break;
      EXPECT_TRUE(cat.output == contents(present)) << name(present) << " differs";
      ++present;
    }
    const auto listing = clonetest::RunCommand({"ntfsls", image});
    EXPECT_EQ(listing.output.find(name(present) + "\n"), std::string::npos) << "a part of " << name(present);
    for (int k = present + 1; k < kFiles; ++k)
      EXPECT_EQ(listing.output.find(name(k) + "\n"), std::string::npos) << name(k) << " without " << name(present);
  }
}

}  // namespace
