// The format stand-in on partitions the diskpart stand-in created, checked
// with ntfsinfo and fsck.fat on the partition cut out of the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "command.h"
#include "diskpart_script.h"
#include "disk_images.h"
#include "little_endian.h"
#include "machine_fixture.h"
#include "temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSector = 512;

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = machine_.AddBlankDisk(1, 200 * kMiB);
    const auto made = clonetest::RunDiskpartScript(
        DISKPART_BINARY, machine_.dir().path(),
        "select disk 1\ncreate partition primary size=40\nassign letter=E\ncreate partition primary size=80\n"
        "assign letter=F\n");
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }
  clonetest::CommandResult Format(const std::vector<std::string>& args, const std::string& answers) {
    std::vector<std::string> argv = {FORMAT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return clonetest::RunCommand(argv, answers);
  }
  // The partition cut out of the image (sparse) for the outside tools.
  std::string Cut(unsigned index) {
    const auto parts = clonetest::ReadPartitions(disk_);
    const std::string out = machine_.dir().File("part" + std::to_string(index) + ".img");
    clonetest::CutVolume(disk_, parts[index].startSector * kSector, parts[index].sizeSectors * kSector, out);
    return out;
  }
  uint32_t HiddenSectors(const std::string& volume) {
    const std::string boot = clonetest::ReadFileBytes(volume).substr(0, 512);
    return byteorder::GetLe32(reinterpret_cast<const uint8_t*>(boot.data()) + 0x1C);
  }

  clonetest::MachineFixture machine_;
  std::string disk_;
};

// A full format reports its progress while it clears the volume, so a
// caller that waits only for silence can tell it works.
TEST_F(FormatTest, FullFormatReportsItsProgress) {
  const auto result = Format({"F:", "/fs:FAT32", "/Y"}, "Y\r\n\r\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("1 percent completed.\r"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("100 percent completed.\r\nFormat complete."), std::string::npos) << result.output;
  EXPECT_EQ(clonetest::RunCommand({"fsck.fat", "-n", Cut(1)}).exitCode, 0);
}

TEST_F(FormatTest, NtfsWithClusterSizeAndGeometry) {
  const auto result = Format({"E:", "/fs:NTFS", "/Q", "/A:8192", "/Y"}, "Y\r\n\r\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Format complete."), std::string::npos);
  const std::string volume = Cut(0);
  const auto info = clonetest::RunCommand({"ntfsinfo", "-m", volume});
  ASSERT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("Cluster Size: 8192"), std::string::npos) << info.output;
  EXPECT_EQ(HiddenSectors(volume), clonetest::ReadPartitions(disk_)[0].startSector);
  const auto resize = clonetest::RunCommand({"ntfsresize", "-i", "-f", volume});
  EXPECT_EQ(resize.exitCode, 0) << resize.output;
}

TEST_F(FormatTest, Fat32WithLabelFromTheAnswer) {
  const auto result = Format({"F:", "/fs:FAT32", "/A:1024", "/Y"}, "backup\r\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string volume = Cut(1);
  const auto check = clonetest::RunCommand({"fsck.fat", "-n", volume});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(HiddenSectors(volume), clonetest::ReadPartitions(disk_)[1].startSector);
  const auto label = clonetest::RunCommand({"fatlabel", volume});
  EXPECT_EQ(label.output, "BACKUP\n") << "fatlabel read another label or warned";
  // The layer now sees the file system behind the letter.
  const auto listing = clonetest::RunDiskpartScript(DISKPART_BINARY, machine_.dir().path(), "list volume\n");
  EXPECT_NE(listing.output.find("F   BACKUP       FAT32"), std::string::npos) << listing.output;
}

TEST_F(FormatTest, AnswersAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string answers;
    int exitCode;
    std::string text;
  };
  const Case cases[] = {
      {{"G:", "/fs:NTFS", "/Y"}, "", 4, "Specified drive does not exist."},
      {{"E:", "/fs:NTFS", "/Q"}, "N\r\n", 5, "Format aborted."},
      {{"E:", "/fs:NTFS", "/Q"}, "", 5, "Format aborted."},  // end of input is no yes without /Y
      {{"E:", "/fs:NTFS", "/Q"}, "Y\r\nbad*label\r\n", 1, "Invalid volume label"},
      {{"E:", "/fs:NTFS", "/Q", "/Y"}, "bad*label\r\n", 1, "Invalid volume label"},
      {{"E:", "/fs:NTFS", "/Q", "/Z"}, "", 1, "Invalid parameter - /Z"},
      {{"F:", "/fs:FAT32", "/Q", "/A:4096", "/Y"}, "Y\r\n\r\n", 4, "too small for FAT32"},
  };
  for (const auto& c : cases) {
    const auto result = Format(c.args, c.answers);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
  }
  // Nothing was written: the partition is still empty.
  const auto info = clonetest::RunCommand({"ntfsinfo", "-m", Cut(0)});
  EXPECT_NE(info.exitCode, 0);
  // With /Y the end of input is a yes and an empty label.
  const auto result = Format({"E:", "/fs:NTFS", "/Q", "/Y"}, "");
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

// With /Y nothing is confirmed: the first answer is the label. The agent
// answers "Y" and then an empty line, so its volumes are labelled Y.
TEST_F(FormatTest, WithYesTheFirstAnswerIsTheLabel) {
  const auto result = Format({"E:", "/fs:NTFS", "/Q", "/Y"}, "Y\r\n\r\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output.find("Proceed with Format"), std::string::npos) << result.output;
  const auto label = clonetest::RunCommand({"ntfslabel", "-f", Cut(0)});
  EXPECT_EQ(label.output, "Y\n") << label.output;
  // With /V: no question is asked at all.
  const auto named = Format({"F:", "/fs:FAT32", "/V:DATA", "/Y"}, "");
  ASSERT_EQ(named.exitCode, 0) << named.output;
  EXPECT_EQ(named.output.find("Volume label ("), std::string::npos) << named.output;
  EXPECT_EQ(clonetest::RunCommand({"fatlabel", Cut(1)}).output, "DATA\n");
}

// A partition too small for FAT32 at the default cluster size is refused
// before anything is written, also without /Q (which would clear it first):
// the volume it holds keeps every byte.
TEST_F(FormatTest, TooSmallForFat32IsRefusedBeforeAnyWrite) {
  const auto made = clonetest::RunDiskpartScript(DISKPART_BINARY, machine_.dir().path(),
                                                 "select disk 1\ncreate partition primary size=20\nassign letter=H\n");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_EQ(Format({"H:", "/fs:NTFS", "/Q", "/V:KEEP", "/Y"}, "").exitCode, 0);
  const auto hash = [&] { return clonetest::RunCommand({"sha256sum", Cut(2)}).output.substr(0, 64); };
  const std::string before = hash();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"H:", "/FS:FAT32", "/Y"},
                                               std::vector<std::string>{"H:", "/FS:FAT32", "/Q", "/Y"}}) {
    const auto result = Format(args, "Y\r\n\r\n");
    EXPECT_EQ(result.exitCode, 4) << result.output;
    EXPECT_NE(result.output.find("too small for FAT32"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Creating file system structures"), std::string::npos) << result.output;
    EXPECT_EQ(hash(), before) << "the volume changed";
  }
}

}  // namespace
