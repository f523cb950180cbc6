/*
 * Tests job objects on a real process tree. A shell leaves a background sleeper and replaces
 * itself with another sleeper. Both hold the write end of a pipe, so a failing read on the read
 * end proves that the whole tree has ended.
 */
#include "job_object.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "file_api.h"
#include "pipe.h"
#include "process.h"

namespace {

// A process has ended and been reaped once its /proc entry is gone.
bool Gone(pid_t pid) {
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// The process tree behind a job: a shell that starts a background sleeper
// holding its output and prints the sleeper's identifier.
struct Tree {
  PROCESS_INFORMATION info{};
  HANDLE output = nullptr;
  pid_t sleeper = 0;

  bool Start(DWORD flags) {
    HANDLE childOut = nullptr;
    if (!CreatePipe(&output, &childOut, nullptr, 0)) return false;
    STARTUPINFOA si;
    GetStartupInfoA(&si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = childOut;
    si.hStdError = childOut;
    // exec makes the started process itself a sleeper, so hProcess and the background sleeper are
    // both in the tree. $! prints the background sleeper's identifier on the first output line.
    std::string line = R"(/bin/sh -c "/bin/sleep 600 & echo $!; exec /bin/sleep 600")";
    const BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &info);
    // The parent's copy of the write end is closed here. Without this, the read end would never
    // see every writer gone, and the failing-read check would block.
    CloseHandle(childOut);
    if (!ok) return false;
    std::string text;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(output, &c, 1, &got, nullptr) && got == 1 && c != '\n') text.push_back(c);
    sleeper = static_cast<pid_t>(std::stoi(text));
    return sleeper > 0;
  }
  ~Tree() {
    // The destructor clears up after a failed test, so no sleeper runs on for 600 seconds.
    if (sleeper > 0 && !Gone(sleeper)) kill(sleeper, SIGKILL);
    if (info.hProcess) TerminateProcess(info.hProcess, 1);
    for (HANDLE h : {output, info.hProcess, info.hThread})
      if (h) CloseHandle(h);
  }
};

TEST(JobObject, TerminationEndsTheWholeTree) {
  Tree tree;
  // CREATE_NEW_PROCESS_GROUP makes the shell lead its own group, which AssignProcessToJobObject
  // requires.
  ASSERT_TRUE(tree.Start(CREATE_NEW_PROCESS_GROUP));
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  EXPECT_FALSE(TerminateJobObject(job, 1));  // nothing assigned yet
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(AssignProcessToJobObject(job, tree.info.hProcess));
  EXPECT_FALSE(AssignProcessToJobObject(job, tree.info.hProcess));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(TerminateJobObject(job, 1));
  // The background child held the pipe: its end shows both are gone.
  char c = 0;
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(tree.output, &c, 1, &got, nullptr));
  EXPECT_EQ(WaitForSingleObject(tree.info.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(tree.info.hProcess, &code));
  // The exit code is 137, not the 1 passed to TerminateJobObject, because the kill does not go
  // through TerminateProcess.
  EXPECT_EQ(code, 128u + SIGKILL);
  EXPECT_TRUE(TerminateJobObject(job, 1));  // none left: still fine
  CloseHandle(job);
}

TEST(JobObject, AProcessThatDoesNotLeadItsGroupIsRefused) {
  Tree tree;
  // With flags 0 the shell stays in the test program's group and leads none, so it is refused.
  ASSERT_TRUE(tree.Start(0));
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  EXPECT_FALSE(AssignProcessToJobObject(job, tree.info.hProcess));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateJobObjectA(nullptr, "named"), nullptr);
  CloseHandle(job);
}

}  // namespace
