/*
 * Checks OpenStream through ordinary stdio calls on C:, E: and F:: lines written with fputs and
 * fprintf read back unchanged under another case, an append stream can open while a read stream is
 * open, and errors arrive as errno. A separate test makes the write-back at fclose fail on a full
 * volume, and one more confirms that a native path goes through the C library.
 */
#include "drive_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "drive_files.h"
#include "drive_volumes.h"
#include "machine_fixture.h"
#include "temp_dir.h"

namespace {

// Records a non-fatal failure with the path and returns the bytes read.
std::string Read(const std::string& path) {
  std::string data;
  EXPECT_TRUE(platform::ReadDriveFile(path, &data)) << path;
  return data;
}

class DriveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // C: is a folder drive; disk 0 gives volumes E and F.
    machine_.AddDrive('C');
    disk_ = clonetest::AddLetteredDisk(machine_, 0, 'E', 'F');
  }
  clonetest::MachineFixture machine_;
  clonetest::LetteredDisk disk_;
};

TEST_F(DriveStreamTest, LinesRoundTripThroughStdioOnEveryDrive) {
  for (const char* root : {"C:\\", "E:\\", "F:\\"}) {
    SCOPED_TRACE(root);
    const std::string ini = std::string(root) + "boot.ini";
    FILE* out = platform::OpenStream(ini.c_str(), "w");
    ASSERT_NE(out, nullptr) << errno;
    // The file exists, empty, before anything is written to the stream.
    EXPECT_EQ(Read(ini), "") << "w creates the file when it opens";
    std::fputs("[operating systems]\r\n", out);
    std::fprintf(out, "multi(0)disk(0)rdisk(%d)partition(%d)\\WINDOWS\r\n", 0, 1);
    ASSERT_EQ(std::fclose(out), 0);

    // The upper-case name opens the file that was written as boot.ini.
    FILE* in = platform::OpenStream((std::string(root) + "BOOT.INI").c_str(), "r");
    ASSERT_NE(in, nullptr);
    char line[1024];
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "[operating systems]\r\n");
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n");
    // A third line is not there, so fgets reports end of file.
    EXPECT_EQ(std::fgets(line, sizeof line, in), nullptr);
    // A second stream on the same volume while the first is open.
    FILE* append = platform::OpenStream(ini.c_str(), "a");
    ASSERT_NE(append, nullptr);
    std::fputs("end\r\n", append);
    ASSERT_EQ(std::fclose(append), 0);
    ASSERT_EQ(std::fclose(in), 0);
    EXPECT_EQ(Read(ini), "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\nend\r\n");

    EXPECT_EQ(platform::OpenStream((std::string(root) + "none.txt").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A missing folder maps to ENOENT, the same as a missing file.
    EXPECT_EQ(platform::OpenStream((std::string(root) + "no\\dir.txt").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(SetFileAttributesA(ini.c_str(), FILE_ATTRIBUTE_READONLY));
    // "w" fails when it creates the file, "a" and "r+" at the read-only check; each reports
    // EACCES.
    for (const char* mode : {"w", "a", "r+"}) {
      EXPECT_EQ(platform::OpenStream(ini.c_str(), mode), nullptr) << mode;
      EXPECT_EQ(errno, EACCES) << mode;
    }
  }
}

TEST_F(DriveStreamTest, FailedWriteBackFailsTheCloseAndKeepsTheFile) {
  ASSERT_TRUE(platform::WriteDriveFile("E:\\boot.ini", "original", false));
  FILE* out = platform::OpenStream("E:\\boot.ini", "r+");
  ASSERT_NE(out, nullptr);
  const std::string big(12 << 20, 'x');  // more than the 8 MiB volume holds
  // fwrite succeeds because the bytes only reach the in-memory copy; the failure shows at fclose.
  ASSERT_EQ(std::fwrite(big.data(), 1, big.size(), out), big.size());
  EXPECT_EQ(std::fclose(out), EOF);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(Read("E:\\boot.ini"), "original");
}

TEST(DriveStreamNativeTest, NativePathsUseTheCLibrary) {
  clonetest::TempDir dir;
  const std::string path = dir.File("plain.txt");
  // A path without a drive letter is opened by fopen, and the bytes land in the real file.
  FILE* out = platform::OpenStream(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs("x", out);
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(clonetest::ReadFileBytes(path), "x");
}

}  // namespace
