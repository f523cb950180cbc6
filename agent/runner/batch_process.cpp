#include "batch_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "agent_globals.h"
#include "agent_limits.h"
#include "cmd_lock.h"
#include "command_line.h"
#include "file_api.h"
#include "handle.h"
#include "job_object.h"
#include "logger.h"
#include "pipe.h"
#include "process.h"
#include "system_info.h"

namespace {

constexpr const char* kBatchFolderName = "batForCmd";
constexpr int kDiskpartMode = 1;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::atomic<unsigned> g_batchCounter{0};

std::string BatchFolder() {
  const std::string base = g_exeDir[0] != '\0' ? std::string(g_exeDir) : platform::ExecutableDir();
  return base + kBatchFolderName;
}

// The folder exists, is a real folder of ours and nobody else may write it.
bool PrepareBatchFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
    KLOG_ERROR("cannot create the batch folder %s: %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    KLOG_ERROR("the batch folder %s is not a private folder of the agent", folder.c_str());
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void CloseIfOpen(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

bool createCmdBat(const char* cmd, std::string* path) {
  const std::string folder = BatchFolder();
  const std::string file = folder + "/batForCmd-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(g_batchCounter.fetch_add(1)) + ".bat";
  int fd = -1;
  if (PrepareBatchFolder(folder))
    fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    KLOG_ERROR("Failed to open %s which contains command: %s", file.c_str(), cmd);
    return false;
  }
  std::string text;
  for (const char* p = cmd; *p != '\0'; ++p) {
    if (*p == '\n') text.push_back('\r');
    text.push_back(*p);
  }
  text += "\r\n";
  const bool written = WriteAll(fd, text);
  if (close(fd) != 0 || !written) {
    KLOG_ERROR("Failed to write %s which contains command: %s", file.c_str(), cmd);
    unlink(file.c_str());
    return false;
  }
  KLOG_INFO("output cmd: %s", cmd);
  *path = file;
  return true;
}

BatchProcess::~BatchProcess() {
  if (process_ != nullptr) Finish();
}

bool BatchProcess::Start(int mode, const char* cmd, const std::string& input, bool keepInput, bool detached) {
  CmdLockGuard lock;
  HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, nullptr, 0)) {
    KLOG_ERROR("Failed to create pipe with error.");
    return false;
  }
  if (!CreatePipe(&inRead, &inWrite, nullptr, 0)) {
    KLOG_ERROR("Failed to create pipe with error.");
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return false;
  }
  auto closeAll = [&] {
    for (HANDLE* h : {&outRead, &outWrite, &inRead, &inWrite}) CloseIfOpen(*h);
  };
  std::string path;
  if (!createCmdBat(cmd, &path)) {
    closeAll();
    return false;
  }
  STARTUPINFOA si;
  GetStartupInfoA(&si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = outWrite;
  std::string commandLine = std::string(mode == kDiskpartMode ? "cmd /c diskpart /s " : "cmd /c  ") +
                            platform::QuoteArgument(path);
  PROCESS_INFORMATION info{};
  const DWORD creationFlags = detached ? DETACHED_PROCESS : CREATE_NEW_PROCESS_GROUP;
  HANDLE job = detached ? nullptr : CreateJobObjectA(nullptr, nullptr);
  if (!detached && job == nullptr) {
    KLOG_ERROR("Failed to create the job of a tool run.");
    closeAll();
    unlink(path.c_str());
    return false;
  }
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr, nullptr, &si,
                      &info)) {
    KLOG_ERROR("Failed to create process with error.");
    CloseIfOpen(job);
    closeAll();
    unlink(path.c_str());
    return false;
  }
  CloseHandle(info.hThread);
  if (job != nullptr && !AssignProcessToJobObject(job, info.hProcess)) {
    KLOG_ERROR("Failed to put a tool run into its job, error %lu.", static_cast<unsigned long>(GetLastError()));
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, AgentTimings().treeEndWaitMs);
    CloseHandle(info.hProcess);
    CloseIfOpen(job);
    closeAll();
    unlink(path.c_str());
    return false;
  }
  job_ = job;
  process_ = info.hProcess;
  batchPath_ = path;
  output_ = outRead;
  input_ = inWrite;
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (!input.empty() && !WriteInput(input.data(), input.size())) {
    KLOG_ERROR("Failed to write to the pipe.");
    // Not waited for here: the lock is held.
    TerminateProcess(process_, 1);
    if (job_ != nullptr) {
      EndTree();
      CloseIfOpen(job_);
    }
    Detach();
    return false;
  }
  if (!keepInput) CloseInput();
  return true;
}

BatchProcess::Piece BatchProcess::ReadPiece(char* buffer, DWORD size, DWORD* got, ULONGLONG deadline) {
  *got = 0;
  if (output_ == nullptr || process_ == nullptr) return Piece::kEnd;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return Piece::kEnd;
    if (exited_) {
      // Only what cmd left: a process it left behind may write on.
      if (drainLeft_ == 0 || available == 0) return Piece::kEnd;
      const DWORD want = std::min({size, available, drainLeft_});
      if (!Read(buffer, want, got) || *got == 0) return Piece::kEnd;
      drainLeft_ -= std::min(*got, drainLeft_);
      return Piece::kData;
    }
    if (available > 0) return Read(buffer, std::min(size, available), got) ? Piece::kData : Piece::kEnd;
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
      // Everything cmd wrote is in the pipe now.
      exited_ = true;
      if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &drainLeft_, nullptr)) return Piece::kEnd;
      continue;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return Piece::kTimedOut;
    WaitForSingleObject(process_, static_cast<DWORD>(std::min<ULONGLONG>(AgentTimings().runPollMs, deadline - now)));
  }
}

bool BatchProcess::Read(char* buffer, DWORD size, DWORD* got) {
  *got = 0;
  return output_ != nullptr && ReadFile(output_, buffer, size, got, nullptr) == TRUE;
}

bool BatchProcess::WaitForOutput(DWORD ms) {
  if (output_ == nullptr) return false;
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(AgentTimings().outputPollMs);
  }
}

bool BatchProcess::WriteInput(const char* text, size_t length) {
  DWORD written = 0;
  return input_ != nullptr && length <= UINT32_MAX &&
         WriteFile(input_, text, static_cast<DWORD>(length), &written, nullptr) == TRUE;
}

void BatchProcess::CloseInput() { CloseIfOpen(input_); }
void BatchProcess::CloseOutput() { CloseIfOpen(output_); }

void BatchProcess::EndTree() {
  if (job_ != nullptr && !TerminateJobObject(job_, 1))
    KLOG_ERROR("ending the processes of a tool run failed, error %lu", static_cast<unsigned long>(GetLastError()));
}

DWORD BatchProcess::Finish() {
  if (process_ == nullptr) return STILL_ACTIVE;
  CloseInput();
  CloseOutput();
  EndTree();
  CloseIfOpen(job_);
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(process_, AgentTimings().treeEndWaitMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process_, &code);
  } else {
    KLOG_ERROR("the command interpreter of a tool run did not end");
  }
  CloseIfOpen(process_);
  unlink(batchPath_.c_str());
  batchPath_.clear();
  return code;
}

void BatchProcess::Detach() {
  if (process_ == nullptr) return;
  CloseInput();
  CloseOutput();
  const HANDLE process = process_;
  const std::string path = batchPath_;
  process_ = nullptr;
  batchPath_.clear();
  try {
    std::thread([process, path] {
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
      unlink(path.c_str());
    }).detach();
  } catch (const std::exception& e) {
    // The layer still reaps the child once its handle is closed.
    KLOG_ERROR("cannot start the thread that waits for %s: %s", path.c_str(), e.what());
    CloseHandle(process);
  }
}
