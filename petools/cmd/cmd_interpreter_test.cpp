/*
 * Tests the built cmd binary from the outside. The fixture sets up a machine with a tools folder
 * of copied system programs and a C drive, writes each batch text to a file and runs cmd /c on it
 * with the given standard input, comparing the output and exit code. One table-driven test covers
 * expansion, quoting, set /p, cd, operator refusal and error levels; the others check echo and the
 * command-line form.
 */
#include "cmd_interpreter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command.h"
#include "machine_fixture.h"
#include "temp_dir.h"

namespace {

// The built `cmd` run on batch files, with a tools folder that holds printf
// (prints each argument in brackets), cat and false.
class CmdTest : public ::testing::Test {
 protected:
  CmdTest() {
    tools_ = machine_.dir().File("tools");
    std::filesystem::create_directories(tools_);
    std::filesystem::copy_file("/usr/bin/printf", tools_ + "/printf");
    std::filesystem::copy_file("/bin/cat", tools_ + "/cat");
    // /bin/false is copied under the name "fail", which the exit-code case calls.
    std::filesystem::copy_file("/bin/false", tools_ + "/fail");
    machine_.SetToolsFolder(tools_);
    drive_ = machine_.AddDrive('C');
    // A folder with a space and mixed case, for the case-insensitive cd to "C:\sub dir".
    std::filesystem::create_directories(drive_ + "/Sub Dir");
  }

  clonetest::CommandResult RunBatch(const std::string& text, const std::string& input = "") {
    const std::string file = machine_.dir().File("run.bat");
    // Each run overwrites the same run.bat.
    clonetest::WriteFileBytes(file, text);
    return clonetest::RunCommand({CMD_BINARY, "/c", file}, input);
  }

  clonetest::MachineFixture machine_;
  std::string tools_;
  std::string drive_;
};

TEST_F(CmdTest, BatchLinesFollowCmdRules) {
  // Set in the test process for cmd to pick up from its environment; the batch spells it
  // %cmd_test_name% to show that names ignore case.
  setenv("CMD_TEST_NAME", "World", 1);
  const std::string here = machine_.dir().path();
  const std::string syntax = "The syntax of the command is incorrect.\r\n";
  struct Case {
    const char* what;
    std::string batch;
    std::string input;
    std::string output;
    int exitCode;
  };
  // In the set /p case, the blank before [secret] is the printed prompt and "rest" still reaches
  // cat, since set /p reads one byte at a time. The NUL input needs an explicit length of 5, and
  // 49 is 9009 cut to eight bits.
  const Case cases[] = {
      {"quotes and backslashes", R"(@printf [%%s] "C:\Program Files\x" C:\a\b\ "q\"x" a\\"b c")" "\n", "",
       R"([C:\Program Files\x][C:\a\b\][q"x][a\b c])", 0},
      {"variables", "@set Greeting=hi\n@printf [%%s] %cmd_test_name% %GREETING% %UNDEFINED%x 100%% 5%\n", "",
       "[World][hi][x][100%][5]", 0},
      {"set /p reads one line and leaves the rest", "@set /p param= \n@printf [%%s] %param%\n@cat\n",
       "secret\nrest", " [secret]rest", 0},
      {"set /p stops at NUL", "@set /p param=\n@printf [%%s] %param%\n", std::string("pw\0\0\0", 5), "[pw]", 0},
      {"set /p stops at CR", "@set /p param=\n@printf [%%s] \"%param%\"\n", "a b\r\n", "[a b]", 0},
      {"CRLF line ends", "@printf [%%s] a\r\n@printf [%%s] b\r\n", "", "[a][b]", 0},
      {"cd /d and cd print the folder", "@cd /d " + here + " \n@cd\n", "", here + "\r\n", 0},
      {"cd to a drive-letter path, any case", "@cd \"C:\\sub dir\" \n@cd\n", "", drive_ + "/Sub Dir\r\n", 0},
      {"cd to a missing folder", "@cd C:\\none\n", "", "The system cannot find the path specified.\r\n", 1},
      {"operators refuse the line and end the batch", "@printf [%%s] a & printf b\n@printf [%%s] c\n", "", syntax, 255},
      {"pipe refused", "@printf a | cat\n", "", syntax, 255},
      {"redirection refused", "@printf a > out.txt\n", "", syntax, 255},
      {"a variable cannot bring an operator", "@set x=a^&b\n@printf [%%s] %x%\n", "", syntax, 255},
      {"operators inside quotes are plain", "@printf [%%s] \"a|b>c<d&e\" x^&y\n", "", "[a|b>c<d&e][x&y]", 0},
      {"unknown program, then the next line", "@nosuch x\n@printf ok\n", "",
       "'nosuch' is not recognized as an internal or external command,\r\noperable program or batch file.\r\nok", 0},
      {"unknown program last", "@nosuch\n", "", "'nosuch' is not recognized as an internal or external command,\r\n"
                                                 "operable program or batch file.\r\n", 49},
      {"exit code of the last program", "@printf x\n@fail\n", "", "x", 1},
      {"no shell meaning for ; and $", "@printf [%%s] a;b $HOME `x`\n", "", "[a;b][$HOME][`x`]", 0},
  };
  for (const auto& c : cases) {
    const auto result = RunBatch(c.batch, c.input);
    EXPECT_EQ(result.output, c.output) << c.what;
    EXPECT_EQ(result.exitCode, c.exitCode) << c.what;
  }
  unsetenv("CMD_TEST_NAME");
}

TEST_F(CmdTest, EchoShowsEachLineBehindThePromptAfterExpansion) {
  const std::string here = machine_.dir().path();
  // The @cd line is hidden and set A=1 is shown without its CR. The printf line is shown after
  // expansion: %% becomes %, %A% becomes 1 and %NONE%x becomes x. The final empty line shows
  // nothing.
  const auto result = RunBatch("@cd /d " + here + "\nset A=1\r\nprintf [%%s] %A% %NONE%x\n\n");
  EXPECT_EQ(result.output, "\r\n" + here + ">set A=1\r\n\r\n" + here + ">printf [%s] 1 x\r\n[1][x]");
  EXPECT_EQ(result.exitCode, 0);
}

TEST_F(CmdTest, CommandLineFormRunsAProgramWithItsArguments) {
  const auto result = clonetest::RunCommand({CMD_BINARY, "/c", "printf", "[%s]", "a b", R"(C:\x\)"});
  EXPECT_EQ(result.output, R"([a b][C:\x\])");
  EXPECT_EQ(result.exitCode, 0);
  // A batch file that cannot be read makes RunBatchFile return 1.
  EXPECT_NE(clonetest::RunCommand({CMD_BINARY, "/c", machine_.dir().File("missing.bat")}).exitCode, 0);
}

}  // namespace
