/*
 * Exercises the Windows-style file and device calls against disk images and host files. Each disk
 * test builds a partitioned image in a temporary machine, attaches it with AddDisk under a disk
 * number, and opens it by its device names; markers written at partition starts show which bytes a
 * handle reaches. DeviceIoControl answers are checked against the planned sectors, and offsets are
 * read through positioned ReadFile calls that leave the shared file pointer alone. The file tests
 * work on real files in a drive folder or a temporary directory and compare each result with what
 * the host file system then holds.
 */
#include "file_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "disk_images.h"
#include "disk_table.h"
#include "ioctl.h"
#include "machine_fixture.h"
#include "security_descriptor.h"
#include "temp_dir.h"

namespace {

using clonetest::PartitionPlan;
using clonetest::PartitionTable;

constexpr uint64_t kMiB = 1ull << 20;
// Sector size that the 512-byte plans and offsets count in; the large-sector test uses its own.
constexpr uint64_t kSector = 512;

// Opens an existing name with read access, adding write access when asked; read and write sharing
// lets two handles to one volume stand together, as the volume-lock test needs.
HANDLE Open(const std::wstring& name, bool write = false) {
  return CreateFileW(name.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0), FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Reads `size` bytes at a byte offset without moving the handle's pointer, splitting the 64-bit
// offset into Offset and OffsetHigh. The string is shrunk to the count actually read, so a read
// cut at a device's end shows as a shorter string, and "<fail>" marks a failed call, which no
// marker equals.
std::string ReadAt(HANDLE h, uint64_t offset, DWORD size) {
  std::string data(size, '\0');
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(h, data.data(), size, &got, &ov)) return "<fail>";
  data.resize(got);
  return data;
}

// An MBR disk with two primary partitions, an extended one and two logical
// partitions inside it; every partition starts with its own marker.
class MbrDiskTest : public ::testing::Test {
 protected:
  // Plans five MBR partitions on a 24 MiB image (49152 sectors): primaries at 2048 and 10240, an
  // extended container at 18432 spanning 24000 sectors to 42432, and logicals at 20480 and 30720
  // inside it. The container is left out of places_, so index i holds the partition that should be
  // volume i+1.
  void SetUp() override {
    image_ = machine_.dir().File("mbr.img");
    clonetest::MakePartitionedDisk(image_, 24 * kMiB, PartitionTable::Mbr,
                                   {PartitionPlan{2048, 8192, "c"}, PartitionPlan{10240, 8192, "7"},
                                    PartitionPlan{18432, 24000, "5"}, PartitionPlan{20480, 8192, "7"},
                                    PartitionPlan{30720, 8192, "c"}});
    places_ = {{2048, 8192}, {10240, 8192}, {20480, 8192}, {30720, 8192}};
    std::string bytes = clonetest::ReadFileBytes(image_);
    // Writes "PARTITION-1" to "PARTITION-4" into the raw image at each data partition's first
    // sector, so reads through a volume handle can tell partitions apart.
    for (size_t i = 0; i < places_.size(); ++i) {
      const std::string marker = "PARTITION-" + std::to_string(i + 1);
      std::memcpy(&bytes[places_[i].first * kSector], marker.data(), marker.size());
    }
    // Asserted so that a failed write stops setup before the disk is attached.
    ASSERT_TRUE(clonetest::WriteFileBytes(image_, bytes));
    machine_.AddDisk(1, image_);
  }
  clonetest::MachineFixture machine_;
  std::string image_;
  // Data partitions only, in volume-number order; the container at 18432 is not in it.
  std::vector<std::pair<uint64_t, uint64_t>> places_;  // start, size in sectors
};

// Volumes 1 to 4 are the two primaries, then the two logicals; each reports disk 1 and its own
// number, an extent equal to its partition, and its first byte is its marker.
TEST_F(MbrDiskTest, PartitionsNumberPrimaryThenLogicalWithoutTheContainer) {
  for (uint32_t n = 1; n <= 4; ++n) {
    HANDLE h = Open(L"\\\\?\\GLOBALROOT\\Device\\Harddisk1\\Partition" + std::to_wstring(n));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << n;
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                                nullptr));
    EXPECT_EQ(returned, sizeof number);
    EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(number.DeviceNumber, 1u);
    EXPECT_EQ(number.PartitionNumber, n);
    PARTITION_INFORMATION_EX info{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof info, &returned,
                                nullptr));
    EXPECT_EQ(info.PartitionStyle, PARTITION_STYLE_MBR);
    EXPECT_EQ(info.StartingOffset.QuadPart, static_cast<LONGLONG>(places_[n - 1].first * kSector));
    EXPECT_EQ(info.PartitionLength.QuadPart, static_cast<LONGLONG>(places_[n - 1].second * kSector));
    EXPECT_EQ(info.PartitionNumber, n);
    // HiddenSectors is the partition's start in sectors, e.g. 10240 for volume 2.
    EXPECT_EQ(info.Mbr.HiddenSectors, places_[n - 1].first);
    // Plans 1 and 5 were typed "c", so volumes 1 and 4 expect that type; volumes 2 and 3 came from
    // "7".
    EXPECT_EQ(info.Mbr.PartitionType, n == 1 || n == 4 ? PARTITION_FAT32_XINT13 : PARTITION_IFS);
    VOLUME_DISK_EXTENTS extents{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents,
                                &returned, nullptr));
    EXPECT_EQ(extents.NumberOfDiskExtents, 1u);
    EXPECT_EQ(extents.Extents[0].DiskNumber, 1u);
    EXPECT_EQ(extents.Extents[0].StartingOffset.QuadPart, info.StartingOffset.QuadPart);
    EXPECT_EQ(extents.Extents[0].ExtentLength.QuadPart, info.PartitionLength.QuadPart);
    // The volume's offset 0 is the partition's first byte.
    EXPECT_EQ(ReadAt(h, 0, 11), "PARTITION-" + std::to_string(n));
    EXPECT_TRUE(CloseHandle(h));
  }
  // The container takes no number, so only four volumes exist and a fifth name is not found.
  EXPECT_EQ(Open(L"\\\\.\\Harddisk1Partition5"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(MbrDiskTest, DriveLayoutListsPrimarySlotsThenLogicalsAndAnswersSmallBuffers) {
  HANDLE disk = Open(L"\\\\.\\PhysicalDrive1");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  // Room for six entries: the four primary slots of the table and the two logicals.
  std::vector<uint8_t> buffer(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 6 * sizeof(PARTITION_INFORMATION_EX));
  DWORD returned = 0;
  // Room for fewer entries than there are: the Windows answer, nothing filled.
  EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                               static_cast<DWORD>(buffer.size() - 2 * sizeof(PARTITION_INFORMATION_EX)), &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr));
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
  EXPECT_EQ(layout->PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_MBR));
  EXPECT_EQ(layout->Mbr.Signature, 0x12345678u);
  ASSERT_EQ(layout->PartitionCount, 6u);
  EXPECT_EQ(returned, buffer.size());
  // Entries follow the table's slot order: the two primaries, the container, an empty fourth slot,
  // then the logicals; only data partitions get numbers, so the container and empty slot report 0.
  const BYTE types[] = {0x0c, 0x07, 0x05, 0x00, 0x07, 0x0c};
  const DWORD numbers[] = {1, 2, 0, 0, 3, 4};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(layout->PartitionEntry[i].Mbr.PartitionType, types[i]) << i;
    EXPECT_EQ(layout->PartitionEntry[i].PartitionNumber, numbers[i]) << i;
  }
  // Disk geometry, length and device number.
  DISK_GEOMETRY geometry{};
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &returned,
                              nullptr));
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  EXPECT_EQ(geometry.SectorsPerTrack, 63u);
  EXPECT_EQ(geometry.TracksPerCylinder, 255u);
  EXPECT_EQ(geometry.MediaType, FixedMedia);
  GET_LENGTH_INFORMATION length{};
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr));
  // The length is the whole 24 MiB image, not any partition.
  EXPECT_EQ(length.Length.QuadPart, static_cast<LONGLONG>(24 * kMiB));
  STORAGE_DEVICE_NUMBER number{};
  // One byte short of the fixed structure fails outright rather than filling part of it.
  EXPECT_FALSE(DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number - 1,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                              nullptr));
  EXPECT_EQ(number.DeviceNumber, 1u);
  // A disk handle is no partition, so it reports partition number 0.
  EXPECT_EQ(number.PartitionNumber, 0u);
  // Extents are a volume's control, the layout a disk's.
  VOLUME_DISK_EXTENTS extents{};
  EXPECT_FALSE(DeviceIoControl(disk, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(disk);
}

// A disk of 4096-byte logical sectors (an image whose description says so):
// its table counts in those sectors, and the geometry, partition and layout
// answers say so; new partitions are placed in them too.
TEST(LargeSectorDiskTest, TablesCountInTheDisksOwnSectors) {
  constexpr uint64_t kLarge = 4096;
  clonetest::MachineFixture machine;
  const std::string image = machine.dir().File("large.img");
  // Partitions at sectors 256 and 2304, each 2048 sectors of 4096 bytes (8 MiB), on a 40 MiB
  // image; the second starts at 2304 * 4096 = 9 MiB.
  clonetest::MakePartitionedDisk(image, 40 * kMiB, PartitionTable::Mbr,
                                 {PartitionPlan{256, 2048, "7"}, PartitionPlan{2304, 2048, "c"}}, 0x4C415247, kLarge);
  std::string bytes = clonetest::ReadFileBytes(image);
  // The marker goes at the second partition's first byte, counted in 4096-byte sectors.
  std::memcpy(&bytes[2304 * kLarge], "SECOND", 6);
  ASSERT_TRUE(clonetest::WriteFileBytes(image, bytes));
  machine.AddDisk(1, image);
  machine.SetSectorSize(1, kLarge);

  HANDLE disk = Open(L"\\\\.\\PhysicalDrive1");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  DISK_GEOMETRY geometry{};
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &returned,
                              nullptr));
  // The declared sector size reaches the geometry answer.
  EXPECT_EQ(geometry.BytesPerSector, kLarge);
  std::vector<uint8_t> buffer(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 4 * sizeof(PARTITION_INFORMATION_EX));
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr));
  const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
  // Byte offsets are sector counts times 4096, not 512: 2304 sectors become 9437184 bytes.
  EXPECT_EQ(layout->PartitionEntry[1].StartingOffset.QuadPart, static_cast<LONGLONG>(2304 * kLarge));
  EXPECT_EQ(layout->PartitionEntry[1].PartitionLength.QuadPart, static_cast<LONGLONG>(2048 * kLarge));
  EXPECT_EQ(layout->PartitionEntry[1].Mbr.HiddenSectors, 2304u);
  CloseHandle(disk);

  HANDLE second = Open(L"\\\\.\\Harddisk1Partition2");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  PARTITION_INFORMATION info{};
  ASSERT_TRUE(DeviceIoControl(second, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info, sizeof info, &returned,
                              nullptr));
  EXPECT_EQ(info.StartingOffset.QuadPart, static_cast<LONGLONG>(2304 * kLarge));
  // HiddenSectors stays in the disk's own sectors, 2304, not the 18432 that 512-byte sectors would
  // give.
  EXPECT_EQ(info.HiddenSectors, 2304u);
  // Offset 0 of the volume lands on the marker at 9 MiB, so the window is placed in large sectors
  // too.
  EXPECT_EQ(ReadAt(second, 0, 6), "SECOND");
  CloseHandle(second);

  // A partition added by the layer lands in 4096-byte sectors: the entry's
  // start field counts them.
  uint64_t start = 0;
  // The new partition is expected right after the second: 9 MiB start plus 8 MiB length gives 17
  // MiB, and `start` receives that byte offset.
  ASSERT_EQ(platform::AddPartition(1, {platform::NewPartitionKind::kPrimary, 8 * kMiB, kMiB}, &start),
            platform::TableResult::kOk);
  EXPECT_EQ(start, 17 * kMiB);  // where the second partition ends
  const std::string table = clonetest::ReadFileBytes(image).substr(0, 512);
  uint32_t lba = 0;
  // Reads the start field of the third MBR slot: the table begins at byte 446, each slot is 16
  // bytes and its start LBA sits 8 bytes in. 17 MiB / 4096 = 4352, so the field must hold 4352,
  // not 34816.
  std::memcpy(&lba, &table[446 + 2 * 16 + 8], 4);
  EXPECT_EQ(uint64_t{lba} * kLarge, start);
}

TEST_F(MbrDiskTest, VolumeHandleNeverReadsOrWritesOutsideItsWindow) {
  const std::string before = clonetest::ReadFileBytes(image_);
  // Volume 2 spans sectors 10240 to 18432, a 4194304-byte window beginning at byte 5242880 of the
  // image.
  HANDLE h = Open(L"\\\\.\\Harddisk1Partition2", true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const uint64_t length = 8192 * kSector;
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(length));
  // A read across the end is cut at the end; at the end it gives nothing.
  EXPECT_EQ(ReadAt(h, length - 512, 4096).size(), 512u);
  EXPECT_EQ(ReadAt(h, length, 512).size(), 0u);
  // A write across the end fails whole.
  std::string ones(1024, '\x01');
  OVERLAPPED ov{};
  // length - 512 fits in 32 bits, so OffsetHigh stays 0 from the zeroed OVERLAPPED.
  ov.Offset = static_cast<DWORD>(length - 512);
  DWORD done = 0;
  EXPECT_FALSE(WriteFile(h, ones.data(), 1024, &done, &ov));
  EXPECT_EQ(GetLastError(), ERROR_SECTOR_NOT_FOUND);
  EXPECT_EQ(done, 0u);
  // Comparing the whole image proves the refused write touched no byte, not even the 512 inside
  // the window.
  EXPECT_EQ(clonetest::ReadFileBytes(image_), before);
  // The last 512 bytes can be written, through the file pointer too.
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length - 512);
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  // A null OVERLAPPED writes at the file pointer and moves it by 512, to exactly the window's end,
  // as the next query shows.
  ASSERT_TRUE(WriteFile(h, ones.data(), 512, &done, nullptr));
  EXPECT_EQ(done, 512u);
  LARGE_INTEGER now{};
  ASSERT_TRUE(SetFilePointerEx(h, LARGE_INTEGER{}, &now, FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, static_cast<LONGLONG>(length));
  CloseHandle(h);
  const std::string after = clonetest::ReadFileBytes(image_);
  // The window's last sector in image bytes: (10240 + 8192) * 512 - 512 = 9436672; only those 512
  // bytes may differ from before.
  const size_t at2 = (10240 + 8192) * kSector - 512;
  EXPECT_EQ(after.substr(at2, 512), std::string(512, '\x01'));
  EXPECT_EQ(after.substr(0, at2), before.substr(0, at2));
  EXPECT_EQ(after.substr(at2 + 512), before.substr(at2 + 512));
}

TEST_F(MbrDiskTest, ReadOnlyOpensAreReadOnly) {
  const std::string before = clonetest::ReadFileBytes(image_);
  // Both a disk and a volume handle, each opened without GENERIC_WRITE.
  for (const wchar_t* name : {L"\\\\.\\PhysicalDrive1", L"\\\\.\\Harddisk1Partition1"}) {
    HANDLE h = Open(name, false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Changing the layout and the writable query both fail on a handle opened for reading.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &done, nullptr));
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &done, nullptr));
    CloseHandle(h);
  }
  // The image must be byte-for-byte unchanged after every refused call.
  EXPECT_EQ(clonetest::ReadFileBytes(image_), before);
}

TEST_F(MbrDiskTest, DeletingTheLayoutLeavesNoVolumes) {
  HANDLE disk = Open(L"\\\\.\\PhysicalDrive1", true);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned, nullptr));
  // After the layout is deleted and the properties refreshed, no volume name of the disk resolves
  // any more.
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(disk);
  EXPECT_EQ(Open(L"\\\\.\\Harddisk1Partition1"), INVALID_HANDLE_VALUE);
  // sfdisk reads the backing image directly; finding no table to dump, it exits nonzero, which
  // shows the deletion reached the file.
  const auto sfdisk = clonetest::RunCommand({"sfdisk", "-d", image_});
  EXPECT_NE(sfdisk.exitCode, 0) << sfdisk.output;
}

TEST_F(MbrDiskTest, VolumeLockIsExclusiveAcrossHandles) {
  HANDLE a = Open(L"\\\\.\\Harddisk1Partition1", true);
  HANDLE b = Open(L"\\\\.\\Harddisk1Partition1", true);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(a, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  // While handle a holds the lock, handle b of the same volume is refused with
  // ERROR_ACCESS_DENIED.
  EXPECT_FALSE(DeviceIoControl(b, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // b cannot release a lock that a holds.
  EXPECT_FALSE(DeviceIoControl(b, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  ASSERT_TRUE(DeviceIoControl(a, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(DeviceIoControl(b, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(b);  // closing releases the lock
  // Closing b freed its lock, so a can take it again without an unlock.
  EXPECT_TRUE(DeviceIoControl(a, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(a);
}

TEST(GptDiskTest, EntriesNumberInOrderWithTheirGuids) {
  clonetest::MachineFixture machine;
  const std::string image = machine.dir().File("gpt.img");
  clonetest::MakePartitionedDisk(image, 24 * kMiB, PartitionTable::Gpt,
                                 {PartitionPlan{2048, 4096, ""}, PartitionPlan{8192, 4096, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
                                  PartitionPlan{16384, 8192, ""}});
  machine.AddDisk(0, image);
  // Placements are read back from the image itself to compare offsets and lengths.
  const auto places = clonetest::ReadPartitions(image);
  ASSERT_EQ(places.size(), 3u);
  for (uint32_t n = 1; n <= 3; ++n) {
    HANDLE h = Open(L"\\\\.\\Harddisk0Partition" + std::to_wstring(n));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PARTITION_INFORMATION_EX info{};
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof info, &returned, nullptr));
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned, nullptr));
    EXPECT_EQ(info.PartitionStyle, PARTITION_STYLE_GPT);
    EXPECT_EQ(info.StartingOffset.QuadPart, static_cast<LONGLONG>(places[n - 1].startSector * kSector));
    EXPECT_EQ(info.PartitionLength.QuadPart, static_cast<LONGLONG>(places[n - 1].sizeSectors * kSector));
    // The second entry carries its planned type; the two planned with an empty type expect
    // 0xEBD0A0A2 in Data1.
    EXPECT_EQ(info.Gpt.PartitionType.Data1, n == 2 ? 0xC12A7328u : 0xEBD0A0A2u);
    EXPECT_EQ(number.DeviceNumber, 0u);
    EXPECT_EQ(number.PartitionNumber, n);
    CloseHandle(h);
  }
  HANDLE disk = Open(L"\\\\.\\PhysicalDrive0");
  std::vector<uint8_t> buffer(14592);  // room for 101 entries
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr));
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
  EXPECT_EQ(layout->PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_GPT));
  // A GPT layout lists only the three used entries, with no empty slots as the MBR layout has.
  EXPECT_EQ(layout->PartitionCount, 3u);
  EXPECT_EQ(layout->PartitionEntry[1].Gpt.PartitionType.Data1, 0xC12A7328u);
  CloseHandle(disk);
}

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320, an all-ones start and a final
// inversion, the checksum GPT headers keep over themselves and their entry arrays. Each byte is
// folded in low bit first; 0u - (crc & 1) is all ones exactly when the low bit is set, so the
// polynomial is XORed in without a branch.
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}
// Assembles eight bytes at `at` as a little-endian value, shifting in the most significant byte
// (at + 7) first.
uint64_t Le64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
// Stores the low `bytes` bytes of v little-endian; at + bytes must lie within *b.
void PutLe(std::string* b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// A GPT entry whose start (2^55 sectors) times the sector size wraps to byte
// 0 is no volume: it must not become a window over the disk's own tables.
TEST(GptDiskTest, EntryWhoseByteOffsetWrapsIsNoVolume) {
  clonetest::MachineFixture machine;
  const std::string image = machine.dir().File("gpt.img");
  clonetest::MakePartitionedDisk(image, 24 * kMiB, PartitionTable::Gpt,
                                 {PartitionPlan{2048, 4096, ""}, PartitionPlan{8192, 4096, ""}});
  std::string bytes = clonetest::ReadFileBytes(image);
  // The backup header's LBA comes from offset 32 of the primary header; patching both copies
  // leaves no intact copy of the table that still holds the original entry, and keeps both
  // checksums valid.
  for (uint64_t headerLba : {uint64_t{1}, Le64(bytes, kSector + 32)}) {  // primary, then backup
    const size_t header = headerLba * kSector;
    // From the header: the entry array's LBA (offset 72), the entry count (80) and the entry size
    // (84), of which the low two bytes are read.
    const size_t entries = Le64(bytes, header + 72) * kSector;
    const uint32_t count = static_cast<uint8_t>(bytes[header + 80]) | static_cast<uint8_t>(bytes[header + 81]) << 8;
    const uint32_t entrySize = static_cast<uint8_t>(bytes[header + 84]) | static_cast<uint8_t>(bytes[header + 85]) << 8;
    // The first entry's first LBA becomes 2^55; 2^55 * 512 = 2^64, which wraps to byte 0 in 64-bit
    // arithmetic. Its last LBA keeps the entry 4096 sectors long.
    PutLe(&bytes, entries + 32, 1ull << 55, 8);
    PutLe(&bytes, entries + 40, (1ull << 55) + 4095, 8);
    // The entry array's CRC is recomputed first; then the header's own CRC field is zeroed, since
    // that CRC is taken over the header with the field zero, and refilled over headerSize bytes.
    PutLe(&bytes, header + 88, Crc32(reinterpret_cast<const uint8_t*>(&bytes[entries]), size_t{count} * entrySize), 4);
    PutLe(&bytes, header + 16, 0, 4);
    const uint32_t headerSize = static_cast<uint8_t>(bytes[header + 12]);
    PutLe(&bytes, header + 16, Crc32(reinterpret_cast<const uint8_t*>(&bytes[header]), headerSize), 4);
  }
  ASSERT_TRUE(clonetest::WriteFileBytes(image, bytes));
  machine.AddDisk(0, image);
  int volumes = 0;
  // The intact entry may be numbered 1 or 2, so both names are tried, and whichever opens must
  // start at sector 8192.
  for (uint32_t n = 1; n <= 2; ++n) {
    HANDLE h = Open(L"\\\\.\\Harddisk0Partition" + std::to_wstring(n));
    if (h == INVALID_HANDLE_VALUE) continue;
    ++volumes;
    PARTITION_INFORMATION_EX info{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof info, &returned, nullptr));
    EXPECT_EQ(info.StartingOffset.QuadPart, static_cast<LONGLONG>(8192 * kSector)) << n;
    CloseHandle(h);
  }
  EXPECT_EQ(volumes, 1);  // the intact entry is still served
}

TEST(FileApiTest, FilesOnDriveFoldersAndPointerSemantics) {
  clonetest::MachineFixture machine;
  const std::string folder = machine.AddDrive('C');
  // The "C:\" path resolves inside the folder AddDrive returned.
  HANDLE h = CreateFileA("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &done, nullptr));
  // After writing 11 bytes the pointer is at 11; -5 from the end gives 6, the 'w'.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  char text[8] = {};
  // Eight bytes are asked for, but only five remain before the end.
  ASSERT_TRUE(ReadFile(h, text, 8, &done, nullptr));
  EXPECT_EQ(std::string(text, done), "world");
  // From 11, a move of -100 would land before the file's start.
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // Without a high part the new position must fit in 32 bits; a move that
  // does not fit fails and leaves the pointer where it was, and 0xFFFFFFFF
  // itself is a position (last error 0), not a failure.
  LONG high = 1;
  // With a high part the distance is (1 << 32) + 16; the low 32 bits, 16, are returned and `high`
  // keeps 1.
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  // From 2^32 + 16, a move of 8 gives 2^32 + 24, which cannot be returned without a high part.
  EXPECT_EQ(SetFilePointer(h, 8, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  LARGE_INTEGER now{};
  ASSERT_TRUE(SetFilePointerEx(h, LARGE_INTEGER{}, &now, FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, (1ll << 32) + 16);
  // 0x7FFFFFFF twice gives 0xFFFFFFFE; one more byte gives 0xFFFFFFFF.
  EXPECT_EQ(SetFilePointer(h, 0x7FFFFFFF, nullptr, FILE_BEGIN), 0x7FFFFFFFu);
  EXPECT_EQ(SetFilePointer(h, 0x7FFFFFFF, nullptr, FILE_CURRENT), 0xFFFFFFFEu);
  // A stale error is set first, so the check proves the call reset it to ERROR_SUCCESS, which is
  // how a caller tells position 0xFFFFFFFF from INVALID_SET_FILE_POINTER.
  SetLastError(ERROR_INVALID_FUNCTION);
  EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_CURRENT), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);
  EXPECT_EQ(clonetest::ReadFileBytes(folder + "/data.bin"), "hello world");
  // CREATE_NEW refuses a name that already exists.
  EXPECT_EQ(CreateFileA("C:\\data.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // Disk 7 was never added to the machine.
  EXPECT_EQ(CreateFileA("\\\\.\\PhysicalDrive7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A new file takes the permission its security descriptor grants; one
// created exclusively is never made through a link that stands at its name.
TEST(FileApiTest, NewFilesTakeTheirDescriptorsAccess) {
  clonetest::MachineFixture machine;
  const std::string folder = machine.AddDrive('C');
  PSECURITY_DESCRIPTOR ownerOnly = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1, &ownerOnly,
                                                                   nullptr));
  SECURITY_ATTRIBUTES privateFile{sizeof(SECURITY_ATTRIBUTES), ownerOnly, FALSE};
  SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  struct Case {
    const char* name;
    SECURITY_ATTRIBUTES* security;
    DWORD creation;
    DWORD attributes;
    mode_t mode;
  };
  // The read-only attribute also drops the owner's write bit (0400); no descriptor, or attributes
  // with a null descriptor, give 0644.
  const Case cases[] = {
      {"C:\\private.txt", &privateFile, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0600},
      {"C:\\always.txt", &privateFile, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0600},
      {"C:\\readonly.txt", &privateFile, CREATE_NEW, FILE_ATTRIBUTE_READONLY, 0400},
      {"C:\\plain.txt", &plain, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0644},
      {"C:\\none.txt", nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0644},
  };
  // New files get the process's umask taken off, as open(2) gives them.
  const mode_t mask = umask(0);
  // umask can only be read by setting it, so the old mask is restored at once.
  umask(mask);
  for (const Case& c : cases) {
    const HANDLE h = CreateFileA(c.name, GENERIC_WRITE, 0, c.security, c.creation, c.attributes, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
    CloseHandle(h);
    struct stat info {};
    // c.name + 3 skips the three characters "C:\", leaving the name inside the drive folder.
    ASSERT_EQ(stat((folder + "/" + (c.name + 3)).c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 0777, c.mode & ~mask) << c.name;
  }
  // A link at the name, dangling or not: nothing is created or opened
  // through it.
  const std::string target = folder + "/target.txt";
  // A dangling link to target.txt, which does not exist, and a live link to kept.txt.
  std::filesystem::create_symlink(target, folder + "/dangling.txt");
  clonetest::WriteFileBytes(folder + "/kept.txt", "kept");
  std::filesystem::create_symlink(folder + "/kept.txt", folder + "/link.txt");
  for (const char* name : {"C:\\dangling.txt", "C:\\link.txt"}) {
    EXPECT_EQ(CreateFileA(name, GENERIC_WRITE, 0, &privateFile, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE)
        << name;
    // Both links count as existing names under CREATE_NEW.
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS) << name;
  }
  // Nothing was created at the dangling link's target, and the live link's target keeps its
  // contents.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(clonetest::ReadFileBytes(folder + "/kept.txt"), "kept");
  LocalFree(ownerOnly);
}

// Files are opened never through a link when asked (FILE_FLAG_OPEN_REPARSE_POINT),
// and never when they are a folder, a pipe or a socket (a pipe is not waited on).
TEST(FileApiTest, LinksFoldersAndPipesAreNotOpenedAsFiles) {
  namespace fs = std::filesystem;
  clonetest::TempDir dir;
  ASSERT_TRUE(clonetest::WriteFileBytes(dir.File("target"), "target"));
  fs::create_symlink(dir.File("target"), dir.File("link"));
  fs::create_symlink(dir.File("absent"), dir.File("dangling"));
  fs::create_directory(dir.File("folder"));
  // A named pipe with no writer, which a blocking open would wait on.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    DWORD access;
    DWORD creation;
    DWORD flags;
    DWORD error;  // 0: opens
  };
  // The flag changes nothing for a plain file, a link is followed only without it, and OPEN_ALWAYS
  // with the flag must not create the dangling link's target.
  const Case cases[] = {
      {"target", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, 0},
      {"link", GENERIC_READ, OPEN_EXISTING, 0, 0},
      {"link", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, ERROR_CANT_ACCESS_FILE},
      {"dangling", GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, ERROR_CANT_ACCESS_FILE},
      {"folder", GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {"fifo", GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    HANDLE h = CreateFileA(dir.File(c.name).c_str(), c.access, 0, nullptr, c.creation, c.flags, nullptr);
    if (c.error != 0) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.name;
      EXPECT_EQ(GetLastError(), c.error) << c.name;
      continue;
    }
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.name << " error " << GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  EXPECT_FALSE(fs::exists(dir.File("absent"))) << "created through a dangling link";
}

// The final path of an open file resolves every link on the way; a buffer
// too small gets the size it needs.
TEST(FileApiTest, FinalPathResolvesLinks) {
  namespace fs = std::filesystem;
  clonetest::TempDir dir;
  fs::create_directory(dir.File("real"));
  ASSERT_TRUE(clonetest::WriteFileBytes(dir.File("real/program"), "x"));
  fs::create_directory_symlink(dir.File("real"), dir.File("linked"));
  // alias points into linked, itself a folder link to real, so two links stand between alias and
  // the file.
  fs::create_symlink(dir.File("linked/program"), dir.File("alias"));
  // canonical resolves every link, giving the one path all three opens must report.
  const std::string expected = fs::canonical(dir.File("real/program")).string();
  for (const char* name : {"real/program", "linked/program", "alias"}) {
    // FILE_READ_ATTRIBUTES alone is enough to ask a handle for its path.
    HANDLE h = CreateFileA(dir.File(name).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    char path[4096] = {};
    const DWORD length = GetFinalPathNameByHandleA(h, path, sizeof path, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    EXPECT_EQ(std::string(path, length), expected) << name;
    char small[4] = {};
    // A four-byte buffer gets the size needed with the terminator, expected.size() + 1.
    EXPECT_EQ(GetFinalPathNameByHandleA(h, small, sizeof small, 0), expected.size() + 1) << name;
    CloseHandle(h);
  }
}

// A write that finds no space fails with the disk-full error, not a generic one.
TEST(FileApiErrors, WriteWithoutSpaceReportsDiskFull) {
  // /dev/full opens, but every write to it fails for lack of space.
  HANDLE full = CreateFileA("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(full, INVALID_HANDLE_VALUE);
  const char data[16] = {};
  // Starts nonzero so the check proves a failed write reports 0 bytes.
  DWORD written = 99;
  EXPECT_FALSE(WriteFile(full, data, sizeof(data), &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(written, 0u);
  CloseHandle(full);
}

// A handle opened for appending only writes at the file's end, wherever its
// pointer stands and whatever other handles wrote meanwhile.
TEST(FileApiTest, AnAppendHandleWritesAtTheEnd) {
  clonetest::TempDir dir;
  const std::string path = dir.File("items.txt");
  ASSERT_TRUE(clonetest::WriteFileBytes(path, "start\n"));
  auto open = [&](DWORD access) {
    // OPEN_ALWAYS keeps the existing "start\n" rather than truncating it.
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE first = open(FILE_APPEND_DATA);
  HANDLE second = open(FILE_APPEND_DATA);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(first, "one\n", 4, &done, nullptr));
  ASSERT_TRUE(WriteFile(second, "two\n", 4, &done, nullptr));
  // The pointer moves to 0, yet the next append still lands after "two\n".
  ASSERT_EQ(SetFilePointer(first, 0, nullptr, FILE_BEGIN), 0u);
  ASSERT_TRUE(WriteFile(first, "three\n", 6, &done, nullptr));
  EXPECT_EQ(done, 6u);
  EXPECT_TRUE(FlushFileBuffers(first));
  EXPECT_EQ(clonetest::ReadFileBytes(path), "start\none\ntwo\nthree\n");
  // With write access a handle writes at its pointer.
  HANDLE plain = open(GENERIC_WRITE);
  ASSERT_TRUE(WriteFile(plain, "S", 1, &done, nullptr));
  EXPECT_EQ(clonetest::ReadFileBytes(path), "Start\none\ntwo\nthree\n");
  for (HANDLE h : {first, second, plain}) CloseHandle(h);
}

// Splits the start into Offset and OffsetHigh and the count into its low and high DWORDs; kAll
// gives MAXDWORD in both halves.
BOOL LockRange(HANDLE h, DWORD flags, uint64_t start, uint64_t count) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(start);
  ov.OffsetHigh = static_cast<DWORD>(start >> 32);
  return LockFileEx(h, flags, 0, static_cast<DWORD>(count), static_cast<DWORD>(count >> 32), &ov);
}

// Same split as LockRange; UnlockFileEx must name a held range exactly.
BOOL UnlockRange(HANDLE h, uint64_t start, uint64_t count) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(start);
  ov.OffsetHigh = static_cast<DWORD>(start >> 32);
  return UnlockFileEx(h, 0, static_cast<DWORD>(count), static_cast<DWORD>(count >> 32), &ov);
}

// Byte-range locks belong to the handle: another handle of the same file, in
// this process or another, is kept out of a range as Windows keeps it out.
TEST(FileApiTest, ByteRangeLocksExcludeOtherHandles) {
  // Both kinds fail at once on a conflict, since a waiting lock would block this single thread for
  // good.
  constexpr DWORD kExclusive = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  constexpr DWORD kShared = LOCKFILE_FAIL_IMMEDIATELY;
  constexpr uint64_t kAll = UINT64_MAX;  // MAXDWORD, MAXDWORD: the whole file
  struct Case {
    const char* name;
    DWORD firstFlags;
    uint64_t firstStart, firstCount;
    bool sameHandle;
    DWORD secondFlags;
    uint64_t secondStart, secondCount;
    DWORD error;  // of the second lock; 0: it is granted
  };
  // "side by side" covers bytes 0-9 and 10-19, which do not touch; "that overlap" shares byte 9.
  const Case cases[] = {
      {"exclusive keeps out exclusive", kExclusive, 0, kAll, false, kExclusive, 0, kAll, ERROR_LOCK_VIOLATION},
      {"exclusive keeps out shared", kExclusive, 0, kAll, false, kShared, 0, kAll, ERROR_LOCK_VIOLATION},
      {"shared keeps out exclusive", kShared, 0, kAll, false, kExclusive, 0, kAll, ERROR_LOCK_VIOLATION},
      {"shared beside shared", kShared, 0, kAll, false, kShared, 0, kAll, 0},
      {"ranges side by side", kExclusive, 0, 10, false, kExclusive, 10, 10, 0},
      {"ranges that overlap", kExclusive, 0, 10, false, kExclusive, 9, 10, ERROR_LOCK_VIOLATION},
      {"a range far past the end", kExclusive, 1ull << 40, kAll, false, kExclusive, (1ull << 62), 1,
       ERROR_LOCK_VIOLATION},
      {"one handle holds a range once", kExclusive, 0, 10, true, kShared, 5, 1, ERROR_LOCK_VIOLATION},
      {"no range of 0 bytes", kExclusive, 0, 10, false, kExclusive, 20, 0, ERROR_INVALID_PARAMETER},
  };
  clonetest::TempDir dir;
  const std::string path = dir.File("conf.lock");
  auto open = [&] {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  for (const auto& c : cases) {
    HANDLE first = open();
    // With sameHandle the second lock is asked on the first handle, which already holds 0-9.
    HANDLE second = c.sameHandle ? first : open();
    ASSERT_NE(second, INVALID_HANDLE_VALUE) << c.name;
    ASSERT_TRUE(LockRange(first, c.firstFlags, c.firstStart, c.firstCount)) << c.name;
    const BOOL granted = LockRange(second, c.secondFlags, c.secondStart, c.secondCount);
    EXPECT_EQ(granted, c.error == 0) << c.name;
    if (!granted) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // Unlocking takes exactly a held range; then the other handle gets it.
    EXPECT_FALSE(UnlockRange(first, c.firstStart, 1)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED) << c.name;
    EXPECT_TRUE(UnlockRange(first, c.firstStart, c.firstCount)) << c.name;
    // Only a conflict is retried: once the first range is released, the same request must be
    // granted.
    if (!granted && c.error == ERROR_LOCK_VIOLATION) {
      EXPECT_TRUE(LockRange(second, c.secondFlags, c.secondStart, c.secondCount)) << c.name;
    }
    CloseHandle(first);
    if (second != first) CloseHandle(second);
  }

  // Another process is kept out while this one holds the lock, and gets it
  // once the holding handle is closed.
  HANDLE holder = open();
  ASSERT_TRUE(LockRange(holder, kExclusive, 0, kAll));
  auto childLocks = [&] {
    const pid_t child = fork();
    if (child == 0) {
      HANDLE mine = open();
      // Exit codes: 0 granted, 1 refused with ERROR_LOCK_VIOLATION, 2 any other failure; _exit
      // skips the exit handlers and buffered output the child inherited through fork.
      _exit(LockRange(mine, kShared, 0, kAll) ? 0 : GetLastError() == ERROR_LOCK_VIOLATION ? 1 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // -1 when the child did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The parent's exclusive lock on the whole file keeps the child's shared lock out.
  EXPECT_EQ(childLocks(), 1);
  CloseHandle(holder);
  EXPECT_EQ(childLocks(), 0);
}

// ReplaceFileA swaps a new file in under the old name: the new contents with
// the old file's permissions, and nothing left under the replacement's name.
// A failure leaves both names as they were.
TEST(FileApiTest, ReplaceFileSwapsInTheNewContentsWithTheOldPermissions) {
  struct Case {
    const char* name;
    bool oldExists;
    bool replacementIsLink;
    bool withBackup;
    DWORD error;  // 0: replaced
  };
  const Case cases[] = {
      {"replaced", true, false, false, 0},
      {"the replaced file must exist", false, false, false, ERROR_FILE_NOT_FOUND},
      {"a link is no replacement", true, true, false, ERROR_ACCESS_DENIED},
      {"no backup is made", true, false, true, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    clonetest::TempDir dir;
    const std::string old = dir.File("conf.ini");
    const std::string fresh = dir.File("conf.ini.new");
    const std::string other = dir.File("other");
    if (c.oldExists) {
      ASSERT_TRUE(clonetest::WriteFileBytes(old, "old"));
      // The old file is 0600 and the replacement 0644, so a success shows the old permissions
      // carried over.
      ASSERT_EQ(chmod(old.c_str(), 0600), 0);
    }
    ASSERT_TRUE(clonetest::WriteFileBytes(other, "other"));
    ASSERT_EQ(chmod(other.c_str(), 0644), 0);
    if (c.replacementIsLink) {
      // The replacement is a link to `other`, whose 0644 must stay as it is.
      ASSERT_EQ(symlink(other.c_str(), fresh.c_str()), 0);
    } else {
      ASSERT_TRUE(clonetest::WriteFileBytes(fresh, "new"));
      ASSERT_EQ(chmod(fresh.c_str(), 0644), 0);
    }
    const std::string backup = dir.File("conf.bak");
    // IGNORE_MERGE_ERRORS is passed to show such flags are accepted.
    const BOOL replaced = ReplaceFileA(old.c_str(), fresh.c_str(), c.withBackup ? backup.c_str() : nullptr,
                                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    EXPECT_EQ(replaced, c.error == 0) << c.name;
    struct stat st {};
    if (c.error == 0) {
      EXPECT_EQ(clonetest::ReadFileBytes(old), "new") << c.name;
      ASSERT_EQ(stat(old.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
      // symlink_status also counts a leftover link, so nothing at all may remain under the
      // replacement's name.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fresh))) << c.name;
      continue;
    }
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    // When the old file never existed, the read is compared with the empty string.
    EXPECT_EQ(clonetest::ReadFileBytes(old), c.oldExists ? "old" : "") << c.name;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(fresh))) << c.name;
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    // A refused link replacement must not have given `other` the old file's 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(backup)) << c.name;
  }
}

}  // namespace
