// Every program of the system answers --help (the tool stand-ins also /?)
// with its usage on standard output and exit status 0, and takes the word
// for nothing else: no file is written, no service starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "temp_dir.h"

namespace {

struct Case {
  const char* program;
  const char* binary;
  const char* usage;  // a line of the usage text
  bool slashQuestion;  // a stand-in of a Windows tool: /? too
};

const Case kCases[] = {
    {"velkord.exe", VELKORD_BINARY, "velkord.exe -e [-v6] [PASS-PHRASE]", false},
    {"Korvast", KORVAST_BINARY, "usage: Korvast", false},
    {"clone-driver", CLONE_DRIVER_BINARY, "usage: clone-driver", false},
    {"migration-client", MIGRATION_CLIENT_BINARY, "--timeout S", false},
    {"list-volumes", LIST_VOLUMES_BINARY, "usage: list-volumes", false},
    {"make-system-hive", MAKE_SYSTEM_HIVE_BINARY, "usage: make-system-hive FILE", false},
    {"make-bcd-store", MAKE_BCD_STORE_BINARY, "usage: make-bcd-store", false},
    {"make-dynamic-disks", MAKE_DYNAMIC_DISKS_BINARY, "usage: make-dynamic-disks", false},
    {"cmd", CMD_BINARY, "CMD /C FILE.bat", true},
    {"diskpart", DISKPART_BINARY, "CREATE PARTITION PRIMARY", true},
    {"format", FORMAT_BINARY, "FORMAT X: /FS:NTFS|FAT32", true},
    {"reg", REG_BINARY, "REG EXPORT KEY FILE", true},
    {"bcdedit", BCDEDIT_BINARY, "bcdedit [/store PATH] /enum [all]", true},
    {"xcopy", XCOPY_BINARY, "XCOPY SOURCE DESTINATION", true},
    {"attrib", ATTRIB_BINARY, "ATTRIB [+R | -R]", true},
};

TEST(ProgramHelp, EveryProgramPrintsItsUsageAndEndsWithZero) {
  for (const auto& c : kCases) {
    std::vector<std::string> words = {"--help"};
    if (c.slashQuestion) words.push_back("/?");
    for (const auto& word : words) {
      SCOPED_TRACE(std::string(c.program) + " " + word);
      // Run in an empty folder, without a machine description: help needs neither.
      clonetest::TempDir dir;
      const auto result = clonetest::RunCommand(
          {"timeout", "20", "env", "-u", "CLONE_MACHINE", "-C", dir.path(), c.binary, word});
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_NE(result.output.find(c.usage), std::string::npos) << result.output;
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the program wrote into its folder";
    }
  }
}

// The receiver's short usage line and its -1 stay for a wrong command line.
TEST(ProgramHelp, ReceiverKeepsItsShortUsageForAWrongCommandLine) {
  clonetest::TempDir dir;
  const auto result = clonetest::RunCommand({"timeout", "20", "env", "-C", dir.path(), VELKORD_BINARY, "-x"});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE(result.output.find("USAGE:velkord.exe -e|p"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("TLS with"), std::string::npos) << result.output;
}

}  // namespace
