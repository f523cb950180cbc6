#include "cmd_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_limits.h"
#include "process.h"
#include "runner_fixture.h"
#include "tool_run_bound.h"

namespace {

class RunnerTest : public ::testing::Test, public agenttest::RunnerFixture {};

TEST_F(RunnerTest, OutputLongerThanTheBufferIsCutAndTerminated) {
  char out[kCmdOutputSize] = {};
  DWORD code = STILL_ACTIVE;
  ASSERT_EQ(runCmdAndGetResult(0, "@seq 1 5000", out, sizeof(out), nullptr, &code), 1);
  std::string expected;
  for (int i = 1; i <= 5000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(std::string(out), expected.substr(0, sizeof(out) - 1));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(BatchFiles(), 0u);
}

TEST_F(RunnerTest, NulCutsItsPieceAndExitCodeIsKept) {
  char out[kCmdOutputSize] = {};
  DWORD code = 0;
  ASSERT_EQ(runCmdAndGetResult(0, "@printf ab\\000cd\n@nosuch", out, sizeof(out), nullptr, &code), 1);
  // "cd" goes with its piece (the next program's text may be read with it).
  EXPECT_EQ(std::string(out).rfind("ab", 0), 0u) << out;
  EXPECT_EQ(std::string(out).find("cd"), std::string::npos);
  EXPECT_NE(code, 0u);
}

// A run ends when the tool has exited and its own output is read, or at
// its bound; then nothing it started is left running.
TEST_F(RunnerTest, RunsEndWithTheToolOrAtTheirBoundAndLeaveNothingBehind) {
  const std::string late = agentDir() + "late";
  const std::string pids = agentDir() + "pid";
  // A helper that holds the output and would leave a mark.
  const std::string helper = "(sleep 30; touch '" + late + "') &\necho $! > '" + pids + "'\n";
  AddTool("leaves", helper + "echo started\nexit 0\n");
  AddTool("forever", helper + "echo started\nsleep 30\n");
  AddTool("floods", helper + "while :; do echo started; done\n");
  struct Case {
    uint32_t bound;
    const char* cmd;
    int result;
    DWORD code;
    const char* out;
    const char* note;
  };
  const Case cases[] = {
      {600000, "@leaves", 1, 0, "started\n", ""},
      {1500, "@forever", 0, kToolRunTimedOut, "", "timed out after 1500 ms"},
      {1000, "@floods", 0, kToolRunTimedOut, "", "timed out after 1000 ms"},  // output never stops
  };
  for (const auto& c : cases) {
    setToolRunBound(c.bound);
    char out[kCmdOutputSize] = {};
    DWORD code = STILL_ACTIVE;
    EXPECT_EQ(runCmdAndGetResult(0, c.cmd, out, sizeof(out), nullptr, &code), c.result) << c.cmd;
    EXPECT_EQ(code, c.code) << c.cmd;
    EXPECT_EQ(std::string(out), c.out) << c.cmd;
    EXPECT_EQ(toolRunTimeoutText(), c.note) << c.cmd;
    EXPECT_TRUE(Ended(std::stoi(clonetest::ReadFileBytes(pids)))) << c.cmd;
  }
  EXPECT_FALSE(std::filesystem::exists(late));
  EXPECT_EQ(BatchFiles(), 0u);
  // The lock of the runs was left: another run goes through (with a bound
  // that a slow machine cannot reach).
  setToolRunBound(600000);
  char out[kCmdOutputSize] = {};
  EXPECT_EQ(runCmdAndGetResult(0, "@printf again", out, sizeof(out), nullptr), 1);
  EXPECT_STREQ(out, "again");
}

TEST_F(RunnerTest, DiskpartModeRunsTheTextAsAScript) {
  char out[kCmdOutputSize] = {};
  ASSERT_EQ(runCmdAndGetResult(1, "list disk", out, sizeof(out), nullptr), 1);
  EXPECT_NE(std::string(out).find("DiskPart"), std::string::npos) << out;
  // As a command batch the same text names a program that does not exist.
  ASSERT_EQ(runCmdAndGetResult(0, "@list disk", out, sizeof(out), nullptr), 1);
  EXPECT_NE(std::string(out).find("'list' is not recognized"), std::string::npos) << out;
}

TEST_F(RunnerTest, BatchFileThatCannotBeWrittenRunsNothing) {
  clonetest::WriteFileBytes(agentDir() + "batForCmd", "not a folder");
  const std::string marker = agentDir() + "ran";
  char out[kCmdOutputSize] = {};
  EXPECT_EQ(runCmdAndGetResult(0, ("@touch " + marker).c_str(), out, sizeof(out), nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_NE(LogText().find("Failed to open"), std::string::npos);
}

TEST_F(RunnerTest, ConcurrentRunsSeeOnlyTheirOwnOutput) {
  constexpr int kThreads = 8;
  std::vector<std::string> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &outputs] {
      char out[kCmdOutputSize] = {};
      const std::string cmd = "@printf run" + std::to_string(i) + "\n@printf -" + std::to_string(i);
      if (runCmdAndGetResult(0, cmd.c_str(), out, sizeof(out), nullptr) == 1) outputs[i] = out;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outputs[i], "run" + std::to_string(i) + "-" + std::to_string(i));
  EXPECT_EQ(BatchFiles(), 0u);
}

// The receiver in TLS mode gets exactly the 512-byte block on its standard
// input and no pass phrase among its arguments; the runner returns while it
// still runs (it waits for the test's release), in a session of its own.
// No bound of tool runs ends it.
TEST_F(RunnerTest, ReceiverStartFeedsTheBlockAndDoesNotWait) {
  setToolRunBound(1);
  const std::string exe = InstallFakeReceiver();
  const std::string passphrase = "Secret pass 42";
  const std::string cmd = "cd " + agentDir() + " \n" + exe + " -e";
  char out[kCmdOutputSize] = {};
  DWORD code = 0;
  ASSERT_EQ(runCmdAndGetResult(0, cmd.c_str(), out, sizeof(out), passphrase.c_str(), &code), 1);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_NE(std::string(out).find("cd " + agentDir()), std::string::npos) << out;
  WaitForFakeReady();
  EXPECT_FALSE(std::filesystem::exists(FakeFile("fake_release")));
  EXPECT_EQ(clonetest::ReadFileBytes(FakeFile("fake_args.txt")), exe + "\n-e\n");
  std::string block = passphrase;
  block.resize(kReceiverInputBlock, '\0');
  EXPECT_EQ(clonetest::ReadFileBytes(FakeFile("fake_stdin.bin")), block);
  std::istringstream ids(clonetest::ReadFileBytes(FakeFile("fake_ids.txt")));
  pid_t pid = 0, sid = 0;
  ids >> pid >> sid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(sid, getsid(0));
  ReleaseFakeAndWait(pid);
  while (BatchFiles() != 0) Sleep(10);
  EXPECT_EQ(LogText().find(passphrase), std::string::npos);
}

TEST_F(RunnerTest, ReceiverInputLongerThanTheBlockIsRefused) {
  const std::string exe = InstallFakeReceiver();
  const std::string cmd = exe + " -e";
  const std::string tooLong(kReceiverInputBlock + 1, 'x');
  char out[kCmdOutputSize] = {};
  EXPECT_EQ(runCmdAndGetResult(0, cmd.c_str(), out, sizeof(out), tooLong.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(FakeFile("fake_ready")));
}

}  // namespace
