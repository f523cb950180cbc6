// Dynamic volumes served by the layer over disks the LDM writer made: bytes
// written through the volume land where each layout puts them (checked
// against the disk images with the layouts' own arithmetic, mirrors and
// RAID-5 parity included) and read back; names, letters and file systems
// answer as for basic volumes; files on a dynamic volume's letter; snapshots
// hold the volume as it was; a volume that cannot be served whole is refused.
#include "dynamic_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "command.h"
#include "disk_device.h"
#include "disk_images.h"
#include "drive_files.h"
#include "dynamic_disks.h"
#include "file_api.h"
#include "ioctl.h"
#include "ldm_database.h"
#include "ldmtool.h"
#include "machine_fixture.h"
#include "volume_list.h"
#include "volume_naming.h"
#include "vss.h"

namespace {

using clonetest::DynamicKind;

std::string Pattern(uint64_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (uint64_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

// The disk images' bytes, read once per check.
struct Disks {
  Disks(const clonetest::DynamicDiskSet& set, unsigned firstDisk) : first(firstDisk) {
    for (const auto& image : set.images) bytes.push_back(clonetest::ReadFileBytes(image));
  }
  std::string At(const clonetest::DynamicDiskPiece& p, uint64_t at, uint64_t length) const {
    return bytes.at(p.disk - first).substr(p.offset + at, length);
  }
  unsigned first;
  std::vector<std::string> bytes;
};

// The volume as the disk images hold it, assembled by each layout's rule;
// for a mirror, plex `plex`.
std::string Assemble(const clonetest::DynamicDiskSet& set, unsigned firstDisk, DynamicKind kind, size_t plex = 0) {
  const Disks disks(set, firstDisk);
  const auto& v = set.volumes.at(kind);
  std::string out;
  if (kind == DynamicKind::Simple || kind == DynamicKind::Spanned) {
    for (const auto& p : v.pieces) out += disks.At(p, 0, p.length);
  } else if (kind == DynamicKind::Mirrored) {
    out = disks.At(v.pieces.at(plex), 0, v.sizeBytes);
  } else {
    const uint64_t s = v.stripeBytes;
    const uint64_t d = v.pieces.size();
    const uint64_t dataColumns = kind == DynamicKind::Raid5 ? d - 1 : d;
    for (uint64_t unit = 0; unit * s < v.sizeBytes; ++unit) {
      const uint64_t row = unit / dataColumns;
      // RAID-5: parity in column d - 1 - (row mod d), data from the column after it.
      const uint64_t column = kind == DynamicKind::Raid5 ? (unit % dataColumns + d - row % d) % d : unit % d;
      out += disks.At(v.pieces[column], row * s, s);
    }
  }
  return out.substr(0, v.sizeBytes);
}

class DynamicVolumeTest : public ::testing::Test {
 protected:
  static constexpr unsigned kFirstDisk = 1;
  void SetUp() override {
    set_ = clonetest::MakeDynamicDisks(machine_, kFirstDisk, {{DynamicKind::Striped, 'E'}, {DynamicKind::Raid5, 'R'}});
  }
  clonetest::MachineFixture machine_;
  clonetest::DynamicDiskSet set_;
};

TEST_F(DynamicVolumeTest, BytesWrittenThroughTheVolumeLandByItsLayoutAndReadBack) {
  unsigned seed = 0;
  for (const auto& c : clonetest::DynamicKinds()) {
    SCOPED_TRACE(c.name);
    const auto& v = set_.volumes.at(c.kind);
    // Whole, then a run across stripe units and rows at an odd place.
    std::string expected = Pattern(v.sizeBytes, seed++);
    clonetest::WriteVolumeThroughLayer(v.guidPath, 0, expected);
    const std::string patch = Pattern(3 * clonetest::kDynamicStripeBytes + 1536, seed++);
    const uint64_t at = clonetest::kDynamicStripeBytes - 512;
    clonetest::WriteVolumeThroughLayer(v.guidPath, at, patch);
    expected.replace(at, patch.size(), patch);
    EXPECT_TRUE(Assemble(set_, kFirstDisk, c.kind) == expected);
    EXPECT_TRUE(clonetest::ReadVolumeThroughLayer(v.guidPath, 0, v.sizeBytes) == expected);
    EXPECT_TRUE(clonetest::ReadVolumeThroughLayer(v.guidPath, at + 100, 200000) == expected.substr(at + 100, 200000));
    if (c.kind == DynamicKind::Mirrored) {
      EXPECT_TRUE(Assemble(set_, kFirstDisk, c.kind, 1) == expected);
    }
    if (c.kind == DynamicKind::Raid5) {
      // Every row's three units XOR to zero.
      const uint64_t s = v.stripeBytes;
      const Disks disks(set_, kFirstDisk);
      for (uint64_t row = 0; row * s < v.pieces[0].length; ++row) {
        const std::string a = disks.At(v.pieces[0], row * s, s);
        const std::string b = disks.At(v.pieces[1], row * s, s);
        const std::string p = disks.At(v.pieces[2], row * s, s);
        bool zero = true;
        for (uint64_t i = 0; i < s && zero; ++i) zero = (a[i] ^ b[i] ^ p[i]) == 0;
        ASSERT_TRUE(zero) << "row " << row;
      }
    }
    // Past the end nothing is read or written.
    EXPECT_THROW(clonetest::WriteVolumeThroughLayer(v.guidPath, v.sizeBytes - 512, std::string(1024, 'x')),
                 std::runtime_error);
  }
}

TEST_F(DynamicVolumeTest, TheVolumeAnswersLikeAVolume) {
  const auto& v = set_.volumes.at(DynamicKind::Striped);
  std::map<std::string, std::string> files;
  clonetest::PutNtfsOnVolume(machine_, v, "striped", &files);
  char name[MAX_PATH] = {};
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("E:\\", name, MAX_PATH));
  EXPECT_EQ(std::string(name), v.guidPath);
  DWORD returned = 0;
  char paths[64] = {};
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(v.guidPath.c_str(), paths, sizeof paths, &returned));
  EXPECT_STREQ(paths, "E:\\");
  char fs[MAX_PATH] = {};
  ASSERT_TRUE(GetVolumeInformationA(v.guidPath.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH));
  EXPECT_STREQ(fs, "NTFS");
  ASSERT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH));
  EXPECT_STREQ(fs, "NTFS");
  EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_FIXED);
  const auto listed = clonetest::ListVolumes();
  EXPECT_NE(std::find(listed.begin(), listed.end(), v.guidPath), listed.end());

  HANDLE h = CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  GET_LENGTH_INFORMATION length{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr));
  EXPECT_EQ(static_cast<uint64_t>(length.Length.QuadPart), v.sizeBytes);
  DISK_GEOMETRY geometry{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &returned, nullptr));
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  PARTITION_INFORMATION_EX partition{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &partition, sizeof partition, &returned, nullptr));
  EXPECT_EQ(static_cast<uint64_t>(partition.PartitionLength.QuadPart), v.sizeBytes);
  struct {
    VOLUME_DISK_EXTENTS head;
    DISK_EXTENT more[2];
  } extents{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents, &returned, nullptr));
  EXPECT_EQ(extents.head.NumberOfDiskExtents, 3u);
  // As on Windows, a volume over several disks has no device number.
  STORAGE_DEVICE_NUMBER number{};
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(h);

  // Files on the letter: read, written, and seen by an outside reader of
  // the volume's bytes.
  std::string bytes;
  ASSERT_TRUE(platform::ReadDriveFile("E:\\small.txt", &bytes));
  EXPECT_EQ(bytes, files["/small.txt"]);
  const std::string written(300000, 'w');
  ASSERT_TRUE(platform::WriteDriveFile("E:\\written.bin", written, false)) << GetLastError();
  const std::string image = machine_.dir().File("striped-after.img");
  ASSERT_TRUE(clonetest::WriteFileBytes(image, clonetest::ReadVolumeThroughLayer(v.guidPath, 0, v.sizeBytes)));
  EXPECT_TRUE(clonetest::RunCommand({"ntfscat", image, "/written.bin"}).output == written);
  EXPECT_TRUE(clonetest::RunCommand({"ntfscat", image, "/big.bin"}).output == files["/big.bin"]);
  EXPECT_TRUE(Assemble(set_, kFirstDisk, DynamicKind::Striped) == clonetest::ReadFileBytes(image));
}

TEST_F(DynamicVolumeTest, ASnapshotHoldsTheVolumeAsItWas) {
  for (const DynamicKind kind : {DynamicKind::Striped, DynamicKind::Raid5}) {
    const auto& v = set_.volumes.at(kind);
    const std::string letter = kind == DynamicKind::Striped ? "E:" : "R:";
    std::map<std::string, std::string> files;
    clonetest::PutNtfsOnVolume(machine_, v, letter.substr(0, 1), &files);
    const std::string before = clonetest::ReadVolumeThroughLayer(v.guidPath, 0, v.sizeBytes);
    IVssBackupComponents* backup = nullptr;
    ASSERT_EQ(CreateVssBackupComponentsInternal(&backup), S_OK);
    ASSERT_EQ(backup->InitializeForBackup(), S_OK);
    VSS_ID setId{};
    VSS_ID snapshotId{};
    ASSERT_EQ(backup->StartSnapshotSet(&setId), S_OK);
    std::wstring wide(v.guidPath.begin(), v.guidPath.end());
    ASSERT_EQ(backup->AddToSnapshotSet(wide.data(), VSS_ID{}, &snapshotId), S_OK);
    IVssAsync* async = nullptr;
    ASSERT_EQ(backup->DoSnapshotSet(&async), S_OK);
    async->Wait();
    async->Release();
    VSS_SNAPSHOT_PROP prop{};
    ASSERT_EQ(backup->GetSnapshotProperties(snapshotId, &prop), S_OK);
    std::string shadow;
    for (const WCHAR* p = prop.m_pwszSnapshotDeviceObject; *p; ++p) shadow += static_cast<char>(*p);
    VssFreeSnapshotPropertiesInternal(&prop);
    // Writes after it: a file through the letter, bytes through the volume.
    ASSERT_TRUE(platform::WriteDriveFile(letter + "\\later.bin", std::string(200000, 'l'), false));
    clonetest::WriteVolumeThroughLayer(v.guidPath, 5 * clonetest::kDynamicStripeBytes, std::string(4096, 'z'));
    EXPECT_FALSE(clonetest::ReadVolumeThroughLayer(v.guidPath, 0, v.sizeBytes) == before);
    EXPECT_TRUE(clonetest::ReadVolumeThroughLayer(shadow, 0, v.sizeBytes) == before);
    backup->Release();
  }
}

// A striped or RAID-5 volume's columns are the ones its records' column
// indexes name, whatever order their ids run in: what is written through the
// volume is the volume ldmtool describes on the disk images, every row's
// units XOR to zero there, and it reads back.
TEST(DynamicColumnOrder, ColumnsFollowTheRecordsIndexesNotTheirIds) {
  struct Case {
    const char* name;
    DynamicKind kind;
    clonetest::ColumnIds ids;
  };
  const Case cases[] = {
      {"striped, ids reversed", DynamicKind::Striped, clonetest::ColumnIds::Reversed},
      {"striped, ids shuffled", DynamicKind::Striped, clonetest::ColumnIds::Shuffled},
      {"raid-5, ids reversed", DynamicKind::Raid5, clonetest::ColumnIds::Reversed},
      {"raid-5, ids shuffled", DynamicKind::Raid5, clonetest::ColumnIds::Shuffled},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    const auto set = clonetest::MakeDynamicDisks(machine, 0, {}, c.ids);
    const auto& v = set.volumes.at(c.kind);
    const auto described = clonetest::LdmtoolVolumeOf(set.images, v.guid);
    ASSERT_EQ(described.partitions.size(), 3u);
    ASSERT_EQ(described.sizeBytes, v.sizeBytes);
    const std::string expected = Pattern(v.sizeBytes, seed++);
    clonetest::WriteVolumeThroughLayer(v.guidPath, 0, expected);
    EXPECT_TRUE(clonetest::AssembleStripedVolume(set.images, described) == expected);
    EXPECT_TRUE(clonetest::ReadVolumeThroughLayer(v.guidPath, 0, v.sizeBytes) == expected);
    if (c.kind != DynamicKind::Raid5) continue;
    std::vector<std::string> disks;
    for (const auto& image : set.images) disks.push_back(clonetest::ReadFileBytes(image));
    const uint64_t s = described.chunkBytes;
    for (uint64_t row = 0; (row + 1) * s <= described.partitions[0].length; ++row) {
      std::string sum(s, '\0');
      for (const auto& column : described.partitions) {
        const std::string unit = disks[column.image].substr(column.offset + row * s, s);
        for (uint64_t i = 0; i < s; ++i) sum[i] = static_cast<char>(sum[i] ^ unit[i]);
      }
      ASSERT_TRUE(sum == std::string(s, '\0')) << "row " << row;
    }
  }
}

// The machine's volumes are the dynamic volumes; the dynamic disks' LDM
// partitions (MBR type 0x42; GPT data and metadata) are none, while a basic
// partition beside them is one.
TEST_F(DynamicVolumeTest, TheLdmPartitionsAreNoVolumes) {
  std::vector<std::string> dynamic;
  for (const auto& [kind, v] : set_.volumes) dynamic.push_back(v.guidPath);
  std::sort(dynamic.begin(), dynamic.end());
  auto listed = clonetest::ListVolumes();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, dynamic);

  struct Case {
    const char* name;
    clonetest::PartitionTable table;
    std::string ldmType;
    std::string basicType;
  };
  const Case cases[] = {
      {"MBR", clonetest::PartitionTable::Mbr, "42", "7"},
      {"GPT data", clonetest::PartitionTable::Gpt, "AF9B60A0-1431-4F62-BC68-3311714A69AD",
       "EBD0A0A2-B9E5-4433-87C0-68B9B4A5EBA0"},
      {"GPT metadata", clonetest::PartitionTable::Gpt, "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3",
       "EBD0A0A2-B9E5-4433-87C0-68B9B4A5EBA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    const std::string disk = machine.dir().File("disk.img");
    clonetest::MakePartitionedDisk(disk, 16 << 20, c.table, {{2048, 8192, c.ldmType}, {10240, 8192, c.basicType}});
    machine.AddDisk(0, disk);
    const auto volumes = platform::ListVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].partition.startByte, 10240u * 512);
    EXPECT_EQ(volumes[0].partition.number, 2u);
  }
}

// A volume is refused, never read as a wrong copy, when a disk of its group
// is missing, its layout is one the layer does not serve, or the column
// indexes of its striped records do not name each column once; its extents
// are still answered, and the cause is printed.
TEST(DynamicVolumeRefusal, VolumesThatCannotBeServedWholeAreRefused) {
  struct Case {
    const char* name;
    bool dropLastDisk;
    uint8_t componentType;
    int64_t columnIndexes[2];
    const char* cause;
  };
  constexpr int64_t kInOrder = clonetest::kColumnInListOrder;
  constexpr int64_t kNone = clonetest::kNoColumnIndex;
  const Case cases[] = {
      {"a disk missing", true, 2, {kInOrder, kInOrder}, "a disk of its group is missing"},
      {"an unknown component type", false, 9, {kInOrder, kInOrder}, "volume type 0 is not one the layer serves"},
      {"striped, a column index missing", false, 1, {0, kNone}, "partition 22 of component 11 has no column index"},
      {"striped, a column index repeated", false, 1, {1, 1}, "partitions 21 and 22 of component 11 have the same column index 1"},
      {"striped, a column index out of range", false, 1, {0, 2}, "partition 22 of component 11 has column index 2 of 2 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    clonetest::LdmDatabaseLayout database;
    database.disks = {{101, "5e1c7d2a-0b3f-4c8e-9a6d-0000000000b0"}, {102, "5e1c7d2a-0b3f-4c8e-9a6d-0000000000b1"}};
    const char* guid = "d1a00000-0000-4000-8000-0000000000ff";
    database.volumes = {{1, "Volume1", guid, 8192, 0x07, "", ""}};
    database.components = {{11, 1, c.componentType, c.componentType == 1 ? 128u : 0u}};
    database.partitions = {{21, 11, 101, 0, 0, 4096, c.columnIndexes[0]}, {22, 11, 102, 0, 4096, 4096, c.columnIndexes[1]}};
    const int disks = c.dropLastDisk ? 1 : 2;
    std::vector<clonetest::DynamicExtent> extents;
    for (int d = 0; d < 2; ++d) {
      const std::string image = machine.dir().File("d" + std::to_string(d) + ".img");
      clonetest::WriteLdmDisk(image, 8 << 20, database.disks[d].guid, database);
      if (d < disks) machine.AddDisk(static_cast<unsigned>(d), image);
      extents.push_back({static_cast<unsigned>(d), clonetest::kLdmLogicalDiskStart * 512, 4096 * 512});
    }
    machine.AddDynamicVolume(guid, extents);
    const std::string path = std::string("\\\\?\\Volume{") + guid + "}";
    testing::internal::CaptureStderr();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(printed.find(c.cause), std::string::npos) << printed;
    char buffer[512];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME);
    GET_LENGTH_INFORMATION length{};
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME);
    struct {
      VOLUME_DISK_EXTENTS head;
      DISK_EXTENT more[1];
    } answer{};
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &answer, sizeof answer, &got, nullptr));
    CloseHandle(h);
    char fs[MAX_PATH] = {};
    EXPECT_FALSE(GetVolumeInformationA((path + "\\").c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH));
  }
}

}  // namespace
