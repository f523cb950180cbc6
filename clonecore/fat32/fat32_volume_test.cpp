/*
 * Tests CFAT32Volume on volume images placed on emulated disks: which boot sectors are accepted,
 * with what geometry and log text, the one run GetValidBlocks produces, how OpenVolume behaves on
 * a second open and with a bad flag, and a full copy of a FAT32 volume into a partition of another
 * disk through the disk path. Each test logs into its own folder, and Log reads that file back for
 * the texts. VolumeOnDisk wraps a raw volume image in a disk with one MBR partition and returns
 * the name that opens it.
 */
#include "fat32_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "disk_images.h"
#include "file_api.h"
#include "log_writer.h"
#include "machine_fixture.h"
#include "temp_dir.h"
#include "volume_naming.h"

namespace {

using clonetest::PartitionPlan;
using clonetest::PartitionTable;

constexpr uint64_t kMiB = 1ull << 20;

// Logs into a folder of the test so the tests can look for the texts.
class Fat32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = machine_.dir().File("Logs/");
    std::filesystem::create_directories(logs_);
    CLogWriter::SetLogFilePath(logs_.c_str(), true);
    CLogWriter::OpenLogFile();
  }
  std::string Log() {
    // The writer is released before the file is read, and Log is called after each case's work is
    // done.
    CLogWriter::ReleaseInstance();
    return clonetest::ReadFileBytes(CLogWriter::CurrentLogPath());
  }
  clonetest::MachineFixture machine_;
  std::string logs_;
};

// Opens a file as a volume through the layer: the image is placed as disk 9
// with one partition covering it.
std::wstring VolumeOnDisk(clonetest::MachineFixture& machine, const std::string& volumeImage, unsigned disk) {
  const uint64_t size = std::filesystem::file_size(volumeImage);
  const std::string image = machine.dir().File("disk" + std::to_string(disk) + ".img");
  // The disk is the volume plus 2 MiB, with the partition at sector 2048 (byte 1048576) and
  // exactly size / 512 sectors long; an 8 MiB volume gives a 10 MiB disk.
  clonetest::MakePartitionedDisk(image, size + 2 * kMiB, PartitionTable::Mbr, {PartitionPlan{2048, size / 512, "c"}});
  clonetest::PlaceVolume(image, volumeImage, 2048 * 512);
  machine.AddDisk(disk, image);
  return L"\\\\.\\Harddisk" + std::to_wstring(disk) + L"Partition1";
}

TEST_F(Fat32Test, BootSectorTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool accepted;
    const char* logText;
    unsigned bytesPerSector, sectorsPerCluster;
  };
  auto fat32 = [](unsigned sector, unsigned cluster) {
    return [=](const std::string& path) {
      clonetest::MakeFat32Image(path, {.sizeBytes = 8 * kMiB, .sectorSize = sector, .sectorsPerCluster = cluster});
    };
  };
  using Patches = std::vector<std::pair<size_t, std::string>>;
  // Each patched image starts from a valid 512-byte, 8-sectors-per-cluster volume and overwrites
  // boot sector bytes at the offsets CFAT32Volume reads.
  auto patchedAll = [&](Patches patches) {
    return [=](const std::string& path) {
      fat32(512, 8)(path);
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      for (const auto& [offset, bytes] : patches) {
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      ASSERT_TRUE(file.good());
    };
  };
  auto patched = [&](size_t offset, std::string bytes) { return patchedAll({{offset, bytes}}); };
  // In "odd-sector-size" the little-endian bytes 00 03 make 768, which is not a power of two;
  // "no-total-sectors" zeroes both the 16-bit and the 32-bit count.
  const Case cases[] = {
      {"fat32-512-1", fat32(512, 1), true, "Read bpb success", 512, 1},
      {"fat32-512-8", fat32(512, 8), true, "Read bpb success", 512, 8},
      {"fat32-4096-2", fat32(4096, 2), true, "Read bpb success", 4096, 2},
      {"fat32-1024-64", fat32(1024, 64), true, "Read bpb success", 1024, 64},
      {"fat16",
       [](const std::string& p) {
         clonetest::RunChecked({"truncate", "-s", "16M", p});
         clonetest::RunChecked({"mkfs.fat", "-F", "16", p});
       },
       false, "Boot sector:is not FAT32[", 0, 0},
      {"ntfs", [](const std::string& p) { clonetest::MakeNtfsImage(p, {.sizeBytes = 4 * kMiB}); }, false,
       "Boot sector:is not FAT32[", 0, 0},
      {"fat16-type-field", patched(0x52, "FAT16   "), false, "Boot sector:is not FAT32[FAT16   ]", 0, 0},
      {"bad-signature", patched(0x1FE, "\x55\xAB"), false, "Boot sector is invalid", 0, 0},
      {"zero-bytes-per-sector", patched(0x0B, std::string("\0\0", 2)), false, "Boot sector is invalid", 0, 0},
      {"zero-sectors-per-cluster", patched(0x0D, std::string("\0", 1)), false, "Boot sector is invalid", 0, 0},
      {"odd-sector-size", patched(0x0B, std::string("\x00\x03", 2)), false, "Boot sector is invalid", 0, 0},
      {"no-total-sectors", patchedAll({{0x13, std::string(2, '\0')}, {0x20, std::string(4, '\0')}}), false,
       "Boot sector is invalid", 0, 0},
  };
  // Disk numbers from 10 up, so every case gets a disk of its own.
  unsigned disk = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = machine_.dir().File(std::string(c.name) + ".img");
    c.make(image);
    const std::wstring name = VolumeOnDisk(machine_, image, disk++);
    CFAT32Volume volume;
    EXPECT_EQ(volume.OpenAndReadVolumeInfo(name.c_str(), 'F'), c.accepted);
    // 'F' is kept even when the volume is refused, since the letter is stored before the volume is
    // opened.
    EXPECT_EQ(volume.GetVolPathName(), 'F');
    if (c.accepted) {
      EXPECT_EQ(volume.GetBytesPerSector(), c.bytesPerSector);
      EXPECT_EQ(volume.GetSectorsPerCluster(), c.sectorsPerCluster);
      EXPECT_EQ(volume.GetClusterSize(), c.bytesPerSector * c.sectorsPerCluster);
      // The whole image is the volume: 8 MiB / 4096 = 2048 sectors in the 4096-byte case.
      EXPECT_EQ(volume.GetTotalSectors(), std::filesystem::file_size(image) / c.bytesPerSector);
    } else {
      EXPECT_EQ(volume.GetBytesPerSector(), 0u);  // nothing taken from a refused sector
    }
    volume.CloseVolume();
    EXPECT_NE(Log().find(c.logText), std::string::npos) << c.logText;
  }
}

TEST_F(Fat32Test, OneRunOverTheWholeVolumeAndSecondOpenCloses) {
  const std::string image = machine_.dir().File("fat.img");
  clonetest::MakeFat32Image(image, {.sizeBytes = 16 * kMiB, .sectorsPerCluster = 1});
  const std::wstring name = VolumeOnDisk(machine_, image, 3);
  CFAT32Volume volume;
  // Null arguments are refused with 0 even before any open.
  EXPECT_EQ(volume.GetValidBlocks(nullptr, nullptr), 0);
  ASSERT_TRUE(volume.OpenAndReadVolumeInfo(name.c_str(), 'x'));  // not an upper-case letter: not stored
  EXPECT_EQ(volume.GetVolPathName(), 0);
  CSList<tagValid_Cluster> runs;
  uint32_t total = 0;
  // 16 MiB / 512 = 32768 sectors, one run from sector 0.
  ASSERT_EQ(volume.GetValidBlocks(&runs, &total), 2);
  ASSERT_EQ(runs.GetCount(), 1u);
  EXPECT_EQ(runs.GetHead()->entry->start, 0u);
  EXPECT_EQ(runs.GetHead()->entry->count, 16 * kMiB / 512);
  EXPECT_EQ(total, 16 * kMiB / 512);
  // A second open fails and leaves the volume closed.
  EXPECT_FALSE(volume.OpenVolume(name.c_str(), 0));
  EXPECT_EQ(volume.hVolume, INVALID_HANDLE_VALUE);
  // Flag 2 is refused; the log line "openflag error:2" is checked at the end.
  EXPECT_FALSE(volume.OpenVolume(name.c_str(), 2));
  // After both failures, opening the same partition by a narrow name still works.
  EXPECT_TRUE(volume.OpenVolume("\\\\.\\Harddisk3Partition1", 0));
  // Read-only open: writing through the handle is refused.
  DWORD done = 0;
  EXPECT_FALSE(WriteFile(volume.hVolume, "x", 1, &done, nullptr));
  volume.CloseVolume();
  const std::string log = Log();
  // Both failed opens leave their messages in the log.
  EXPECT_NE(log.find("Cannot open volume"), std::string::npos);
  EXPECT_NE(log.find("openflag error:2"), std::string::npos);
}

// A partitioned disk with an empty FAT32-sized partition; a source FAT32
// volume is copied into it the way the engine and the receiver do.
class Fat32CopyTest : public Fat32Test, public ::testing::WithParamInterface<PartitionTable> {};

TEST_P(Fat32CopyTest, CopyThroughTheDiskIsByteIdentical) {
  const std::string source = machine_.dir().File("source.img");
  // The source's hidden sectors match the 4096-sector start of the target partition below.
  clonetest::MakeFat32Image(source, {.sizeBytes = 12 * kMiB, .sectorsPerCluster = 1, .hiddenSectors = 4096});
  // Data in the free area so the copy carries more than metadata.
  std::string bytes = clonetest::ReadFileBytes(source);
  // 300000 bytes from byte 8388608 give the copy data beyond the file system's metadata.
  for (size_t i = 0; i < 300000; ++i) bytes[8 * kMiB + i] = static_cast<char>(i * 7 + 1);
  ASSERT_TRUE(clonetest::WriteFileBytes(source, bytes));
  const std::wstring sourceName = VolumeOnDisk(machine_, source, 1);

  const std::string target = machine_.dir().File("target.img");
  const uint64_t sectors = 12 * kMiB / 512;
  // A 16 MiB target disk whose one partition starts at sector 4096 and has the source's 24576
  // sectors.
  clonetest::MakePartitionedDisk(target, 16 * kMiB, GetParam(), {PartitionPlan{4096, sectors, GetParam() == PartitionTable::Mbr ? "c" : ""}});
  machine_.AddDisk(2, target);

  CFAT32Volume src;
  ASSERT_TRUE(src.OpenAndReadVolumeInfo(sourceName.c_str(), 'E'));
  CSList<tagValid_Cluster> runs;
  uint32_t total = 0;
  ASSERT_EQ(src.GetValidBlocks(&runs, &total), 2);

  CFAT32Volume dst;
  dst.pHardDisk = std::make_shared<CHardDisk>(2);
  ASSERT_TRUE(dst.pHardDisk->OpenDisk());
  dst.pPartition = new stPartitionInfo;
  dst.pPartition->begin = 4096 * 512;
  // The partition spans bytes 2097152 to 2097152 + 12582912 = 14680064.
  dst.pPartition->end = dst.pPartition->begin + sectors * 512;
  dst.pPartition->diskNumber = 2;
  // 2048 sectors is 1 MiB, so the single 24576-sector run takes 12 transfers.
  constexpr uint32_t kChunk = 2048;  // sectors per transfer
  std::vector<uint8_t> buffer(kChunk * 512);
  for (tagValid_Cluster* run : runs) {
    for (uint64_t s = run->start; s < run->start + run->count; s += kChunk) {
      // The last transfer of a run takes only what is left.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, run->start + run->count - s));
      ASSERT_TRUE(src.ReadDataToBuffer(s, n, buffer.data()));
      // The source's sector numbers are reused; WriteDisk places them from the partition's start.
      ASSERT_TRUE(dst.WriteDisk(s, n, buffer.data()));
    }
  }
  src.CloseVolume();
  // Checks that the copied boot sector reads back through the disk path.
  ASSERT_TRUE(dst.ReadBpbData(true));
  EXPECT_EQ(dst.GetBytesPerSector(), 512u);
  EXPECT_EQ(dst.GetSectorsPerCluster(), 1u);
  EXPECT_EQ(dst.GetTotalSectors(), 0u);  // the disk form does not take the total
  dst.pHardDisk->CloseDisk();

  const std::string cut = machine_.dir().File("cut.img");
  // Cuts the partition's bytes out of the target so they can be compared with the source image.
  clonetest::CutVolume(target, 4096 * 512, sectors * 512, cut);
  EXPECT_EQ(clonetest::ReadFileBytes(cut), clonetest::ReadFileBytes(source));
  // fsck.fat with -n only checks the copy and changes nothing.
  const auto fsck = clonetest::RunCommand({"fsck.fat", "-n", cut});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

// The copy runs once into an MBR target and once into a GPT target.
INSTANTIATE_TEST_SUITE_P(Tables, Fat32CopyTest, ::testing::Values(PartitionTable::Mbr, PartitionTable::Gpt));

}  // namespace
