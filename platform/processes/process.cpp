/*
 * Starts and tracks processes behind Windows process handles. CreateProcessA splits the command
 * line, finds the program, turns the standard handles, directory, group flags and environment into
 * posix_spawn actions and attributes, and spawns. It registers one ProcessObject as both process
 * and thread handle. ProcessObject waits through a process descriptor when one could be opened,
 * otherwise by polling every kPollStepMs. It reaps its own children to read their status and reaps
 * in a detached thread when destroyed while the child runs. OpenProcess wraps a process that is
 * not a child, which is never reaped.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "command_line.h"
#include "machine.h"
#include "pipe.h"
#include "system_info.h"
#include "win_path.h"

extern char** environ;

namespace platform {
namespace {

// The step between checks when there is no process descriptor, so such a wait may return up to 5
// ms after the process ends.
constexpr int kPollStepMs = 5;

// The C library's declarations of these two lack C linkage in some
// versions; the system calls are made directly.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}  // waits without a process descriptor
// The kernel's /proc/<pid>/exe link carries this suffix when the image file was removed, and
// ProcessImagePath strips it.
constexpr const char* kDeletedSuffix = " (deleted)";

// A process and, for our own children, its reaping. Waits use a process
// descriptor, so a handle stays bound to its process even when the
// identifier is reused.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
  ~ProcessObject() override;
  ProcessObject(const ProcessObject&) = delete;
  ProcessObject& operator=(const ProcessObject&) = delete;

  pid_t pid() const { return pid_; }

  // For a child, the reap keeps the status for ExitCode and frees the zombie. It returns at once
  // because the process has already ended.
  DWORD Wait(DWORD ms) override {
    if (!HasEnded(ms)) return WAIT_TIMEOUT;
    std::lock_guard<std::mutex> lock(mutex_);
    if (child_) ReapLocked();
    return WAIT_OBJECT_0;
  }

  // A child that exited normally reports its own code, even if Terminate raced its exit. One
  // killed after Terminate reports the code given to Terminate. One killed by another signal
  // reports 128 plus the signal, e.g. 137 for SIGKILL from a job. A process that is not a child
  // has no status here, so it gives the Terminate code or 0.
  DWORD ExitCode() {
    if (!HasEnded(0)) return STILL_ACTIVE;
    std::lock_guard<std::mutex> lock(mutex_);
    if (child_) ReapLocked();
    if (!child_) return terminateCode_.value_or(0);
    if (WIFEXITED(status_)) return static_cast<DWORD>(WEXITSTATUS(status_));
    if (terminateCode_) return *terminateCode_;
    return WIFSIGNALED(status_) ? 128 + static_cast<DWORD>(WTERMSIG(status_)) : 0;
  }

  bool Terminate(UINT code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After the reap the identifier may belong to another process, so no signal is sent then. The
    // code is kept only once the signal was delivered.
    if (reaped_ || !Signal(SIGKILL)) return false;
    terminateCode_ = code;
    return true;
  }

  // True while the process exists (a zombie no longer counts).
  bool Alive() { return !HasEnded(0); }

 private:
  // A process descriptor signals the very process it was opened for, whereas kill addresses
  // whatever now has the identifier.
  bool Signal(int sig) const { return pidfd_ >= 0 ? pidfd_send_signal(pidfd_, sig, nullptr, 0) == 0 : kill(pid_, sig) == 0; }

  bool HasEnded(DWORD ms) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reaped_) return true;
    }
    if (pidfd_ >= 0) {
      // INFINITE becomes poll's -1 (wait for ever); other values are clamped to int. The
      // descriptor turns readable when the process ends, so a result of 1 means ended and 0 means
      // timed out.
      const int timeout = ms == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(ms, INT_MAX));
      pollfd p{pidfd_, POLLIN, 0};
      for (;;) {
        const int r = poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        return r == 1;
      }
    }
    // This fallback polls until the process has ended or the deadline has passed. INFINITE never
    // reaches the deadline test.
    const uint64_t deadline = GetTickCount64() + ms;
    for (;;) {
      if (EndedWithoutDescriptor()) return true;
      if (ms != INFINITE && GetTickCount64() >= deadline) return false;
      Sleep(kPollStepMs);
    }
  }

  bool EndedWithoutDescriptor() {
    // For a process that is not a child, only ESRCH counts as ended; EPERM means it exists but may
    // not be signalled.
    if (!child_) return kill(pid_, 0) != 0 && errno == ESRCH;
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return true;
    int status = 0;
    // WNOHANG returns 0 while the child runs. Reaping here stores the status, so later waits and
    // ExitCode take the reaped_ path.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    status_ = status;
    return true;
  }

  // Called once the child has ended, so the wait returns at once.
  void ReapLocked() {
    if (reaped_) return;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    status_ = status;
  }

  const pid_t pid_;
  const int pidfd_;
  const bool child_;
  std::mutex mutex_;  // guards the members below
  bool reaped_ = false;
  int status_ = 0;
  std::optional<UINT> terminateCode_;
};

ProcessObject::~ProcessObject() {
  bool pending = false;
  if (child_) {
    std::lock_guard<std::mutex> lock(mutex_);
    int status = 0;
    // The child is pending only when it is neither reaped nor ended. A child that has ended is
    // reaped by this call, and its status is dropped.
    pending = !reaped_ && waitpid(pid_, &status, WNOHANG) == 0;
  }
  if (!pending) {
    if (pidfd_ >= 0) close(pidfd_);
    return;
  }
  // The child still runs and nobody holds a handle: a thread reaps it.
  const pid_t pid = pid_;
  const int pidfd = pidfd_;
  try {
    std::thread([pid, pidfd] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (pidfd >= 0) close(pidfd);
    }).detach();
  } catch (const std::exception&) {
    // No thread: the child stays a zombie until this process ends.
    if (pidfd >= 0) close(pidfd);
  }
}

// access checks execute permission for the process's real user.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A file in `folder` whose name equals one of `names`, ignoring case.
std::string FindInFolder(const std::string& folder, const std::vector<std::string>& names) {
  if (folder.empty()) return {};
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  // Each name scans the whole folder in turn, so the first name wins wherever the second appears.
  // Example: with {"tool", "tool.exe"}, TOOL.EXE is taken only when no file named tool in any case
  // is executable.
  for (const auto& name : names) {
    rewinddir(dir);
    while (dirent* entry = readdir(dir)) {
      const std::string candidate = folder + "/" + entry->d_name;
      if (strcasecmp(entry->d_name, name.c_str()) == 0 && IsExecutableFile(candidate)) {
        found = candidate;
        break;
      }
    }
    if (!found.empty()) break;
  }
  closedir(dir);
  return found;
}

bool EndsWithExe(const std::string& name) {
  // The name must be longer than four characters, so ".exe" alone does not count.
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

// The descriptor a standard handle stands for; -1 for none (/dev/null).
bool StandardDescriptor(HANDLE handle, int* fd) {
  *fd = -1;
  // A null or invalid handle asks for /dev/null. Only pipe ends can be standard handles; any other
  // handle makes the call fail.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  auto pipe = LookupHandleAs<PipeEnd>(handle);
  if (!pipe) return false;
  *fd = pipe->fd();
  return true;
}

std::vector<std::string> EnvironmentBlock(const char* block) {
  std::vector<std::string> entries;
  // The block is NUL-terminated strings ended by an empty one. Example: "A=1\0B=2\0\0" gives
  // {"A=1", "B=2"}.
  for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
  return entries;
}

// Owns posix_spawn's file actions and attributes, so every early return from CreateProcessA
// destroys them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.empty()) return {};
  // A name with a separator or a drive letter is taken as a path: first as given, then with ".exe"
  // added. Any other name is searched only in the executable's folder and then the machine's tools
  // folder, not along PATH.
  if (name.find_first_of("/\\") != std::string::npos || (name.size() >= 2 && name[1] == ':')) {
    std::string native;
    if (!ResolveWindowsPath(name, &native)) return {};
    if (IsExecutableFile(native)) return native;
    if (!EndsWithExe(native) && IsExecutableFile(native + ".exe")) return native + ".exe";
    return {};
  }
  std::vector<std::string> names = {name};
  // The other spelling is tried second: "tool" gives {"tool", "tool.exe"}, and "tool.exe" gives
  // {"tool.exe", "tool"}.
  names.push_back(EndsWithExe(name) ? name.substr(0, name.size() - 4) : name + ".exe");
  std::string own = ExecutableDir();
  // The last character of the executable folder is dropped, because FindInFolder joins folder and
  // name with its own '/'.
  if (!own.empty()) own.pop_back();
  std::string found = FindInFolder(own, names);
  if (!found.empty()) return found;
  const auto machine = CurrentMachine();
  return machine ? FindInFolder(machine->toolsFolder, names) : std::string();
}

// A process that is not dumpable writes no core dump.
bool ExcludeFromCrashDumps() { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

std::string ProcessImagePath(DWORD pid) {
  char path[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink does not NUL-terminate, so n is used as the length. An unreadable link (ended
  // process, no permission) gives an empty string.
  const ssize_t n = readlink(link.c_str(), path, sizeof(path) - 1);
  if (n <= 0) return {};
  std::string image(path, static_cast<size_t>(n));
  const size_t suffix = std::strlen(kDeletedSuffix);
  if (image.size() > suffix && image.compare(image.size() - suffix, suffix, kDeletedSuffix) == 0)
    image.resize(image.size() - suffix);
  return image;
}

}  // namespace platform

void GetStartupInfoA(STARTUPINFOA* info) {
  if (info == nullptr) return;
  // With dwFlags zeroed, a child started from this record keeps the parent's standard descriptors.
  std::memset(info, 0, sizeof(*info));
  info->cb = sizeof(*info);
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*, BOOL,
                    DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* processInformation) {
  using namespace platform;
  if (processInformation == nullptr || startupInfo == nullptr || (applicationName == nullptr && commandLine == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // When only applicationName is given it is split too, so a program path with blanks has to be
  // quoted.
  std::vector<std::string> args = SplitCommandLine(commandLine ? commandLine : applicationName);
  if (args.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // applicationName chooses the file to run, but the child's argv[0] still comes from the command
  // line.
  const std::string program = FindProgram(applicationName ? applicationName : args[0]);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  SpawnSetup setup;
  if (startupInfo->dwFlags & STARTF_USESTDHANDLES) {
    const HANDLE handles[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
    for (int target = 0; target < 3; ++target) {
      int fd = -1;
      if (!StandardDescriptor(handles[target], &fd)) return FALSE;
      if (fd < 0) {
        // The missing standard input is opened for reading and the outputs for writing. dup2 gives
        // the child a copy without close-on-exec, while the pipe's own descriptor still closes on
        // exec.
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      } else {
        posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
      }
    }
  }
  // Every descriptor from 3 upward is closed in the child after the dup2 actions have copied their
  // sources, so only standard handles reach it.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (currentDirectory != nullptr) {
    std::string native;
    if (!ResolveWindowsPath(currentDirectory, &native)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    posix_spawn_file_actions_addchdir_np(&setup.actions, native.c_str());
  }
  // SIGPIPE is reset to default and the mask emptied, so a parent that ignores SIGPIPE or blocks
  // it (as PipeEnd::Write does) does not pass that on. DETACHED_PROCESS takes precedence with a
  // new session. Otherwise, process group 0 makes the child's identifier its group, as
  // AssignProcessToJobObject requires.
  short spawnFlags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (creationFlags & DETACHED_PROCESS) {
    spawnFlags |= POSIX_SPAWN_SETSID;
  } else if (creationFlags & CREATE_NEW_PROCESS_GROUP) {
    spawnFlags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setflags(&setup.attributes, spawnFlags);

  std::vector<char*> argv;
  // The pointers point into args, which lives until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** env = environ;
  // A given block replaces the whole environment; nothing is merged from the parent's.
  if (environment != nullptr) {
    envStrings = EnvironmentBlock(static_cast<const char*>(environment));
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), env);
  if (rc != 0) {
    // A program that cannot be found, opened or executed is reported as not found; other spawn
    // errors are mapped.
    SetLastError(rc == ENOENT || rc == EACCES || rc == ENOEXEC ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(rc));
    return FALSE;
  }
  // When no process descriptor can be opened, pidfd_open gives -1 and ProcessObject polls instead.
  // The thread handle and thread identifier stand for the same process.
  auto object = std::make_shared<ProcessObject>(pid, platform::pidfd_open(pid, 0), true);
  processInformation->hProcess = RegisterHandle(object);
  processInformation->hThread = RegisterHandle(object);
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto object = platform::LookupHandleAs<platform::ProcessObject>(process);
  if (!object || exitCode == nullptr) return FALSE;
  *exitCode = object->ExitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto object = platform::LookupHandleAs<platform::ProcessObject>(process);
  if (!object) return FALSE;
  if (!object->Terminate(exitCode)) {
    // Access is denied when the process was already reaped or the signal failed.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  auto object = platform::LookupHandleAs<platform::ProcessObject>(process);
  // 0 for any handle that is not a process; AssignProcessToJobObject relies on this.
  return object ? static_cast<DWORD>(object->pid()) : 0;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  const pid_t pid = static_cast<pid_t>(processId);
  // Access and inheritance are not used. A process descriptor is required here, with no polling
  // fallback, and an identifier of 0 or less is refused.
  const int pidfd = pid > 0 ? platform::pidfd_open(pid, 0) : -1;
  if (pidfd < 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<platform::ProcessObject>(pid, pidfd, false);
  // A process that has already ended, a zombie included, is refused. The object is not a child, so
  // it never reaps.
  if (!object->Alive()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::RegisterHandle(object);
}

BOOL QueryFullProcessImageNameA(HANDLE process, DWORD, LPSTR name, DWORD* size) {
  auto object = platform::LookupHandleAs<platform::ProcessObject>(process);
  if (!object) return FALSE;
  if (name == nullptr || size == nullptr || *size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string image = platform::ProcessImagePath(static_cast<DWORD>(object->pid()));
  // Read first, then check that the identifier still names our process.
  if (image.empty() || !object->Alive()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // *size counts the terminating NUL on the way in and not on the way out. Example: a 14-character
  // path needs 15 and then sets *size to 14.
  if (image.size() >= *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(name, image.c_str(), image.size() + 1);
  *size = static_cast<DWORD>(image.size());
  return TRUE;
}
