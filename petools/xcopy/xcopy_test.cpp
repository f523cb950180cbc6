/*
 * Tests RunXcopy against a fixture machine whose C: is a folder drive and whose E: and F: are an
 * NTFS and a FAT32 volume on one lettered disk. Each run feeds a string as standard input and
 * captures the output and exit code. Copies are checked by reading target and source back. At the
 * end the volumes are cut out of the disk so their file systems can be checked by outside tools.
 */
#include "xcopy.h"

#include <gtest/gtest.h>

#include <sstream>

#include "command.h"
#include "drive_files.h"
#include "drive_volumes.h"
#include "machine_fixture.h"

namespace {

// Exit code and all text RunXcopy wrote.
struct XcopyRun {
  int code;
  std::string output;
};

// `input` answers the Overwrite prompts; the empty default gives no answer, which the command
// takes as no.
XcopyRun Xcopy(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  const int code = petools::RunXcopy(args, in, out);
  return {code, out.str()};
}

// Returns "<missing>" when the file cannot be read, so a target that was never written differs
// from an existing source.
std::string Read(const std::string& path) {
  std::string data;
  return platform::ReadDriveFile(path, &data) ? data : "<missing>";
}

// C: is the environment's folder drive, E: an NTFS and F: a FAT32 volume.
class XcopyTest : public ::testing::Test {
 protected:
  // Folders are made before the files that go into them; "empty" gives /e a folder with no files.
  void SetUp() override {
    machine_.AddDrive('C');
    disk_ = clonetest::AddLetteredDisk(machine_, 0, 'E', 'F');
    for (const char* folder : {"C:\\drv", "C:\\Telvosant", "C:\\Telvosant\\sub", "C:\\Telvosant\\empty"})
      ASSERT_TRUE(CreateDirectoryA(folder, nullptr));
    // Mixed-case names test case-insensitive matching, and each file's contents name its own path,
    // so a wrong source shows up in the comparison.
    for (const char* file : {"C:\\install.bat", "C:\\drv\\viostor.sys", "C:\\drv\\VIOSTOR.INF", "C:\\drv\\netkvm.inf",
                             "C:\\Telvosant\\a.txt", "C:\\Telvosant\\sub\\b.txt", "C:\\Telvosant\\hidden.txt"})
      ASSERT_TRUE(platform::WriteDriveFile(file, std::string("contents of ") + file, false));
    // The hidden file must be left out of the /s copy below.
    ASSERT_TRUE(SetFileAttributesA("C:\\Telvosant\\hidden.txt", FILE_ATTRIBUTE_HIDDEN));
  }
  // C:\drv by its native path, as the agent names files of its own folder.
  std::string NativeDrv() const { return machine_.dir().File("drive_C") + "/drv"; }

  clonetest::MachineFixture machine_;
  clonetest::LetteredDisk disk_;
};

// All cases share one machine, so the files of earlier cases stay on E: and F: for later ones.
TEST_F(XcopyTest, CopiesFilesWildcardsAndTrees) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
    std::vector<std::pair<std::string, std::string>> copies;  // target, source
  } cases[] = {
      {{"C:\\install.bat", "E:\\", "/y"}, 0, "C:\\install.bat\n1 File(s) copied\n", {{"E:\\install.bat", "C:\\install.bat"}}},
      {{"C:\\install.bat", "F:\\setup\\run.bat", "/Y"}, 0, "C:\\install.bat\n1 File(s) copied\n",
       {{"F:\\setup\\run.bat", "C:\\install.bat"}}},
      {{"C:\\DRV\\*.inf", "E:\\Windows\\inf\\", "/y"}, 0, "C:\\DRV\\VIOSTOR.INF\nC:\\DRV\\netkvm.inf\n2 File(s) copied\n",
       {{"E:\\Windows\\inf\\viostor.inf", "C:\\drv\\VIOSTOR.INF"}, {"E:\\windows\\INF\\netkvm.inf", "C:\\drv\\netkvm.inf"}}},
      {{"C:\\drv\\net*", "F:\\inf\\", "/y"}, 0, "C:\\drv\\netkvm.inf\n1 File(s) copied\n", {{"F:\\inf\\netkvm.inf", "C:\\drv\\netkvm.inf"}}},
      {{"C:\\Telvosant", "F:\\Telvosant\\", "/s", "/e", "/y"}, 0,
       "C:\\Telvosant\\a.txt\nC:\\Telvosant\\sub\\b.txt\n2 File(s) copied\n",
       {{"F:\\Telvosant\\a.txt", "C:\\Telvosant\\a.txt"}, {"F:\\Telvosant\\sub\\b.txt", "C:\\Telvosant\\sub\\b.txt"}}},
      {{"C:\\nothere.txt", "E:\\", "/y"}, 1, "File not found - nothere.txt\n0 File(s) copied\n", {}},
      {{"C:\\drv\\*.cat", "E:\\cat\\", "/y"}, 1, "File not found - *.cat\n0 File(s) copied\n", {}},
      {{"C:\\install.bat", "E:\\", "/q"}, 4, "Invalid switch - /q\n", {}},
      {{NativeDrv() + "\\*.sys", "E:\\drivers\\", "/y"}, 0, NativeDrv() + "\\viostor.sys\n1 File(s) copied\n",
       {{"E:\\drivers\\viostor.sys", "C:\\drv\\viostor.sys"}}},
      {{"C:\\install.bat"}, 4, "Invalid number of parameters\n", {}},
  };
  // Each case's output is compared whole, including the ordering of copied paths and the final
  // count line.
  for (const auto& c : cases) {
    const XcopyRun run = Xcopy(c.args);
    // The first argument identifies the failing case.
    EXPECT_EQ(run.code, c.code) << c.args[0];
    EXPECT_EQ(run.output, c.output) << c.args[0];
    // Targets such as "E:\windows\INF\netkvm.inf" use a different letter case than the copy did,
    // so lookup must ignore case too.
    for (const auto& [target, source] : c.copies) EXPECT_EQ(Read(target), Read(source)) << target;
  }
  // /e made the empty folder, the hidden file stayed behind; without /e no empty folder.
  EXPECT_NE(GetFileAttributesA("F:\\Telvosant\\empty") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // The /s /e case skipped the hidden file.
  EXPECT_EQ(GetFileAttributesA("F:\\Telvosant\\hidden.txt"), INVALID_FILE_ATTRIBUTES);
  // Without /e the empty folder is not created.
  EXPECT_EQ(Xcopy({"C:\\Telvosant", "E:\\T2\\", "/s", "/y"}).code, 0);
  EXPECT_EQ(GetFileAttributesA("E:\\T2\\empty"), INVALID_FILE_ATTRIBUTES);

  // Reading "/Windows/inf/VIOSTOR.INF" with ntfscat shows the copy landed in the NTFS volume
  // itself, with the source's name case.
  const std::string ntfs = machine_.dir().File("ntfs.part");
  clonetest::CutLetteredVolume(disk_, disk_.ntfs, ntfs);
  EXPECT_EQ(clonetest::RunChecked({"ntfscat", ntfs, "/Windows/inf/VIOSTOR.INF"}), "contents of C:\\drv\\VIOSTOR.INF");
  const std::string fat = machine_.dir().File("fat.part");
  clonetest::CutLetteredVolume(disk_, disk_.fat, fat);
  // With -n, fsck.fat only checks; exit 0 means the FAT32 volume is consistent after the copies.
  EXPECT_EQ(clonetest::RunCommand({"fsck.fat", "-n", fat}).exitCode, 0);
}

TEST_F(XcopyTest, ExistingFilesAskWithoutYAndReadOnlyTargetsFail) {
  ASSERT_TRUE(platform::WriteDriveFile("E:\\install.bat", "old", false));
  // "n" declines, so the old contents stay and nothing is counted.
  XcopyRun run = Xcopy({"C:\\install.bat", "E:\\"}, "n\n");
  EXPECT_EQ(run.output, "Overwrite E:\\install.bat (Yes/No/All)? \n0 File(s) copied\n");
  EXPECT_EQ(Read("E:\\install.bat"), "old");
  // "y" replaces the file.
  run = Xcopy({"C:\\install.bat", "E:\\"}, "y\n");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(Read("E:\\install.bat"), "contents of C:\\install.bat");

  // Even with /y a read-only target cannot be replaced: exit code 5 and "Access denied".
  ASSERT_TRUE(SetFileAttributesA("E:\\install.bat", FILE_ATTRIBUTE_READONLY));
  run = Xcopy({"C:\\install.bat", "E:\\", "/y"});
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.output, "Access denied\n0 File(s) copied\n");
}

}  // namespace
