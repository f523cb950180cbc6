// The program's refusals: usage and pass-phrase failures end it with -1
// before it listens, logged in its own folder's Logs.
#include <gtest/gtest.h>

#include <filesystem>

#include "command.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The parent sees only the low 8 bits of the exit status, so -1 shows up as 255.
constexpr int kRefused = 255;  // -1 as an exit status

TEST(VelkordProgramTest, RefusalsEndWithMinusOneAndALogLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* logged;
  };
  // The phrase is 100 bytes long, one more than the 99 allowed.
  const std::string longPhrase(100, 'k');
  // In the "-v6" block case the 100 phrase bytes plus 412 NULs make exactly one 512-byte block.
  // The argument case shows that an over-long phrase given on the command line is refused the same
  // way.
  const Case cases[] = {
      {"no mode", {}, "", "USAGE:velkord.exe -e|p"},
      {"capital mode", {"-E", "x"}, "", "USAGE:velkord.exe -e|p"},
      {"mode with a tail", {"-ex"}, "", "USAGE:velkord.exe -e|p"},
      {"plain mode in capitals", {"-P"}, "", "USAGE:velkord.exe -e|p"},
      {"pass phrase too long on standard input", {"-e"}, longPhrase + "\n", "longer than 99"},
      {"pass phrase too long in the block", {"-e", "-v6"}, longPhrase + std::string(412, '\0'), "longer than 99"},
      {"pass phrase too long as an argument", {"-e", longPhrase}, "", "longer than 99"},
  };
  for (const auto& c : cases) {
    clonetest::TempDir dir;
    fs::create_directories(dir.File("Logs"));
    const std::string program = dir.File("velkord.exe");
    // Each case runs its own copy of the program, so that its Logs folder holds that case's lines
    // alone.
    fs::copy_file(VELKORD_BINARY, program);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = clonetest::RunCommand(argv, c.input);
    EXPECT_EQ(result.exitCode, kRefused) << c.name << ": " << result.output;
    std::string log;
    // Every file in Logs is read and joined, because the log file's name is not fixed here.
    for (const auto& entry : fs::directory_iterator(dir.File("Logs"))) log += clonetest::ReadFileBytes(entry.path());
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    // No log may contain the rejected phrase itself.
    EXPECT_EQ(log.find(longPhrase), std::string::npos) << c.name;
  }
}

}  // namespace
