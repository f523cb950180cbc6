/*
 * Runs CNTFSCloneDst end to end (read the configuration, bind, hide, restore) on a fixture machine
 * with a system disk 0 and a target disk 1. The tests check that the configured letters land on
 * the right target volumes and that the system's C: and G: stay put. They also check that the
 * target partition table and file systems survive, that a slow volume is waited for only within
 * the rescan bound, and that conflicts produce status 2016 and 2017.
 */
#include <gtest/gtest.h>

#include "clone_dst.h"
#include "command.h"
#include "file_api.h"
#include "ioctl.h"
#include "target_fixture.h"
#include "volume_list.h"
#include "volume_naming.h"

namespace {

using clonetest::RunCommand;
using receivertest::kMiB;
using receivertest::kSector;
using receivertest::TargetDisk;

// Returns an empty string when the root is not a volume mount point.
std::string VolumeAt(const std::string& root) {
  char name[64] = {};
  return GetVolumeNameForVolumeMountPointA(root.c_str(), name, sizeof name) ? name : "";
}

// Disk 0 holds the running system's C: and a volume lettered G; disk 1 the
// targets: an NTFS copy (E), a FAT32 copy (F) and a partition without a file
// system (H, which never returns as a volume).
struct Restore {
  clonetest::MachineFixture machine;
  std::unique_ptr<TargetDisk> system;
  std::unique_ptr<TargetDisk> target;
  std::string conf = machine.dir().File("conf.ini");

  // Partitions are given as start, length and MBR type, in units of 2048 sectors. Both system
  // partitions receive the same NTFS image.
  Restore() {
    system = std::make_unique<TargetDisk>(machine, 0, 40 * kMiB,
                                          std::vector<receivertest::TargetPartition>{{2048, 16 * 2048, "7"},
                                                                                     {18 * 2048, 16 * 2048, "7"}});
    target = std::make_unique<TargetDisk>(machine, 1, 120 * kMiB,
                                          std::vector<receivertest::TargetPartition>{{2048, 40 * 2048, "7"},
                                                                                     {42 * 2048, 70 * 2048, "c"},
                                                                                     {112 * 2048, 4 * 2048, "7"}});
    const std::string ntfs = machine.dir().File("ntfs.img");
    const std::string fat = machine.dir().File("fat.img");
    const std::string sys = machine.dir().File("sys.img");
    clonetest::MakeNtfsImage(ntfs, {.sizeBytes = 24 * kMiB, .hiddenSectors = 63});
    clonetest::MakeFat32Image(fat, {.sizeBytes = 64 * kMiB, .sectorsPerCluster = 1, .hiddenSectors = 63});
    clonetest::MakeNtfsImage(sys, {.sizeBytes = 16 * kMiB, .hiddenSectors = 2048});
    target->Place(1, ntfs);
    target->Place(2, fat);
    system->Place(1, sys);
    system->Place(2, sys);
    // C: and G: are pinned to the disk 0 volumes so the tests can check that the restore never
    // moves them.
    EXPECT_TRUE(SetVolumeMountPointA("C:\\", VolumeOnDisk(0, 1).c_str()));
    EXPECT_TRUE(SetVolumeMountPointA("G:\\", VolumeOnDisk(0, 2).c_str()));
  }

  // The GUID path of partition `number` of disk `disk`.
  std::string VolumeOnDisk(unsigned disk, unsigned number) {
    // A volume matches on both its disk number and its partition number; an empty string means no
    // such volume exists.
    for (const std::string& guid : clonetest::ListVolumes()) {
      const std::string device = guid.substr(0, guid.size() - 1);
      HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;
      STORAGE_DEVICE_NUMBER n{};
      DWORD returned = 0;
      const bool ok =
          DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned, nullptr);
      CloseHandle(h);
      if (ok && n.DeviceNumber == disk && n.PartitionNumber == number) return guid;
    }
    return "";
  }

  // Setup failures return -1, -2 or -3 depending on the stage; otherwise the result is the restore
  // status. A zero pause keeps the rescan loop from sleeping.
  int Run(const std::string& lines, std::initializer_list<char> bound, uint32_t maxRescans = 2) {
    clonetest::WriteFileBytes(conf, lines);
    CNTFSCloneDst job(conf);
    job.Timings().rescanPauseMs = 0;
    job.Timings().maxRescans = maxRescans;
    if (!job.GetVolumeInfoFromConf()) return -1;
    for (char letter : bound)
      if (!job.BindVolume(letter)) return -2;
    if (job.HideVolumeStatus() != 0) return -3;
    return job.RestoreVolumeStatus();
  }
};

TEST(VolumeRestoreTest, GivesTheConfiguredLettersAndLeavesOtherDisksAlone) {
  Restore r;
  const std::string e = r.target->Line('E', 1, 40 * 2048 - 1, 1);
  const std::string f = r.target->Line('F', 2, 70 * 2048, 2);
  // The partition table is dumped before and after the run to show that the restore leaves it
  // unchanged.
  const std::string before = RunCommand({"sfdisk", "-d", r.target->path()}).output;
  const std::string systemC = VolumeAt("C:\\");
  ASSERT_FALSE(systemC.empty());
  ASSERT_EQ(r.Run(e + "\n" + f + "\n", {'E', 'F'}), 0);
  EXPECT_EQ(RunCommand({"sfdisk", "-d", r.target->path()}).output, before);
  EXPECT_EQ(VolumeAt("E:\\"), r.VolumeOnDisk(1, 1));
  EXPECT_EQ(VolumeAt("F:\\"), r.VolumeOnDisk(1, 2));
  EXPECT_EQ(VolumeAt("C:\\"), systemC);
  EXPECT_EQ(VolumeAt("G:\\"), r.VolumeOnDisk(0, 2));
  // The copies are cut out and checked, so the reconfiguration must leave valid file systems.
  EXPECT_EQ(RunCommand({"ntfsresize", "-i", "-f", r.target->Cut(1, r.machine.dir().File("e.img"))}).exitCode, 0);
  EXPECT_EQ(RunCommand({"fsck.fat", "-n", r.target->Cut(2, r.machine.dir().File("f.img"))}).exitCode, 0);
}

// The system gives the returning volumes the first free letters: the NTFS
// copy D:, the FAT32 copy E: and the partition without a file system F:, the
// letter configured for the FAT32 copy. The configured letters replace them.
TEST(VolumeRestoreTest, AutomountLettersAreReplacedAndAFat32LetterInUseIsMoved) {
  Restore r;
  r.machine.SetAutomountLetters(true);
  const std::string e = r.target->Line('E', 1, 40 * 2048 - 1, 1);
  const std::string f = r.target->Line('F', 2, 70 * 2048, 2);
  ASSERT_EQ(r.Run(e + "\n" + f + "\n", {'E', 'F'}), 0);
  EXPECT_EQ(VolumeAt("E:\\"), r.VolumeOnDisk(1, 1));
  EXPECT_EQ(VolumeAt("F:\\"), r.VolumeOnDisk(1, 2));
  // The automount letter D: must be gone once the configured letters replace it.
  EXPECT_EQ(VolumeAt("D:\\"), "");
  EXPECT_EQ(VolumeAt("C:\\"), r.VolumeOnDisk(0, 1));
  EXPECT_EQ(VolumeAt("G:\\"), r.VolumeOnDisk(0, 2));
  char names[256] = {};
  DWORD returned = 0;
  // F: was held by the partition without a file system, which is never polled. It was therefore
  // released through the letter-in-use path and now has no path names.
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(r.VolumeOnDisk(1, 3).c_str(), names, sizeof names, &returned));
  EXPECT_STREQ(names, "");
}

// The FAT32 copy returns one rescan after the others: the restore waits for
// it, within its bound of rescans.
TEST(VolumeRestoreTest, AVolumeReturningOnTheSecondRescanIsAwaited) {
  struct Case {
    uint32_t maxRescans;
    int status;
  };
  // With 2 rescans the late FAT32 copy is seen on the second pass; with 1 rescan the wait gives up
  // with 2017.
  for (const Case& c : {Case{2, 0}, Case{1, 2017}}) {
    Restore r;
    r.machine.SetAutomountLetters(true);
    r.machine.DelayReturn(1, 2, 1);
    const std::string e = r.target->Line('E', 1, 40 * 2048 - 1, 1);
    const std::string f = r.target->Line('F', 2, 70 * 2048, 2);
    ASSERT_EQ(r.Run(e + "\n" + f + "\n", {'E', 'F'}, c.maxRescans), c.status) << c.maxRescans;
    if (c.status != 0) continue;
    EXPECT_EQ(VolumeAt("E:\\"), r.VolumeOnDisk(1, 1));
    EXPECT_EQ(VolumeAt("F:\\"), r.VolumeOnDisk(1, 2));
  }
}

TEST(VolumeRestoreTest, LetterOfAnotherDiskIsReported) {
  Restore r;
  const std::string g = r.target->Line('G', 1, 40 * 2048 - 1, 1);
  // G: belongs to a volume on disk 0, so the restore stops with 2016 and G: stays on that volume.
  EXPECT_EQ(r.Run(g + "\n", {'G'}), 2016);
  EXPECT_EQ(VolumeAt("G:\\"), r.VolumeOnDisk(0, 2));
}

TEST(VolumeRestoreTest, TargetThatNeverReturnsEndsWith2017) {
  Restore r;
  const std::string e = r.target->Line('E', 1, 40 * 2048 - 1, 1);
  const std::string h = r.target->Line('H', 3, 4 * 2048 - 1, 1);
  // H is configured but not bound. Its partition has no file system, so it is never polled, and
  // every rescan ends with it missing.
  EXPECT_EQ(r.Run(e + "\n" + h + "\n", {'E'}), 2017);
}

}  // namespace
