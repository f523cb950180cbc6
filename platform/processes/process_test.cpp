/*
 * Tests of the process layer, run through Child, which starts a program with its standard input on
 * one fresh pipe and its output and error on another. Child closes its copies of the child's pipe
 * ends, so the end of output is seen once the child is gone, then reads until the pipe breaks,
 * waits for the exit code and closes every handle it holds. The tests cover exit codes and
 * termination, which descriptors a child gets, detached sessions, reaping without a wait, the
 * process snapshot with OpenProcess, pipe writes without a reader, program lookup, concurrent
 * starts and crash-dump exclusion.
 */
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_api.h"
#include "machine_fixture.h"
#include "pipe.h"
#include "system_info.h"
#include "temp_dir.h"
#include "toolhelp.h"

namespace {

// A child with its standard handles on pipes of this test.
struct Child {
  // Zero-initialized, so after a failed Start the destructor finds null handles and closes
  // nothing.
  PROCESS_INFORMATION info{};
  HANDLE input = nullptr;   // our end of its standard input
  HANDLE output = nullptr;  // our end of its standard output and error

  bool Start(const std::string& commandLine, DWORD flags = 0) {
    HANDLE childIn = nullptr, childOut = nullptr;
    // CreatePipe fills the read end first and the write end second: we read `output` and the child
    // writes `childOut`; the child reads `childIn` and we write `input`.
    if (!CreatePipe(&output, &childOut, nullptr, 0) || !CreatePipe(&childIn, &input, nullptr, 0)) return false;
    STARTUPINFOA si;
    // Start-up information carries no flags or handles, so every field the child needs is set
    // below.
    GetStartupInfoA(&si);
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = childIn;
    si.hStdOutput = childOut;
    si.hStdError = childOut;
    // CreateProcessA takes a writable command line, so a copy is passed instead of the caller's
    // string.
    std::string line = commandLine;
    const BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &info);
    // These ends belong to the child from here on. If this process kept the write end of the
    // output pipe, ReadAll would never see a broken pipe, and cat would never see the end of its
    // input.
    CloseHandle(childIn);
    CloseHandle(childOut);
    return ok == TRUE;
  }
  // Reads until ReadFile fails. The only failure expected is ERROR_BROKEN_PIPE, meaning every
  // write end is closed.
  std::string ReadAll() {
    std::string text;
    char buf[256];
    DWORD got = 0;
    while (ReadFile(output, buf, sizeof(buf), &got, nullptr)) text.append(buf, got);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    return text;
  }
  // Waits with no time limit, so a child that never ends hangs the test here.
  DWORD Finish() {
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    return code;
  }
  // Also closes hThread, which PROCESS_INFORMATION says must be closed as well.
  ~Child() {
    for (HANDLE h : {input, output, info.hProcess, info.hThread})
      if (h) CloseHandle(h);
  }
};

// A child that has ended but has not been reaped is still listed in /proc, so this turns true only
// after reaping.
bool Gone(pid_t pid) {
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// Waits (without a time limit of its own) until /proc no longer lists `pid`:
// a child is listed until it has been reaped.
void WaitUntilReaped(pid_t pid) {
  while (!Gone(pid)) Sleep(5);
}

// Closing our end of the input gives cat its end of file, so it exits and its output pipe breaks.
TEST(Process, PipesCarryInputAndOutputAndTheEndOfOutput) {
  Child child;
  ASSERT_TRUE(child.Start("/bin/cat"));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(child.input, "hello\n", 6, &written, nullptr));
  EXPECT_EQ(written, 6u);
  CloseHandle(child.input);
  child.input = nullptr;
  EXPECT_EQ(child.ReadAll(), "hello\n");
  EXPECT_EQ(child.Finish(), 0u);
  DWORD available = 7;
  EXPECT_FALSE(PeekNamedPipe(child.output, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

// The second child is ended by TerminateProcess through its own handle, so the code read back is
// the 5 passed there, not 128 plus the signal.
TEST(Process, ExitCodesAndTermination) {
  Child exits;
  ASSERT_TRUE(exits.Start(R"(/bin/sh -c "exit 7")"));
  EXPECT_EQ(exits.Finish(), 7u);

  Child sleeper;
  ASSERT_TRUE(sleeper.Start("/bin/sleep 60"));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(sleeper.info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(sleeper.info.hProcess, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(sleeper.info.hProcess, 5));
  EXPECT_EQ(sleeper.Finish(), 5u);
  // A process that has already ended cannot be terminated again; the call fails with access
  // denied.
  EXPECT_FALSE(TerminateProcess(sleeper.info.hProcess, 5));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The pipe is made before the child starts, so it would show up among the child's descriptors if
// anything but the three standard handles were inherited.
TEST(Process, ChildGetsOnlyItsStandardHandlesAndDetachedGetsASession) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));  // must not reach the child
  Child child;
  ASSERT_TRUE(child.Start("/bin/sleep 60", DETACHED_PROCESS));
  const pid_t pid = static_cast<pid_t>(child.info.dwProcessId);
  // The program may hold files of its own for a moment (locale data); none
  // of them is our pipe.
  struct stat st {};
  ASSERT_EQ(fstat(platform::LookupHandleAs<platform::PipeEnd>(r)->fd(), &st), 0);
  // In /proc, a descriptor link for a pipe reads "pipe:[inode]", so comparing links with this text
  // tells whether the child holds our pipe.
  const std::string ourPipe = "pipe:[" + std::to_string(st.st_ino) + "]";
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(e.path().filename().string());
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), ourPipe);
  }
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fds.count(fd), 1u) << fd;
  // With DETACHED_PROCESS the child leads its own session, so its session id equals its pid.
  EXPECT_EQ(getsid(pid), pid);
  TerminateProcess(child.info.hProcess, 0);
  CloseHandle(r);
  CloseHandle(w);
}

// The first child is closed while it runs or after it ends, whichever comes first. The second is
// closed while it surely runs, so only the layer's thread can reap it after the kill. A reap that
// never happens hangs the test.
TEST(Process, ChildrenAreReapedAlsoWhenNobodyWaits) {
  pid_t ended = 0, running = 0;
  {
    Child child;
    ASSERT_TRUE(child.Start("/bin/true"));
    ended = static_cast<pid_t>(child.info.dwProcessId);
  }
  {
    Child child;
    ASSERT_TRUE(child.Start("/bin/sleep 60"));
    running = static_cast<pid_t>(child.info.dwProcessId);
  }
  WaitUntilReaped(ended);
  kill(running, SIGKILL);
  WaitUntilReaped(running);
}

// /bin/sleep is copied under a new name, so the snapshot must report the executable's file name,
// not the command name of sleep.
TEST(Process, SnapshotFindsByImageNameAndOpenProcessEndsIt) {
  clonetest::TempDir dir;
  const std::string program = dir.File("velkord.exe");
  std::filesystem::copy_file("/bin/sleep", program);
  Child child;
  ASSERT_TRUE(child.Start(program + " 60"));
  const DWORD pid = child.info.dwProcessId;

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  bool found = false, self = false;
  for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      found = true;
      EXPECT_STREQ(entry.szExeFile, "velkord.exe");
      EXPECT_EQ(entry.th32ParentProcessID, GetCurrentProcessId());
    }
    self |= entry.th32ProcessID == GetCurrentProcessId();
  }
  // The loop stops only when Process32Next fails, and after the last entry that failure must be
  // ERROR_NO_MORE_FILES.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(found);
  EXPECT_TRUE(self);
  CloseHandle(snapshot);

  // A second handle, separate from the one CreateProcessA gave, on the same process.
  HANDLE opened = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  ASSERT_NE(opened, nullptr);
  char image[MAX_PATH];
  DWORD size = sizeof(image);
  ASSERT_TRUE(QueryFullProcessImageNameA(opened, 0, image, &size));
  EXPECT_EQ(std::string(image), program);
  ASSERT_TRUE(TerminateProcess(opened, 0));
  EXPECT_EQ(WaitForSingleObject(opened, INFINITE), WAIT_OBJECT_0);
  CloseHandle(opened);
  // Reaps the child through its own handle. After that, no process has the identifier any more, so
  // OpenProcess returns null.
  child.Finish();
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid), nullptr);
}

// The error can only be checked if the write did not end the test process with SIGPIPE.
TEST(Process, WritingToAPipeWithoutReaderFailsWithoutSignal) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(w, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(w);
}

TEST(Process, ProgramsAreFoundInTheToolsFolder) {
  clonetest::MachineFixture machine;
  const std::string tools = machine.dir().File("tools");
  std::filesystem::create_directories(tools);
  std::filesystem::copy_file("/bin/true", tools + "/diskpart");
  std::filesystem::copy_file("/bin/true", tools + "/velkord.exe");
  machine.SetToolsFolder(tools);
  machine.Write();
  struct Case {
    const char* name;
    std::string found;
  };
  const Case cases[] = {
      {"diskpart", tools + "/diskpart"},      {"DISKPART.EXE", tools + "/diskpart"},
      {"velkord", tools + "/velkord.exe"},    {"velkord.exe", tools + "/velkord.exe"},
      {"missing", ""},                        {"/bin/true", "/bin/true"},
  };
  // Lookup is case-insensitive, and ".exe" is removed or added: "DISKPART.EXE" finds diskpart,
  // "velkord" finds velkord.exe, and a name with a folder is kept unchanged.
  for (const auto& c : cases) EXPECT_EQ(platform::FindProgram(c.name), c.found) << c.name;
  STARTUPINFOA si;
  GetStartupInfoA(&si);
  PROCESS_INFORMATION info{};
  // The first word names no program, so creation must fail before anything starts.
  char line[] = "nosuchtool /x";
  EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Eight threads start children at once; each child inherits only its own
// pipe ends, so every reader sees its own output and its end.
TEST(Process, ConcurrentChildrenSeeOnlyTheirOwnPipes) {
  // Each slot of outputs is written by one thread only and read after every join.
  constexpr int kThreads = 8;
  std::vector<std::string> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &outputs] {
      Child child;
      // A failed start leaves the slot empty, so the check after the joins fails instead of the
      // thread.
      if (!child.Start("/bin/echo child" + std::to_string(i))) return;
      outputs[i] = child.ReadAll();
      child.Finish();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outputs[i], "child" + std::to_string(i) + "\n");
}

// The process stays non-dumpable for the rest of the run; nothing restores the flag.
TEST(Process, ExcludedFromCrashDumps) {
  ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  EXPECT_TRUE(platform::ExcludeFromCrashDumps());
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

}  // namespace
