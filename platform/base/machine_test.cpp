/*
 * Tests of the machine description and of Windows path resolution through its drive folders.
 * LoadMachine reads JSON written into a temporary folder, and the tests check how it resolves
 * relative paths and letter case, and that every MachineError quotes the file and the offending
 * field. CurrentMachine must follow changes to the description, and ResolveWindowsPath must map
 * paths in any letter case onto the drive folders.
 */
#include "machine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "machine_fixture.h"
#include "temp_dir.h"
#include "win_path.h"
#include "win_types.h"

namespace {

TEST(MachineDescription, LoadsFieldsAndResolvesRelativePaths) {
  clonetest::TempDir dir;
  // The drive key "c" is lower case and must come back as 'C'. Relative values join the
  // description's folder, while "/dev/sdz" and "/srv/x" stay as written.
  clonetest::WriteFileBytes(dir.File("m.json"),
                            R"({"disks":{"0":"d0.img","2":"/dev/sdz"},"drives":{"c":"cdrive","X":"/srv/x"},)"
                            R"("systemHive":"hive/SYSTEM","stateFolder":"st","sectorSizes":{"0":4096}})");
  const platform::Machine m = platform::LoadMachine(dir.File("m.json"));
  EXPECT_EQ(m.disks.at(0), dir.File("d0.img"));
  EXPECT_EQ(m.disks.at(2), "/dev/sdz");
  EXPECT_EQ(m.drives.at('C'), dir.File("cdrive"));
  EXPECT_EQ(m.drives.at('X'), "/srv/x");
  EXPECT_EQ(m.systemHive, dir.File("hive/SYSTEM"));
  EXPECT_EQ(m.stateFolder, dir.File("st"));
  EXPECT_EQ(m.sectorSizes.at(0), 4096u);
  // Disk 2 has no sectorSizes entry in the file, and the loader adds none for it.
  EXPECT_EQ(m.sectorSizes.count(2), 0u);
}

TEST(MachineDescription, ErrorsNameTheFileAndTheField) {
  struct Case {
    const char* json;
    const char* field;
  };
  // Each bad description is paired with the field its error must quote. The cases are a
  // non-numeric disk key, an empty path, a list for an object, a two-letter drive and two keys for
  // one letter, where the lower-case key is named as written. They also cover an unknown key, a
  // size not in kSectorSizes, a size as a string, and a top level that is no object.
  const Case cases[] = {
      {R"({"disks":{"a":"x.img"}})", "disks.a"},
      {R"({"disks":{"1":""}})", "disks.1"},
      {R"({"disks":[1,2]})", "disks"},
      {R"({"drives":{"CD":"x"}})", "drives.CD"},
      {R"({"drives":{"c":"x","C":"y"}})", "drives.c"},
      {R"({"drives":{"D":7}})", "drives.D"},
      {R"({"systemHive":3})", "systemHive"},
      {R"({"diskz":{}})", "diskz"},
      {R"({"sectorSizes":{"0":520}})", "sectorSizes.0"},
      {R"({"sectorSizes":{"0":"4096"}})", "sectorSizes.0"},
      {R"({"sectorSizes":{"x":4096}})", "sectorSizes.x"},
      {R"([1])", "(top level)"},
  };
  clonetest::TempDir dir;
  for (const auto& c : cases) {
    clonetest::WriteFileBytes(dir.File("m.json"), c.json);
    try {
      platform::LoadMachine(dir.File("m.json"));
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const platform::MachineError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(dir.File("m.json")), std::string::npos) << what;
      // The field is searched for inside double quotes, so "disks" is not matched by a message
      // quoting "disks.a".
      EXPECT_NE(what.find(std::string("\"") + c.field + "\""), std::string::npos) << what;
    }
  }
  clonetest::WriteFileBytes(dir.File("m.json"), "{ not json");
  EXPECT_THROW(platform::LoadMachine(dir.File("m.json")), platform::MachineError);
  EXPECT_THROW(platform::LoadMachine(dir.File("missing.json")), platform::MachineError);
}

TEST(MachineDescription, AFileThatCannotBeReadIsNamedWithTheReason) {
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  };
  clonetest::TempDir dir;
  const std::string large = dir.File("large.json");
  clonetest::WriteFileBytes(large, "{");
  // Resizing a one-byte file gives a sparse 17 MiB file, larger than the loader takes, without
  // writing its contents.
  std::filesystem::resize_file(large, 17 * 1024 * 1024);
  const Case cases[] = {
      {"a folder", dir.path(), "is a folder"},
      {"a missing file", dir.File("missing.json"), "No such file or directory"},
      {"a file far too large", large, "larger than"},
  };
  for (const auto& c : cases) {
    try {
      platform::LoadMachine(c.path);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const platform::MachineError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << c.name << ": " << what;
    }
  }
}

// The second call must see disk 4, added after the first, so CurrentMachine does not keep serving
// its earlier result.
TEST(MachineDescription, CurrentMachineFollowsTheVariableAndTheFile) {
  clonetest::MachineFixture fixture;
  fixture.AddDisk(3, "/images/three.img");
  auto m = platform::CurrentMachine();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->disks.at(3), "/images/three.img");
  fixture.AddDisk(4, "/images/four.img");
  EXPECT_EQ(platform::CurrentMachine()->disks.count(4), 1u);
}

TEST(WindowsPath, ResolvesDriveLettersCaseInsensitively) {
  clonetest::MachineFixture fixture;
  const std::string c = fixture.AddDrive('C');
  // The real tree gives the case-insensitive lookup on-disk names to match, and their spelling is
  // what the cases must return.
  std::filesystem::create_directories(c + "/qevWindowesAgent/bin/Korvast/config");
  clonetest::WriteFileBytes(c + "/qevWindowesAgent/bin/Korvast/config/Korvast_log.conf", "x");

  struct Case {
    const char* windows;
    std::string native;
  };
  // The cases cover the exact spelling, every component in another case, and forward or doubled
  // separators with "." and a ".." that is undone. A ".." at the drive root stays at the drive
  // folder, and missing components are kept as written. The bare root gives the drive folder, and
  // in a native path only the backslashes turn into slashes.
  const Case cases[] = {
      {R"(C:\qevWindowesAgent\bin\Korvast\config\Korvast_log.conf)",
       c + "/qevWindowesAgent/bin/Korvast/config/Korvast_log.conf"},
      {R"(c:\QEVWINDOWESAGENT\BIN\korvast\Config\korvast_LOG.CONF)",
       c + "/qevWindowesAgent/bin/Korvast/config/Korvast_log.conf"},
      {R"(C:/qevwindowesagent//bin/./Korvast/..\Korvast\config)", c + "/qevWindowesAgent/bin/Korvast/config"},
      {R"(C:\..\..\etc\passwd)", c + "/etc/passwd"},
      {R"(C:\qevWindowesAgent\New Folder\new.txt)", c + "/qevWindowesAgent/New Folder/new.txt"},
      {R"(C:\)", c},
      {R"(/opt/x\Logs\)", "/opt/x/Logs/"},
  };
  for (const auto& cs : cases) {
    std::string native;
    ASSERT_TRUE(platform::ResolveWindowsPath(cs.windows, &native)) << cs.windows;
    EXPECT_EQ(native, cs.native) << cs.windows;
  }
  // A letter without a drive folder fails. SetLastError(0) first shows that this call set
  // ERROR_PATH_NOT_FOUND.
  std::string native;
  SetLastError(0);
  EXPECT_FALSE(platform::ResolveWindowsPath(R"(Q:\nothing)", &native));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(platform::NativePath(""), "");
}

}  // namespace
