/*
 * Drives VELKORD and SNAP_COMPLETE_NOTICE against a fake receiver that the runner fixture installs
 * as the agent's receiver image. Each check reads back the files the fake leaves in its folder:
 * its arguments, its standard input, its process ids and a ready marker. VELKORD cases wait for
 * the ready marker, check what the receiver got, then release that fake and delete fake_release
 * before the next case. SNAP_COMPLETE_NOTICE is driven by appending outcome lines to conf.ini
 * while the command thread waits. The lock test holds receiverCommandLock() to show that a notice
 * is appended only after the lock is released.
 */
#include "receiver_commands.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_limits.h"
#include "conf_file.h"
#include "file_api.h"
#include "pipe.h"
#include "process.h"
#include "runner_fixture.h"
#include "thread_wait.h"

namespace {

// Each test starts from conf.ini holding only "ipv6=False" and a server port, IPv6 off, and a 10
// ms notice poll so the waiting loops finish quickly.
class ReceiverCommandTest : public ::testing::Test, public agenttest::RunnerFixture {
 protected:
  ReceiverCommandTest() {
    exe_ = InstallFakeReceiver();
    // The pass phrase lives in a NUL-filled buffer of kMaxPassphraseLength + 1 bytes, and the
    // global points into it; the destructor clears that pointer before the buffer goes away with
    // the fixture.
    passphrase_ = std::string(kMaxPassphraseLength + 1, '\0');
    std::snprintf(passphrase_.data(), passphrase_.size(), "%s", "receiver key pass");
    g_receiverKeyPasswd = passphrase_.data();
    g_ipv6Flag = 0;
    AgentTimings().snapNoticePollMs = 10;
    WriteConf("ipv6=False\nserverPort=8899\n");
  }
  ~ReceiverCommandTest() override {
    g_receiverKeyPasswd = nullptr;
    // Leaves an empty fake_release file behind when the test ends.
    clonetest::WriteFileBytes(FakeFile("fake_release"), "");
  }

  void WriteConf(const std::string& text) { clonetest::WriteFileBytes(agentDir() + "conf.ini", text); }
  std::string Conf() const { return clonetest::ReadFileBytes(agentDir() + "conf.ini"); }

  // The returned parameter is handed to a command thread, which frees it; `record` is where that
  // thread publishes its task answer, and it stays null for VELKORD, which publishes none.
  static TaskThreadParam* Param(const std::string& text, CommonData* record = nullptr) {
    auto* param = new TaskThreadParam();
    std::snprintf(param->param, sizeof(param->param), "%s", text.c_str());
    param->pCommonData = record;
    return param;
  }

  // Runs VELKORD and waits until the receiver it started has recorded its
  // start; returns that receiver's process id.
  pid_t Velkord(const std::string& params) {
    // The old ready marker is deleted first, so the wait below can only be satisfied by the
    // receiver this call starts.
    std::filesystem::remove(FakeFile("fake_ready"));
    VelkordThread(Param(params));
    WaitForFakeReady();
    // The first number in fake_ids.txt is taken as the pid of the receiver that was just started.
    std::istringstream ids(clonetest::ReadFileBytes(FakeFile("fake_ids.txt")));
    pid_t pid = 0;
    ids >> pid;
    return pid;
  }

  std::string exe_;
  std::string passphrase_;
};

// The mode comes from an exact "encrypt=true": "encrypt=TRUE" and a missing key both give "-p"
// with empty input. "-v6" follows the mode only when g_ipv6Flag is set.
TEST_F(ReceiverCommandTest, VelkordStartsTheReceiverInTheRequestedMode) {
  std::string block = "receiver key pass";
  // The expected standard input is the pass phrase padded with NULs to kReceiverInputBlock bytes.
  block.resize(kReceiverInputBlock, '\0');
  struct Case {
    const char* params;
    unsigned char ipv6;
    std::string args;
    std::string input;
  };
  const Case cases[] = {
      {"encrypt=true\nENDFLAG\n", 0, exe_ + "\n-e\n", block},
      {"encrypt=true\nENDFLAG\n", 1, exe_ + "\n-e\n-v6\n", block},
      {"encrypt=TRUE\nENDFLAG\n", 0, exe_ + "\n-p\n", ""},
      {"ENDFLAG\n", 1, exe_ + "\n-p\n-v6\n", ""},
  };
  for (const auto& c : cases) {
    g_ipv6Flag = c.ipv6;
    const pid_t pid = Velkord(c.params);
    EXPECT_EQ(clonetest::ReadFileBytes(FakeFile("fake_args.txt")), c.args) << c.params;
    EXPECT_EQ(clonetest::ReadFileBytes(FakeFile("fake_stdin.bin")), c.input) << c.params;
    ReleaseFakeAndWait(pid);
    // Deleting fake_release keeps the next case's fake from finding it already there.
    std::filesystem::remove(FakeFile("fake_release"));
  }
  // The pass phrase goes to the receiver's input only and never reaches the log.
  EXPECT_EQ(LogText().find("receiver key pass"), std::string::npos);
}

// A second VELKORD ends the receiver the first one started; programs with
// similar names, or of the same name in another folder, are left alone.
TEST_F(ReceiverCommandTest, VelkordEndsOnlyTheEarlierReceiver) {
  clonetest::TempDir other;
  std::vector<PROCESS_INFORMATION> bystanders;
  // The bystanders are copies of /bin/sleep in another folder. One has the receiver's exact name,
  // and the others differ by suffix, case or prefix.
  for (const char* name : {"velkord.exe", "velkord.exe.bak", "Velkord.exe", "xvelkord.exe"}) {
    const std::string path = other.File(name);
    std::filesystem::copy_file("/bin/sleep", path);
    std::string line = path + " 60";
    STARTUPINFOA si;
    GetStartupInfoA(&si);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &info));
    bystanders.push_back(info);
  }
  const pid_t first = Velkord("encrypt=true\nENDFLAG\n");
  const pid_t second = Velkord("encrypt=true\nENDFLAG\n");
  EXPECT_NE(first, second);
  // Once the first receiver has ended, its /proc entry no longer has an exe link.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first) + "/exe"));
  EXPECT_EQ(countProcesses(kReceiverImageName, exe_), 1);
  for (auto& info : bystanders) {
    // A zero-timeout wait that times out shows the bystander is still running.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  ReleaseFakeAndWait(second);
}

TEST_F(ReceiverCommandTest, SnapNoticeReportsTheOutcomeAppendedLater) {
  struct Case {
    const char* outcome;
    std::string answer;
  };
  const Case cases[] = {
      {"yes", "SNAP_COMPLETE_NOTICE,ok,100"},
      {"no", "SNAP_COMPLETE_NOTICE,fail,ErrorCode=MIGRATE_ERROR_RECONFIG_RESTORE_VOLUME_INFOR"},
  };
  for (const auto& c : cases) {
    // An outcome of an earlier pass is removed by VELKORD and never taken.
    WriteConf("ipv6=False\nRECONF_RESTORE_INFOR_NOTICE=yes\nSNAP_COMPLETE_NOTICE=no\n");
    const pid_t pid = Velkord("encrypt=false\nENDFLAG\n");
    EXPECT_EQ(Conf(), "ipv6=False\n");
    CommonData record;
    std::thread snap(snapCompleteNoticeThread, Param("snapnotice=yes\nENDFLAG\n", &record));
    while (Conf().find("SNAP_COMPLETE_NOTICE=yes") == std::string::npos) Sleep(10);
    // While the thread is still waiting, the record holds the interim answer ",ok,0".
    EXPECT_EQ(queryTaskAnswer(&record), ",ok,0");
    ConfFile(agentDir() + "conf.ini").AppendLine(std::string("RECONF_RESTORE_INFOR_NOTICE=") + c.outcome);
    snap.join();
    EXPECT_EQ(queryTaskAnswer(&record), c.answer) << c.outcome;
    ReleaseFakeAndWait(pid);
    std::filesystem::remove(FakeFile("fake_release"));
  }
}

// An empty value, a missing key, a 50-character value, a value with ';' and a missing conf.ini all
// fail at once with the restore-volume error code. The call runs synchronously and returns without
// any outcome being appended.
TEST_F(ReceiverCommandTest, SnapNoticeFailsAtOnceOnBadValuesOrWithoutConfIni) {
  struct Case {
    std::string params;
    bool removeConf;
  };
  const Case cases[] = {
      {"snapnotice=\nENDFLAG\n", false},
      {"ENDFLAG\n", false},
      {"snapnotice=" + std::string(50, 'y') + "\nENDFLAG\n", false},
      {"snapnotice=yes;no\nENDFLAG\n", false},
      {"snapnotice=yes\nENDFLAG\n", true},
  };
  for (const auto& c : cases) {
    if (c.removeConf) std::filesystem::remove(agentDir() + "conf.ini");
    CommonData record;
    snapCompleteNoticeThread(Param(c.params, &record));
    EXPECT_EQ(queryTaskAnswer(&record), "SNAP_COMPLETE_NOTICE,fail,ErrorCode=MIGRATE_ERROR_RECONFIG_RESTORE_VOLUME_INFOR")
        << c.params;
  }
}

TEST_F(ReceiverCommandTest, SnapNoticeFailsWhenNoReceiverRunsAfterTheGracePeriod) {
  // A grace period of 0 with no receiver running makes the wait give up on its first check. The
  // notice line is still appended after a newline.
  AgentTimings().receiverGoneGraceMs = 0;
  CommonData record;
  snapCompleteNoticeThread(Param("snapnotice=yes\nENDFLAG\n", &record));
  EXPECT_EQ(queryTaskAnswer(&record), "SNAP_COMPLETE_NOTICE,fail,ErrorCode=MIGRATE_ERROR_RECEIVER_NOT_RUNNING");
  EXPECT_NE(Conf().find("\nSNAP_COMPLETE_NOTICE=yes"), std::string::npos);
}

// A notice sent while VELKORD holds the receiver lock (from ending the old
// receiver until the new one has started) is appended only afterwards, so
// VELKORD's clean-up cannot remove it.
TEST_F(ReceiverCommandTest, SnapNoticeWaitsForARestartingVelkordThread) {
  CommonData record;
  std::atomic<pid_t> tid{0};
  // The test takes the receiver lock itself, standing in for a VELKORD thread that is restarting
  // the receiver.
  std::unique_lock<std::mutex> held(receiverCommandLock());
  std::thread snap([&] {
    // The kernel thread id is recorded so WaitUntilSleeping can see when the notice thread is
    // blocked on the lock.
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    snapCompleteNoticeThread(Param("snapnotice=yes\nENDFLAG\n", &record));
  });
  while (tid.load() == 0) Sleep(1);
  clonetest::WaitUntilSleeping(tid.load());
  // While the lock is held, nothing about the notice has been written.
  EXPECT_EQ(Conf().find("SNAP_COMPLETE_NOTICE"), std::string::npos);
  held.unlock();
  while (Conf().find("SNAP_COMPLETE_NOTICE=yes") == std::string::npos) Sleep(10);
  ConfFile(agentDir() + "conf.ini").AppendLine("RECONF_RESTORE_INFOR_NOTICE=yes");
  snap.join();
  EXPECT_EQ(queryTaskAnswer(&record), "SNAP_COMPLETE_NOTICE,ok,100");
}

}  // namespace
