/*
 * Tests the volume naming functions against a machine fixture whose disk 2 holds a FAT32 and an
 * NTFS partition with real file systems. SetUp builds that disk image and attaches it; each test
 * then lists the volumes through Volumes and checks their names, letters, mount points and DOS
 * device names. Changes made in a child process through InChild are expected to show up in the
 * parent, and the reverse, because the layer keeps them in shared state. Every InChild check
 * expects 0 when the lambda returned true.
 */
#include "volume_naming.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "disk_images.h"
#include "file_api.h"
#include "ioctl.h"
#include "machine_fixture.h"
#include "volume_list.h"

namespace {

using clonetest::InChild;
using clonetest::PartitionPlan;
using clonetest::PartitionTable;

// One MiB is 2048 sectors of 512 bytes, so the sector counts in SetUp read as MiB: 36 * 2048
// sectors is 36 MiB.
constexpr uint64_t kMiB = 1ull << 20;

// Walks a multi-string until it reaches the empty string that ends it, so a buffer whose first
// character is NUL yields no items.
std::vector<std::string> SplitList(const char* list) {
  std::vector<std::string> items;
  for (const char* p = list; *p; p += std::strlen(p) + 1) items.emplace_back(p);
  return items;
}

// A walk that ends with any error other than ERROR_NO_MORE_FILES fails the current test. The test
// still goes on, with whatever names were collected.
std::vector<std::string> Volumes() {
  bool failed = false;
  std::vector<std::string> names = clonetest::ListVolumes(&failed);
  EXPECT_FALSE(failed) << "the volume walk did not end with ERROR_NO_MORE_FILES";
  return names;
}

// A disk with a FAT32 and an NTFS partition holding real file systems.
class VolumeNamingTest : public ::testing::Test {
 protected:
  // The 40 MiB MBR disk holds partition 1 from sector 2048 (1 MiB) for 36 MiB and partition 2 from
  // sector 38 * 2048 (38 MiB). Each file-system image gets its partition's start as hiddenSectors
  // and is written at that sector times 512 bytes: 1 MiB for FAT32 and 38 MiB for NTFS. The disk
  // is attached as number 2, which is why the tests expect DeviceNumber 2, PhysicalDrive2 and
  // Harddisk2PartitionN.
  void SetUp() override {
    disk_ = machine_.dir().File("disk.img");
    clonetest::MakePartitionedDisk(disk_, 40 * kMiB, PartitionTable::Mbr,
                                   {PartitionPlan{2048, 36 * 2048, "c"}, PartitionPlan{38 * 2048, 0, "7"}});
    const std::string fat = machine_.dir().File("fat.img");
    const std::string ntfs = machine_.dir().File("ntfs.img");
    clonetest::MakeFat32Image(fat, {.sizeBytes = 36 * kMiB, .sectorsPerCluster = 1, .hiddenSectors = 2048, .label = "FATVOL"});
    clonetest::MakeNtfsImage(ntfs, {.sizeBytes = 2 * kMiB - 512, .hiddenSectors = 38 * 2048});
    clonetest::PlaceVolume(disk_, fat, 2048 * 512);
    clonetest::PlaceVolume(disk_, ntfs, 38 * 2048 * 512);
    machine_.AddDisk(2, disk_);
  }
  clonetest::MachineFixture machine_;
  std::string disk_;
};

// Indexes 0 and 1 are expected to be FAT32 and NTFS, so the test depends on the volumes being
// listed in partition order.
TEST_F(VolumeNamingTest, EnumeratesStableGuidPathsWithFileSystems) {
  const auto volumes = Volumes();
  ASSERT_EQ(volumes.size(), 2u);
  for (const auto& v : volumes) {
    EXPECT_EQ(v.rfind("\\\\?\\Volume{", 0), 0u) << v;
    EXPECT_EQ(v.back(), '\\');
  }
  // Another process sees the same names.
  EXPECT_EQ(InChild([&] { return Volumes() == volumes; }), 0);

  const char* expected[] = {"FAT32", "NTFS"};
  for (size_t i = 0; i < 2; ++i) {
    char label[32], fs[16];
    DWORD serial = 0, maxComponent = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationA(volumes[i].c_str(), label, sizeof label, &serial, &maxComponent, &flags, fs,
                                      sizeof fs));
    EXPECT_STREQ(fs, expected[i]);
    EXPECT_EQ(maxComponent, 255u);
    if (i == 0) {
      EXPECT_STREQ(label, "FATVOL");
    }
    // Four characters cannot hold "FAT32" or "NTFS" together with its NUL, so the call must fail
    // for both volumes.
    char small[4];
    EXPECT_FALSE(GetVolumeInformationA(volumes[i].c_str(), nullptr, 0, nullptr, nullptr, nullptr, small, sizeof small));
    EXPECT_EQ(GetDriveTypeA(volumes[i].c_str()), DRIVE_FIXED);
  }
  // With and without the trailing backslash the name opens the volume.
  for (const std::string& name : {volumes[1], volumes[1].substr(0, volumes[1].size() - 1)}) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned, nullptr));
    EXPECT_EQ(number.DeviceNumber, 2u);
    EXPECT_EQ(number.PartitionNumber, 2u);
    CloseHandle(h);
  }
  // Eight characters is shorter than the "\\?\Volume{" prefix alone, so even the first name cannot
  // fit.
  char tiny[8];
  EXPECT_EQ(FindFirstVolumeA(tiny, sizeof tiny), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(VolumeNamingTest, LetterGivenInOneProcessIsSeenInAnother) {
  const auto volumes = Volumes();
  ASSERT_EQ(volumes.size(), 2u);
  const std::string fat = volumes[0];
  // Only the child gives the letter; every check after this runs in the parent.
  EXPECT_EQ(InChild([&] { return SetVolumeMountPointA("E:\\", fat.c_str()) != FALSE; }), 0);

  char names[16];
  DWORD needed = 0;
  // A length of 2 is too small. The count needed is 5: 'E', ':', '\', the name's NUL and the NUL
  // that ends the list.
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameA(fat.c_str(), names, 2, &needed));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(needed, 5u);  // "E:\" NUL NUL
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(fat.c_str(), names, sizeof names, &needed));
  EXPECT_EQ(SplitList(names), std::vector<std::string>{"E:\\"});
  char guid[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("E:\\", guid, sizeof guid));
  EXPECT_EQ(guid, fat);
  EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_FIXED);
  EXPECT_NE(GetLogicalDrives() & (1u << ('E' - 'A')), 0u);
  char fs[16];
  ASSERT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "FAT32");

  // The letter names the volume's device, and "\\.\E:" opens it.
  char target[128];
  ASSERT_GT(QueryDosDeviceA("E:", target, sizeof target), 0u);
  EXPECT_EQ(std::string(target).rfind("\\Device\\HarddiskVolume", 0), 0u) << target;
  HANDLE h = CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PARTITION_INFORMATION_EX info{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof info, &returned, nullptr));
  EXPECT_EQ(info.StartingOffset.QuadPart, 2048 * 512);
  CloseHandle(h);
  // The same device path opens the same volume in both of its spellings.
  const std::string device = target;
  // substr(8) drops the eight characters of "\Device\", turning "\Device\HarddiskVolumeN" into
  // "\\?\HarddiskVolumeN".
  for (const std::string& name : {device, "\\\\?\\" + device.substr(8)}) {
    HANDLE d = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(d, INVALID_HANDLE_VALUE) << name;
    CloseHandle(d);
  }

  // A second volume cannot take the letter; deleting it in the child frees it.
  EXPECT_FALSE(SetVolumeMountPointA("E:\\", volumes[1].c_str()));
  EXPECT_EQ(InChild([] { return DeleteVolumeMountPointA("E:\\") != FALSE; }), 0);
  // Once the letter is deleted it has no root, so the drive type is DRIVE_NO_ROOT_DIR rather than
  // DRIVE_UNKNOWN.
  EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_FALSE(DeleteVolumeMountPointA("E:\\"));
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(fat.c_str(), names, sizeof names, &needed));
  EXPECT_TRUE(SplitList(names).empty());
}

TEST_F(VolumeNamingTest, FolderMountPoints) {
  // AddDrive returns the host folder behind C:, so folders created under it appear as C:\mnt\data
  // and C:\busy\x.
  const std::string folder = machine_.AddDrive('C');
  std::filesystem::create_directories(folder + "/mnt/data");
  std::filesystem::create_directories(folder + "/busy/x");
  const auto volumes = Volumes();
  ASSERT_EQ(volumes.size(), 2u);
  // C:\busy holds the folder x, so it cannot take a mount.
  EXPECT_FALSE(SetVolumeMountPointA("C:\\busy\\", volumes[1].c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(SetVolumeMountPointA("C:\\mnt\\data", volumes[1].c_str()));  // no trailing backslash
  ASSERT_TRUE(SetVolumeMountPointA("C:\\mnt\\data\\", volumes[1].c_str()));
  char guid[64];
  // The mount point is matched without regard to case.
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("c:\\MNT\\data\\", guid, sizeof guid));
  EXPECT_EQ(guid, volumes[1]);
  char root[64];
  ASSERT_TRUE(GetVolumePathNameA("C:\\mnt\\data\\x\\y.txt", root, sizeof root));
  EXPECT_STREQ(root, "C:\\mnt\\data\\");
  ASSERT_TRUE(GetVolumePathNameA("C:\\other\\y.txt", root, sizeof root));
  EXPECT_STREQ(root, "C:\\");
  char names[64];
  DWORD needed = 0;
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(volumes[1].c_str(), names, sizeof names, &needed));
  EXPECT_EQ(SplitList(names), std::vector<std::string>{"C:\\mnt\\data\\"});
  // The child deletes the mount with an upper-case spelling, which checks that deletion also
  // ignores case.
  EXPECT_EQ(InChild([&] { return DeleteVolumeMountPointA("C:\\MNT\\DATA\\") != FALSE; }), 0);
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("C:\\mnt\\data\\", guid, sizeof guid));
  // A plain drive folder is a fixed drive without a volume.
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("C:\\", guid, sizeof guid));
}

TEST_F(VolumeNamingTest, DosDeviceNamesDefineQueryAndRemove) {
  // The whole list, asked for with a buffer that doubles while it is too small.
  std::vector<char> buffer(16);
  DWORD stored = 0;
  while ((stored = QueryDosDeviceA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()))) == 0) {
    ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    buffer.resize(buffer.size() * 2);
  }
  const auto all = SplitList(buffer.data());
  for (const char* name : {"PhysicalDrive2", "Harddisk2Partition1", "Harddisk2Partition2"})
    EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
  char target[128];
  ASSERT_GT(QueryDosDeviceA("Harddisk2Partition2", target, sizeof target), 0u);
  const std::string partition2 = target;
  EXPECT_EQ(partition2.rfind("\\Device\\HarddiskVolume", 0), 0u);
  ASSERT_GT(QueryDosDeviceA("PhysicalDrive2", target, sizeof target), 0u);
  EXPECT_STREQ(target, "\\Device\\Harddisk2\\DR2");
  EXPECT_EQ(QueryDosDeviceA("NoSuchName", target, sizeof target), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A letter defined as a raw target path in one process...
  EXPECT_EQ(InChild([&] { return DefineDosDeviceA(DDD_RAW_TARGET_PATH, "G:", partition2.c_str()) != FALSE; }), 0);
  ASSERT_GT(QueryDosDeviceA("G:", target, sizeof target), 0u);
  EXPECT_EQ(target, partition2);
  char fs[16];
  ASSERT_TRUE(GetVolumeInformationA("G:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "NTFS");
  // ...stacks over an earlier one; exact-match removal takes the named one.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "G:", "\\Device\\HarddiskVolume999"));
  const DWORD n = QueryDosDeviceA("G:", target, sizeof target);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(SplitList(target), (std::vector<std::string>{"\\Device\\HarddiskVolume999", partition2}));
  // "HarddiskVolume99" is only a prefix of the stacked "HarddiskVolume999", so an exact-match
  // removal finds nothing and fails with ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "G:",
                                "\\Device\\HarddiskVolume99"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "G:",
                               partition2.c_str()));
  ASSERT_GT(QueryDosDeviceA("G:", target, sizeof target), 0u);
  EXPECT_STREQ(target, "\\Device\\HarddiskVolume999");
  // Removal without a target drops the definition that remains. After that G: has no target left,
  // so a query fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(InChild([] { return DefineDosDeviceA(DDD_REMOVE_DEFINITION, "G:", nullptr) != FALSE; }), 0);
  EXPECT_EQ(QueryDosDeviceA("G:", target, sizeof target), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Each partition's HarddiskVolume number must be the same in the child process and must stay the
// same after another disk is added.
TEST_F(VolumeNamingTest, VolumeNumbersAreStableAcrossProcessesAndRescans) {
  char target[128];
  ASSERT_GT(QueryDosDeviceA("Harddisk2Partition1", target, sizeof target), 0u);
  const std::string first = target;
  EXPECT_EQ(InChild([&] {
              char t[128];
              return QueryDosDeviceA("Harddisk2Partition1", t, sizeof t) > 0 && first == t;
            }),
            0);
  // A second disk added later gets new numbers; the old ones stay.
  const std::string other = machine_.dir().File("other.img");
  // A 4 MiB GPT disk with one 1 MiB partition, attached as disk 0. It brings the volume count to
  // three.
  clonetest::MakePartitionedDisk(other, 4 * kMiB, PartitionTable::Gpt, {PartitionPlan{2048, 2048, ""}});
  machine_.AddDisk(0, other);
  ASSERT_GT(QueryDosDeviceA("Harddisk2Partition1", target, sizeof target), 0u);
  EXPECT_EQ(target, first);
  ASSERT_GT(QueryDosDeviceA("Harddisk0Partition1", target, sizeof target), 0u);
  EXPECT_NE(target, first);
  EXPECT_EQ(Volumes().size(), 3u);
}

}  // namespace
