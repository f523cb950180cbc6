// ParseMsgProc on a real target disk: every malformed or out-of-place message
// is refused with its status and writes nothing anywhere on the disk (the
// whole image, guard bytes between the partitions included, is compared);
// good messages write exactly their units at their place.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "clone_dst.h"
#include "protocol.h"
#include "target_fixture.h"

namespace {

using receivertest::kMiB;
using receivertest::kSector;
using receivertest::TargetDisk;

// Partition places and sizes are in sectors of kSector bytes; sizes are in bytes.
constexpr uint64_t kNtfsStart = 2048;
constexpr uint64_t kNtfsBytes = 36 * kMiB;
// The FAT32 partition begins 2048 sectors after the NTFS partition's last sector.
constexpr uint64_t kFatStart = kNtfsStart + kNtfsBytes / kSector + 2048;  // a guarded gap between them
constexpr uint64_t kFatBytes = 16 * kMiB;
constexpr uint32_t kCluster = 4096;
// Fills the disk outside the partitions, so comparing the whole image also catches a write that
// lands outside its partition.
constexpr char kGuard = static_cast<char>(0xA5);

// The head holds the type at byte 0, the letter at 1, the file system at 2, a zero at 3, the
// little-endian 32-bit value at 4 and the 64-bit start at 8. The body of bodyBytes bytes follows,
// filled with `fill`. For data messages the value is the unit count and the start is the first
// cluster or sector.
std::vector<uint8_t> Message(uint8_t type, uint8_t letter, uint8_t fileSystem, uint32_t value, uint64_t start,
                             size_t bodyBytes = 0, uint8_t fill = 0x5C) {
  std::vector<uint8_t> m(kCloneHeadSize + bodyBytes, fill);
  m[0] = type;
  m[1] = letter;
  m[2] = fileSystem;
  m[3] = 0;
  PutLe32(m.data() + 4, value);
  PutLe64(m.data() + 8, start);
  return m;
}

// A control message has no body, and the msgval is the value field. Its default letter 'Z' is
// named by no conf line.
std::vector<uint8_t> Control(uint32_t msgval, uint8_t letter = 'Z') { return Message(MSG_TYPE_CTRL, letter, 0, msgval, 0); }

struct MessageProcTest : ::testing::Test {
  clonetest::MachineFixture machine;
  std::unique_ptr<TargetDisk> disk;
  std::unique_ptr<CNTFSCloneDst> job;

  void SetUp() override {
    // The disk ends one MiB past the FAT32 partition, which leaves room for the trailing guard.
    disk = std::make_unique<TargetDisk>(machine, 1, (kFatStart * kSector) + kFatBytes + kMiB,
                                        std::vector<receivertest::TargetPartition>{
                                            {kNtfsStart, kNtfsBytes / kSector, "7"},
                                            {kFatStart, kFatBytes / kSector, "c"}});
    // Guard bytes in the gaps before, between and after the partitions.
    {
      FILE* f = std::fopen(disk->path().c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      const std::vector<char> guard(kMiB, kGuard);
      // The guards cover three areas: from the second sector up to the NTFS start, 1 MiB after the
      // NTFS partition, and 1 MiB after the FAT32 partition. The first sector stays as TargetDisk
      // wrote it.
      for (uint64_t at : {kSector, (kNtfsStart * kSector) + kNtfsBytes, (kFatStart * kSector) + kFatBytes}) {
        std::fseek(f, static_cast<long>(at), SEEK_SET);
        std::fwrite(guard.data(), 1, at == kSector ? kNtfsStart * kSector - kSector : kMiB, f);
      }
      std::fclose(f);
    }
    const std::string ntfs = machine.dir().File("ntfs.img");
    const std::string fat = machine.dir().File("fat.img");
    clonetest::MakeNtfsImage(ntfs, {.sizeBytes = kNtfsBytes, .clusterSize = kCluster, .hiddenSectors = kNtfsStart});
    // With one sector per cluster, FAT32 data units are single sectors of kSector bytes.
    clonetest::MakeFat32Image(fat, {.sizeBytes = kFatBytes, .sectorsPerCluster = 1, .hiddenSectors = kFatStart});
    disk->Place(1, ntfs);
    disk->Place(2, fat);
    // H names a partition without a file system.
    const std::string conf = machine.dir().File("conf.ini");
    // E is bound to partition 1 and F to partition 2. Letters with no line, such as G, are refused
    // with 2005.
    clonetest::WriteFileBytes(conf, disk->Line('E', 1, kNtfsBytes / kSector - 1, 1) + "\n" +
                                        disk->Line('F', 2, kFatBytes / kSector, 2) + "\n");
    job = std::make_unique<CNTFSCloneDst>(conf);
  }
  uint32_t Parse(const std::vector<uint8_t>& m) { return job->ParseMsgProc(m.data(), m.size()); }
  std::string Image() const { return receivertest::ReadImage(disk->path()); }
};

// Both letters are bound first, so each refusal below comes from the message itself and not from a
// missing volume.
TEST_F(MessageProcTest, MalformedAndMisplacedMessagesWriteNothing) {
  ASSERT_EQ(Parse(Control(MSG_CTRL_BEGIN_VOLUME, 'E')), 0u);
  ASSERT_EQ(Parse(Control(MSG_CTRL_BEGIN_VOLUME, 'F')), 0u);
  const uint64_t ntfsClusters = kNtfsBytes / kCluster;
  // The head asks for 2 clusters while the body is 2 * 4096 - 1 bytes. The body must match the
  // unit count times the unit size exactly.
  auto shortBody = Message(MSG_TYPE_DATA, 'E', FS_NTFS, 2, 0, 2 * kCluster - 1);
  auto longBody = Message(MSG_TYPE_DATA, 'E', FS_NTFS, 1, 0, kCluster + 1);
  auto fatLong = Message(MSG_TYPE_DATA, 'F', FS_FAT32, 1, 0, kSector + 1);
  // A control message one byte shorter than the head.
  auto shortControl = Control(MSG_CTRL_RESET);
  shortControl.resize(kCloneHeadSize - 1);
  auto shortData = Message(MSG_TYPE_DATA, 'E', FS_NTFS, 0, 0);
  shortData.resize(kCloneHeadSize - 1);
  // A copied boot sector in the message carrying unit 0, for a volume of
  // `sectors` 512-byte sectors.
  auto bootSector = [](uint8_t fileSystem, uint64_t sectors, uint32_t units, uint32_t unit) {
    // The body is units * unit bytes of zeros. The letter follows the file system: E for NTFS and
    // F for FAT32.
    auto m = Message(MSG_TYPE_DATA, fileSystem == FS_NTFS ? 'E' : 'F', fileSystem, units, 0, uint64_t{units} * unit, 0);
    uint8_t* boot = m.data() + kCloneHeadSize;
    PutLe32(boot + 0x0B, 512);  // and 0x0D, sectors per cluster, 0
    if (fileSystem == FS_NTFS) {
      // NTFS keeps the volume's total sectors as a 64-bit value at 0x28. FAT32 keeps them as a
      // 32-bit value at 0x20.
      PutLe64(boot + 0x28, sectors);
    } else {
      PutLe32(boot + 0x20, static_cast<uint32_t>(sectors));
    }
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    uint32_t status;
  };
  // The expected statuses are 2002 for a malformed head or body, 2005 for an unbound letter, 2006
  // for more units than one message may carry, and 2007 for a range or copied volume outside the
  // partition. UINT64_MAX / 4 clusters of 4096 bytes overflow 64 bits when turned into an offset.
  const std::vector<Case> cases = {
      {"three bytes", {MSG_TYPE_CTRL, 'Z', 0}, 2002},
      {"letter [", Control(MSG_CTRL_RESET, '['), 2002},
      {"letter a", Control(MSG_CTRL_RESET, 'a'), 2002},
      {"letter @", Control(MSG_CTRL_RESET, '@'), 2002},
      {"type 0", Message(0, 'E', FS_NTFS, 1, 0, kCluster), 2002},
      {"status type", Message(MSG_TYPE_STATUS, 'E', FS_NTFS, 1, 0, kCluster), 2002},
      {"short control", shortControl, 2002},
      {"control value 3", Control(3), 2002},
      {"short data head", shortData, 2002},
      {"unbound letter", Message(MSG_TYPE_DATA, 'G', FS_NTFS, 1, 0, kCluster), 2005},
      {"FAT32 byte on NTFS", Message(MSG_TYPE_DATA, 'E', FS_FAT32, 8, 0, kCluster), 2002},
      {"NTFS byte on FAT32", Message(MSG_TYPE_DATA, 'F', FS_NTFS, 1, 0, kSector), 2002},
      {"unknown file system", Message(MSG_TYPE_DATA, 'E', 3, 1, 0, kCluster), 2002},
      {"body one byte short", shortBody, 2002},
      {"body one byte long", longBody, 2002},
      {"FAT32 body long", fatLong, 2002},
      {"8193 clusters", Message(MSG_TYPE_DATA, 'E', FS_NTFS, 8193, 0, 0), 2006},
      {"65537 sectors", Message(MSG_TYPE_DATA, 'F', FS_FAT32, 65537, 0, 0), 2006},
      {"last cluster plus one", Message(MSG_TYPE_DATA, 'E', FS_NTFS, 1, ntfsClusters, kCluster), 2007},
      {"across the end", Message(MSG_TYPE_DATA, 'E', FS_NTFS, 2, ntfsClusters - 1, 2 * kCluster), 2007},
      {"cluster overflows sectors", Message(MSG_TYPE_DATA, 'E', FS_NTFS, 1, UINT64_MAX / 4, kCluster), 2007},
      {"cluster at the top", Message(MSG_TYPE_DATA, 'E', FS_NTFS, 1, UINT64_MAX, kCluster), 2007},
      {"FAT32 sector past the end", Message(MSG_TYPE_DATA, 'F', FS_FAT32, 1, kFatBytes / kSector, kSector), 2007},
      {"FAT32 sector at the top", Message(MSG_TYPE_DATA, 'F', FS_FAT32, 1, UINT64_MAX, kSector), 2007},
      {"file system 0 is a no-op", Message(MSG_TYPE_DATA, 'E', FS_NONE, 1, 0, kCluster), 0},
      // The copied volume does not fit its partition: refused before any write.
      {"NTFS copy one cluster larger", bootSector(FS_NTFS, kNtfsBytes / kSector + 8, 1, kCluster), 2007},
      {"NTFS copy twice as large", bootSector(FS_NTFS, 2 * kNtfsBytes / kSector, 1, kCluster), 2007},
      {"FAT32 copy one sector larger", bootSector(FS_FAT32, kFatBytes / kSector + 1, 8, kSector), 2007},
  };
  // A case that returns the right status but writes anything still fails here, and its name is
  // reported. This includes the FS_NONE case, which returns 0.
  const std::string before = Image();
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.message), c.status) << c.name;
    EXPECT_TRUE(receivertest::ImageEquals(disk->path(), before)) << c.name << " wrote to the disk";
  }
  // A null message with a non-zero length is refused with 2002.
  EXPECT_EQ(job->ParseMsgProc(nullptr, 16), 2002u);
  // Nothing above moved the position.
  const stCloneHead status = job->Status().StatusMessage();
  // '[' with LastLCN 0 is the position a fresh or Reset latch reports.
  EXPECT_EQ(status.head.volPathName, '[');
  EXPECT_EQ(status.LastLCN, 0u);
}

TEST_F(MessageProcTest, DataLandsAtItsPlaceAndMovesThePosition) {
  ASSERT_EQ(Parse(Control(MSG_CTRL_BEGIN_VOLUME, 'E')), 0u);
  ASSERT_EQ(Parse(Control(MSG_CTRL_BEGIN_VOLUME, 'F')), 0u);
  const std::string before = Image();
  // The largest NTFS message (8192 clusters of 4096 bytes) and one FAT32 run.
  const uint64_t lcn = 100;
  // 8192 clusters from LCN 100 move the position to E with LastLCN 8292.
  ASSERT_EQ(Parse(Message(MSG_TYPE_DATA, 'E', FS_NTFS, 8192, lcn, 8192 * kCluster, 0x11)), 0u);
  stCloneHead status = job->Status().StatusMessage();
  EXPECT_EQ(status.head.volPathName, 'E');
  EXPECT_EQ(status.LastLCN, lcn + 8192);
  ASSERT_EQ(Parse(Message(MSG_TYPE_DATA, 'F', FS_FAT32, 3, 40, 3 * kSector, 0x22)), 0u);
  status = job->Status().StatusMessage();
  EXPECT_EQ(status.head.volPathName, 'E');  // FAT32 data leaves it
  EXPECT_EQ(status.LastLCN, lcn + 8192);

  std::string expected = before;
  // Units land relative to the partition start. For NTFS that is kNtfsStart sectors plus 100 *
  // 4096 bytes; for FAT32 it is sector kFatStart + 40.
  std::memset(expected.data() + kNtfsStart * kSector + lcn * kCluster, 0x11, 8192 * kCluster);
  std::memset(expected.data() + (kFatStart + 40) * kSector, 0x22, 3 * kSector);
  EXPECT_TRUE(Image() == expected);

  // A RESET in a fresh run puts the position back to '[' and 0.
  ASSERT_EQ(Parse(Control(MSG_CTRL_RESET)), 0u);
  status = job->Status().StatusMessage();
  EXPECT_EQ(status.head.volPathName, '[');
  EXPECT_EQ(status.LastLCN, 0u);
}

TEST_F(MessageProcTest, ControlMessagesBindHideAndEnd) {
  EXPECT_EQ(Parse(Control(MSG_CTRL_BEGIN_VOLUME, 'G')), 2005u);  // no VOLUME_INFO_ line
  EXPECT_EQ(Parse(Control(MSG_CTRL_BEGIN_VOLUME, 'E')), 0u);
  // Binding records the partition's start sector as the volume's hidden sectors.
  EXPECT_EQ(job->Table().OriDataOf('E' - 'A').hiddenSectors, kNtfsStart);
  EXPECT_EQ(Parse(Control(MSG_CTRL_BEGIN_DATA)), 0u);
  const std::string image = Image();
  // BEGIN_DATA zeroes bytes 510 and 511 of the disk's first sector, the boot signature.
  EXPECT_EQ(image[510], 0);  // hidden while data arrives
  EXPECT_EQ(image[511], 0);
  // Sent again after a reconnection, the begin messages change nothing.
  ASSERT_EQ(Parse(Message(MSG_TYPE_DATA, 'E', FS_NTFS, 1, 40, kCluster, 0x33)), 0u);
  ASSERT_EQ(Parse(Control(MSG_CTRL_RESET)), 0u);
  ASSERT_EQ(Parse(Message(MSG_TYPE_DATA, 'E', FS_NTFS, 1, 41, kCluster, 0x33)), 0u);
  const std::string written = Image();
  // After the writes the position is E with LastLCN 42. Repeating BEGIN_VOLUME, BEGIN_DATA and a
  // second RESET leaves the image, the position and the binding as they were.
  EXPECT_EQ(Parse(Control(MSG_CTRL_BEGIN_VOLUME, 'E')), 0u);
  EXPECT_EQ(Parse(Control(MSG_CTRL_BEGIN_DATA)), 0u);
  EXPECT_EQ(Parse(Control(MSG_CTRL_RESET)), 0u);
  EXPECT_TRUE(Image() == written);
  EXPECT_EQ(job->Status().StatusMessage().LastLCN, 42u);
  EXPECT_EQ(job->Table().OriDataOf('E' - 'A').hiddenSectors, kNtfsStart);
  // WorthRestoring becomes true only once END_CLONE has moved the run to kDone.
  EXPECT_FALSE(job->Run().WorthRestoring());
  EXPECT_EQ(Parse(Control(MSG_CTRL_END_CLONE)), 2001u);
  EXPECT_EQ(job->Run().state(), ReceiveRun::State::kDone);
  EXPECT_TRUE(job->Run().WorthRestoring());
  EXPECT_EQ(job->Status().Get(), 2001u);
}

// SRC_STOP_CLONE returns 2, latches 2 and leaves the run kStopped, and Over reports it as ended.
TEST_F(MessageProcTest, StopIsStatusTwoAndEndsTheRun) {
  EXPECT_EQ(Parse(Control(MSG_CTRL_BEGIN_VOLUME, 'E')), 0u);
  EXPECT_EQ(Parse(Control(MSG_CTRL_SRC_STOP_CLONE)), 2u);
  EXPECT_EQ(job->Status().Get(), 2u);
  EXPECT_EQ(job->Run().state(), ReceiveRun::State::kStopped);
  EXPECT_TRUE(job->Run().Over());
}

TEST_F(MessageProcTest, ATargetWithoutItsFileSystemIsRefused) {
  // The NTFS partition's boot sector wiped: the target was not formatted.
  FILE* f = std::fopen(disk->path().c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const std::vector<char> zeros(kSector, 0);
  // Zeroes the first sector of the NTFS partition.
  std::fseek(f, static_cast<long>(kNtfsStart * kSector), SEEK_SET);
  std::fwrite(zeros.data(), 1, zeros.size(), f);
  std::fclose(f);
  // BEGIN_VOLUME refuses the unformatted partition with 2018. E then stays unbound, so its data is
  // refused with 2005.
  EXPECT_EQ(Parse(Control(MSG_CTRL_BEGIN_VOLUME, 'E')), 2018u);
  EXPECT_EQ(Parse(Message(MSG_TYPE_DATA, 'E', FS_NTFS, 1, 0, kCluster)), 2005u);
}

TEST(StatusLatchTest, AnErrorStaysAndBufferFullOnlyOverZero) {
  struct Step {
    enum { kSet, kFull } op;
    uint32_t value;
    uint32_t after;
  };
  // Each sequence runs on a fresh latch, and `after` is the status expected after each step. 2010
  // is set only over 0 and is cleared by Set(0). An error, or 2001, stays, and the first error
  // wins over a later one.
  const std::vector<std::vector<Step>> sequences = {
      {{Step::kFull, 0, 2010}, {Step::kSet, 0, 0}},                        // a written message clears 2010
      {{Step::kSet, 2007, 2007}, {Step::kSet, 0, 2007}, {Step::kFull, 0, 2007}},  // an error stays
      {{Step::kFull, 0, 2010}, {Step::kSet, 2009, 2009}, {Step::kSet, 0, 2009}},
      {{Step::kSet, 2001, 2001}, {Step::kSet, 0, 2001}, {Step::kFull, 0, 2001}},  // done stays done
      {{Step::kSet, 2008, 2008}, {Step::kSet, 2002, 2008}},                // the first error is reported
  };
  for (size_t i = 0; i < sequences.size(); ++i) {
    StatusLatch latch;
    for (const Step& s : sequences[i]) {
      if (s.op == Step::kSet) {
        latch.Set(s.value);
      } else {
        latch.SetBufferFull();
      }
      EXPECT_EQ(latch.Get(), s.after) << "sequence " << i;
    }
  }
  StatusLatch latch;
  latch.SetPosition('E', 77);
  latch.Set(2010);
  // The status message carries the type MSG_TYPE_STATUS, the position letter, the LCN set with
  // SetPosition, and the latched status.
  const stCloneHead m = latch.StatusMessage();
  EXPECT_EQ(m.head.msgType, MSG_TYPE_STATUS);
  EXPECT_EQ(m.head.volPathName, 'E');
  EXPECT_EQ(m.status, 2010u);
  EXPECT_EQ(m.LastLCN, 77u);
  latch.Reset();
  EXPECT_EQ(latch.StatusMessage().head.volPathName, '[');
}

}  // namespace
