/*
 * Tests CHardDisk and a volume's ReadDisk/WriteDisk against an 8 MiB image attached as disk 4,
 * once with an MBR table and once with a GPT table. SetUp builds two adjacent partitions, opens
 * the disk through a CHardDisk and gives a CFAT32Volume a partition spanning the first one, so the
 * sector numbers these tests pass count from that partition's start. The tests check that
 * transfers stay inside the partition and the disk, that writes taking different handles keep
 * their order, that zeroing the boot signature hides the volumes until it is put back, and that an
 * opened volume reports its disk and partition.
 */
#include "hard_disk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clone_volume.h"
#include "command.h"
#include "disk_images.h"
#include "fat32_volume.h"
#include "machine_fixture.h"
#include "volume_list.h"
#include "volume_naming.h"

namespace {

using clonetest::PartitionPlan;
using clonetest::PartitionTable;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kStart = 2048;  // partition start, sectors
// The first partition is 4096 sectors (2 MiB) from sector 2048; the second follows at sector 6144
// with 2048 sectors, ending at sector 8192 of the 16384-sector image.
constexpr uint64_t kSectors = 4096;

std::vector<std::string> Volumes() { return clonetest::ListVolumes(); }

class HardDiskTest : public ::testing::TestWithParam<PartitionTable> {
 protected:
  void SetUp() override {
    image_ = machine_.dir().File("disk.img");
    clonetest::MakePartitionedDisk(image_, 8 * kMiB, GetParam(),
                                   {PartitionPlan{kStart, kSectors, ""}, PartitionPlan{kStart + kSectors, 2048, ""}});
    // Disk number 4 must match the CHardDisk built next and the disk number
    // PartitionInfoFromAnOpenVolume expects.
    machine_.AddDisk(4, image_);
    volume_.pHardDisk = std::make_shared<CHardDisk>(4);
    ASSERT_TRUE(volume_.pHardDisk->OpenDisk());
    volume_.pPartition = new stPartitionInfo;
    // Byte bounds of the first partition: 2048*512 = 1048576 up to 6144*512 = 3145728; the
    // volume's sector 0 is image sector 2048.
    volume_.pPartition->begin = kStart * 512;
    volume_.pPartition->end = (kStart + kSectors) * 512;
  }
  clonetest::MachineFixture machine_;
  std::string image_;
  CFAT32Volume volume_;
};

TEST_P(HardDiskTest, TransfersStayInsideThePartition) {
  std::vector<uint8_t> sector(512, 0xA5);
  EXPECT_TRUE(volume_.WriteDisk(kSectors - 1, 1, sector.data()));  // the last sector
  std::vector<uint8_t> back(512);
  EXPECT_TRUE(volume_.ReadDisk(kSectors - 1, 1, back.data()));
  EXPECT_EQ(back, sector);
  // Snapshot of the whole image, so the refused calls below can be shown to have written nothing.
  const std::string before = clonetest::ReadFileBytes(image_);
  struct Case {
    uint64_t start;
    uint32_t count;
  };
  // Worked numbers: 2^55 sectors times 512 is 2^64, a byte offset of 0 after wrapping; 2^23
  // sectors times 512 is 2^32, a byte count of 0 in 32 bits.
  const Case refused[] = {
      {kSectors, 1},        // one beyond
      {kSectors - 1, 2},    // crosses the end
      {1ull << 55, 1},      // a start whose byte offset wraps
      {UINT64_MAX / 512, 1},
      {0, 1u << 23},        // a byte count that wraps 32 bits
      {0, 0xFFFFFFFFu},
  };
  // Only 16 sectors long; every case here must be refused before any transfer happens.
  std::vector<uint8_t> big(8192);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.start);
    EXPECT_FALSE(volume_.WriteDisk(c.start, c.count, big.data()));
    EXPECT_FALSE(volume_.ReadDisk(c.start, c.count, big.data()));
  }
  EXPECT_EQ(clonetest::ReadFileBytes(image_), before);
  EXPECT_EQ(clonetest::ReadFileBytes(image_).substr((kStart + kSectors - 1) * 512, 512),
            std::string(512, '\xA5'));
}

// Aligned writes take the uncached handle, the others the cached one; in
// any order, the later write wins, for readers of the disk and of the image.
TEST_P(HardDiskTest, CachedAndUncachedWritesKeepTheirOrder) {
  std::unique_ptr<uint8_t, decltype(&std::free)> aligned(
      static_cast<uint8_t*>(std::aligned_alloc(CHardDisk::kUnbufferedAlignment, 8192)), &std::free);
  ASSERT_NE(aligned, nullptr);
  std::memset(aligned.get(), 'A', 8192);
  ASSERT_TRUE(volume_.WriteDisk(8, 16, aligned.get()));  // byte 4096 of the partition: aligned
  const std::vector<uint8_t> b(512, 'B');
  // A single 512-byte write from an unaligned vector, placed inside the 'A' range written just
  // before.
  ASSERT_TRUE(volume_.WriteDisk(9, 1, b.data()));
  std::memset(aligned.get(), 'C', 4096);
  // Rewrites sectors 8 to 15 after the 'B' at sector 9, so 'B' must not survive.
  ASSERT_TRUE(volume_.WriteDisk(8, 8, aligned.get()));
  const std::vector<uint8_t> d(512, 'D');
  ASSERT_TRUE(volume_.WriteDisk(16, 1, d.data()));
  ASSERT_TRUE(volume_.pHardDisk->Flush());

  // Sectors 8 to 15 hold 'C' (4096 bytes), sector 16 'D' (512), sectors 17 to 23 the remaining 'A'
  // (7 * 512 = 3584).
  const std::string expected = std::string(4096, 'C') + std::string(512, 'D') + std::string(3584, 'A');
  std::vector<uint8_t> back(8192);
  ASSERT_TRUE(volume_.ReadDisk(8, 16, back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), expected);
  // The same bytes in the file, at 1048576 + 4096 = 1052672.
  EXPECT_EQ(clonetest::ReadFileBytes(image_).substr(kStart * 512 + 4096, 8192), expected);
}

// A transfer that reaches past the end of the disk fails and says why in the
// last error, read or write, whichever handle it takes.
TEST_P(HardDiskTest, TransfersPastTheEndOfTheDiskFailWithTheirError) {
  // These calls go to CHardDisk directly, so offsets are bytes from the start of the disk, not
  // sectors of the partition; 8 MiB is the disk's end.
  CHardDisk& disk = *volume_.pHardDisk;
  const std::string before = clonetest::ReadFileBytes(image_);
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
      static_cast<uint8_t*>(std::aligned_alloc(CHardDisk::kUnbufferedAlignment, 8192)), &std::free);
  ASSERT_NE(buffer, nullptr);
  std::memset(buffer.get(), 'E', 8192);
  struct Case {
    const char* name;
    bool write;
    uint64_t offset;
    uint32_t size;
    DWORD error;
  } cases[] = {
      {"read across the end", false, 8 * kMiB - 512, 1024, ERROR_HANDLE_EOF},
      {"read at the end", false, 8 * kMiB, 512, ERROR_HANDLE_EOF},
      {"cached write across the end", true, 8 * kMiB - 512, 1024, ERROR_SECTOR_NOT_FOUND},
      {"uncached write across the end", true, 8 * kMiB - 4096, 8192, ERROR_SECTOR_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Cleared first, so a code left from an earlier call cannot satisfy the check.
    SetLastError(ERROR_SUCCESS);
    const bool done = c.write ? disk.WriteDiskBySector(c.offset, c.size, buffer.get())
                              : disk.ReadDiskBySector(c.offset, c.size, buffer.get());
    EXPECT_FALSE(done) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  // No case writes even the part of its range that lies inside the disk.
  EXPECT_EQ(clonetest::ReadFileBytes(image_), before);
}

TEST_P(HardDiskTest, HidingTheSignatureHidesTheVolumesUntilRestored) {
  const auto volumesBefore = Volumes();
  ASSERT_EQ(volumesBefore.size(), 2u);
  const std::string layoutBefore = clonetest::RunChecked({"sfdisk", "-d", image_});
  const std::string sector0 = clonetest::ReadFileBytes(image_).substr(0, 512);
  CHardDisk& disk = *volume_.pHardDisk;

  // Only 0 and 0x55AA are accepted; the byte-swapped value, a near miss and 1 are refused without
  // touching sector 0.
  for (uint16_t bad : {uint16_t{0xAA55}, uint16_t{0x55AB}, uint16_t{1}}) EXPECT_FALSE(disk.SetMBRSignature(bad));
  EXPECT_EQ(clonetest::ReadFileBytes(image_).substr(0, 512), sector0);

  ASSERT_TRUE(disk.SetMBRSignature(0));
  ASSERT_TRUE(disk.Rescan());
  const std::string hidden = clonetest::ReadFileBytes(image_).substr(0, 512);
  EXPECT_EQ(hidden.substr(0, 510), sector0.substr(0, 510));
  // Only bytes 510 and 511 change; the partition entries before them stay as they were.
  EXPECT_EQ(hidden.substr(510), std::string(2, '\0'));
  EXPECT_TRUE(Volumes().empty());
  // sfdisk refuses the image without the signature, for the GPT disk as well as the MBR one.
  EXPECT_NE(clonetest::RunCommand({"sfdisk", "-d", image_}).exitCode, 0);

  // Writing 0x55AA puts the original two bytes back, so sector 0 matches byte for byte.
  ASSERT_TRUE(disk.SetMBRSignature(0x55AA));
  ASSERT_TRUE(disk.Rescan());
  EXPECT_EQ(clonetest::ReadFileBytes(image_).substr(0, 512), sector0);
  EXPECT_EQ(clonetest::RunChecked({"sfdisk", "-d", image_}), layoutBefore);
  EXPECT_EQ(Volumes(), volumesBefore);  // the same GUID paths come back
}

TEST_P(HardDiskTest, PartitionInfoFromAnOpenVolume) {
  CFAT32Volume polled;
  polled.pPartition = new stPartitionInfo;
  uint32_t diskNumber = 0;
  // A fresh volume has no open handle, so the query fails.
  EXPECT_FALSE(polled.GetPartitionInfo(&diskNumber));  // no handle
  // Index 1 is the second partition, the one starting at sector 6144.
  ASSERT_TRUE(polled.OpenVolume(Volumes().at(1).c_str(), 0));
  ASSERT_TRUE(polled.GetPartitionInfo(&diskNumber));
  EXPECT_EQ(diskNumber, 4u);
  EXPECT_EQ(polled.pPartition->diskNumber, 4u);
  EXPECT_EQ(polled.pPartition->partitionNumber, 2u);
  // 6144*512 = 3145728 and 8192*512 = 4194304.
  EXPECT_EQ(polled.pPartition->begin, (kStart + kSectors) * 512);
  EXPECT_EQ(polled.pPartition->end, (kStart + kSectors + 2048) * 512);
  polled.CloseVolume();
}

TEST(HardDiskOpenTest, MissingDiskFailsAndDefaultsHold) {
  clonetest::MachineFixture machine;
  CHardDisk disk;
  // Defaults of an unconfigured CHardDisk: disk number 12 and 512-byte sectors.
  EXPECT_EQ(disk.GetDiskNumber(), 12u);
  EXPECT_EQ(disk.GetSectorSize(), 512u);
  // The fixture has no disks attached, so the open fails and leaves the handle invalid; every
  // later call refuses.
  EXPECT_FALSE(disk.OpenDisk());
  EXPECT_EQ(disk.GetHandle(), INVALID_HANDLE_VALUE);
  uint8_t buffer[512];
  EXPECT_FALSE(disk.ReadDiskBySector(0, 512, buffer));
  EXPECT_FALSE(disk.SetMBRSignature(0x55AA));
  EXPECT_FALSE(disk.Rescan());
}

// Each HardDiskTest case runs twice, once per partition table type.
INSTANTIATE_TEST_SUITE_P(Tables, HardDiskTest, ::testing::Values(PartitionTable::Mbr, PartitionTable::Gpt));

}  // namespace
