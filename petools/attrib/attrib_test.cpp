/*
 * Tests RunAttrib on a machine fixture with drive C and a lettered disk holding E and F, each
 * carrying a boot.ini written through the drive layer.
 */
#include "attrib.h"

#include <gtest/gtest.h>

#include <sstream>

#include "command.h"
#include "drive_files.h"
#include "drive_volumes.h"
#include "machine_fixture.h"

namespace {

const std::string kPlain = "A" + std::string(12, ' ');  // the archive bit alone, then the path

// Fails the test when the exit code differs, showing the output, and returns the output for
// comparison.
std::string Attrib(const std::vector<std::string>& args, int expectedCode = 0) {
  std::ostringstream out;
  EXPECT_EQ(petools::RunAttrib(args, out), expectedCode) << out.str();
  return out.str();
}

class AttribTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.AddDrive('C');
    disk_ = clonetest::AddLetteredDisk(machine_, 0, 'E', 'F');
    for (const char* path : {"C:\\boot.ini", "E:\\boot.ini", "F:\\boot.ini"})
      ASSERT_TRUE(platform::WriteDriveFile(path, "[boot loader]\r\n", false));
  }
  clonetest::MachineFixture machine_;
  clonetest::LetteredDisk disk_;
};

TEST_F(AttribTest, SetsClearsAndShowsTheBitsOnEveryDrive) {
  for (const std::string drive : {"C:", "E:", "F:"}) {
    const std::string file = drive + "\\boot.ini";
    EXPECT_EQ(Attrib({file}), kPlain + file + "\n");
    EXPECT_EQ(Attrib({"+H", "+S", "+R", file}), "");
    EXPECT_EQ(Attrib({file}), "A  SHR       " + file + "\n");
    // Deleting must fail while the read-only bit is set.
    EXPECT_FALSE(DeleteFileA(file.c_str()));
    // Lower-case letters and a differently cased path are both accepted.
    EXPECT_EQ(Attrib({"-R", "-s", "-H", drive + "\\BOOT.INI"}), "");
    EXPECT_EQ(Attrib({file}), kPlain + file + "\n");
    EXPECT_EQ(Attrib({drive + "\\*.ini"}), kPlain + file + "\n");
  }
  // The bits as ntfs-3g's own tools read them.
  EXPECT_EQ(Attrib({"+H", "+S", "+R", "E:\\boot.ini"}), "");
  // Cuts the disk's NTFS volume out to a file so ntfsinfo reads the bits straight from it.
  const std::string ntfs = machine_.dir().File("ntfs.part");
  clonetest::CutLetteredVolume(disk_, disk_.ntfs, ntfs);
  const std::string info = clonetest::RunChecked({"ntfsinfo", "-F", "/boot.ini", ntfs});
  EXPECT_NE(info.find("READONLY HIDDEN SYSTEM ARCHIVE"), std::string::npos) << info;
}

TEST_F(AttribTest, MissingFilesAndBadArguments) {
  EXPECT_EQ(Attrib({"E:\\none.ini"}, 1), "File not found - E:\\none.ini\n");
  // G: is not a drive, so a requested change still ends in not found.
  EXPECT_EQ(Attrib({"+R", "G:\\boot.ini"}, 1), "File not found - G:\\boot.ini\n");
  EXPECT_EQ(Attrib({"+Q", "E:\\boot.ini"}, 2), "Parameter format not correct - +Q\n");
  EXPECT_EQ(Attrib({}, 2), "Parameter format not correct - \n");
}

}  // namespace
