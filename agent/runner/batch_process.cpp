/*
 * Runs one command through cmd. createCmdBat writes the command into a uniquely named batch file
 * in a folder only the owner may use. BatchProcess::Start launches cmd, or diskpart, on that file,
 * with standard output and error on one pipe and standard input on another, inside a job unless
 * detached. The caller reads output with ReadPiece, Read or WaitForOutput, then ends the run with
 * Finish, which ends the job and deletes the file, or with Detach, which leaves a thread to reap
 * cmd; the destructor finishes a run left open. Start holds CmdLockGuard throughout, and names
 * stay distinct through the process id and a shared atomic counter.
 */
#include "batch_process.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "agent_globals.h"
#include "agent_limits.h"
#include "cmd_lock.h"
#include "command_line.h"
#include "drive_files.h"
#include "file_api.h"
#include "handle.h"
#include "job_object.h"
#include "logger.h"
#include "pipe.h"
#include "process.h"
#include "program_folder.h"
#include "security_descriptor.h"
#include "system_info.h"

namespace {

constexpr const char* kBatchFolderName = "batForCmd";
// In this mode the batch file is a diskpart script rather than cmd lines.
constexpr int kDiskpartMode = 1;
// A protected access list that allows the owner alone, inherited by what is
// made inside.
constexpr const char* kOwnerAlone = "D:P(A;OICI;FA;;;OW)";
// Sizes the buffer BatchFolder hands to getExeDirectory.
constexpr DWORD kLongestPath = 32768;  // the longest path Windows knows

// Atomic so concurrent callers get distinct numbers; with the process id it gives names like
// batForCmd-1234-0.bat, then -1, -2 for that process.
std::atomic<unsigned> g_batchCounter{0};

std::string BatchFolder() {
  // The folder name is appended with no separator, so this relies on g_exeDir ending with one.
  if (g_exeDir[0] != '\0') return std::string(g_exeDir) + kBatchFolderName;
  // Without a known program folder: the working folder, as a relative name.
  std::string folder(kLongestPath, '\0');
  // A length of zero or less means no directory came back, and the bare name is used.
  const int length = getExeDirectory(folder.data(), static_cast<int>(kLongestPath));
  if (length <= 0) return kBatchFolderName;
  // Drops the NUL padding of the fixed-size buffer, keeping only the returned length.
  folder.resize(static_cast<size_t>(length));
  return folder + "/" + kBatchFolderName;
}

// Security attributes that give what is made with them to the owner alone.
class OwnerAloneSecurity {
 public:
  // When conversion fails descriptor_ stays null and get() returns null, so createCmdBat refuses
  // to go on rather than create files with default security.
  OwnerAloneSecurity() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kOwnerAlone, SDDL_REVISION_1, &descriptor_, nullptr))
      descriptor_ = nullptr;
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    // Handles made with these attributes are not inherited by child processes.
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerAloneSecurity() {
    // The conversion allocates the descriptor with LocalAlloc, hence LocalFree.
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  // Copies are deleted because two copies would free the same descriptor.
  OwnerAloneSecurity(const OwnerAloneSecurity&) = delete;
  OwnerAloneSecurity& operator=(const OwnerAloneSecurity&) = delete;

  // Null when the descriptor could not be made.
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The folder exists, is a real folder of ours and nobody else may write it.
bool PrepareBatchFolder(const std::string& folder, SECURITY_ATTRIBUTES* security) {
  // An existing folder is accepted. Security attributes apply only at creation, so such a folder
  // goes through the checks below like a new one.
  if (!CreateDirectoryA(folder.c_str(), security) && GetLastError() != ERROR_ALREADY_EXISTS) {
    KLOG_ERROR("cannot create the batch folder %s: error %lu", folder.c_str(),
               static_cast<unsigned long>(GetLastError()));
    return false;
  }
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  // A missing folder, a non-directory or a reparse point (junction or link, which would send the
  // file to its target) is refused. platform::IsPrivateFolder must also accept the folder.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !platform::IsPrivateFolder(folder.c_str())) {
    KLOG_ERROR("the batch folder %s is not a private folder of the agent", folder.c_str());
    return false;
  }
  return true;
}

// Loops because WriteFile may write less than asked. Each call asks at most UINT32_MAX bytes, the
// most a DWORD holds, and a call that writes nothing ends the loop as a failure instead of
// spinning.
bool WriteAll(HANDLE file, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, UINT32_MAX));
    if (!WriteFile(file, text.data() + done, want, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// Null marks a closed pipe or job here; resetting to null makes a second call on the same variable
// do nothing.
void CloseIfOpen(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

bool createCmdBat(const char* cmd, std::string* path) {
  const std::string folder = BatchFolder();
  // The process id and counter keep agents and threads apart, and CREATE_NEW below fails rather
  // than reuse a file on any clash.
  const std::string file = folder + "/batForCmd-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(g_batchCounter.fetch_add(1)) + ".bat";
  // Created new, never through a link, for the owner alone.
  OwnerAloneSecurity security;
  // Starts invalid, so a failed descriptor and a refused folder both reach the single failure
  // branch below.
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (security.get() == nullptr) {
    KLOG_ERROR("cannot make the security descriptor of the batch folder: error %lu",
               static_cast<unsigned long>(GetLastError()));
  } else if (PrepareBatchFolder(folder, security.get())) {
    // CREATE_NEW refuses an existing file. Share mode 0 keeps others from opening it while it is
    // written. FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point itself rather than its target.
    handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("Failed to open %s which contains command: %s", file.c_str(), cmd);
    return false;
  }
  std::string text;
  // Each LF gets a CR before it: "a\nb" becomes "a\r\nb", then "a\r\nb\r\n" with the final line
  // end. A CR already before an LF stays, giving CR CR LF.
  for (const char* p = cmd; *p != '\0'; ++p) {
    if (*p == '\n') text.push_back('\r');
    text.push_back(*p);
  }
  text += "\r\n";
  const bool written = WriteAll(handle, text);
  // The handle is closed either way. A failed write or close deletes the file, so no partial
  // script is left behind.
  if (!CloseHandle(handle) || !written) {
    KLOG_ERROR("Failed to write %s which contains command: %s", file.c_str(), cmd);
    DeleteFileA(file.c_str());
    return false;
  }
  KLOG_INFO("output cmd: %s", cmd);
  *path = file;
  return true;
}

// process_ is null after Finish and after Detach, so only a run left open is finished here.
BatchProcess::~BatchProcess() {
  if (process_ != nullptr) Finish();
}

bool BatchProcess::Start(int mode, const char* cmd, const std::string& input, bool keepInput, bool detached) {
  // Held from file creation to the end of Start, the input write included.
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
  // Closes every pipe end still open; each variable is null afterwards.
  auto closeAll = [&] {
    for (HANDLE* h : {&outRead, &outWrite, &inRead, &inWrite}) CloseIfOpen(*h);
  };
  std::string path;
  if (!createCmdBat(cmd, &path)) {
    closeAll();
    return false;
  }
  STARTUPINFOA si;
  // Starts from the agent's own startup info, then puts the pipes on the child's three standard
  // handles and hides its window.
  GetStartupInfoA(&si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  // Errors share the output pipe, so error text and normal output arrive interleaved in one
  // stream.
  si.hStdError = outWrite;
  // Mode 1 runs diskpart with the file as its script; any other mode lets cmd run the file. The
  // path is quoted for names with blanks.
  std::string commandLine = std::string(mode == kDiskpartMode ? "cmd /c diskpart /s " : "cmd /c  ") +
                            platform::QuoteArgument(path);
  PROCESS_INFORMATION info{};
  // A detached run gets no console and no job, so ending a job never reaches it; other runs start
  // in a new process group.
  const DWORD creationFlags = detached ? DETACHED_PROCESS : CREATE_NEW_PROCESS_GROUP;
  HANDLE job = detached ? nullptr : CreateJobObjectA(nullptr, nullptr);
  if (!detached && job == nullptr) {
    KLOG_ERROR("Failed to create the job of a tool run.");
    closeAll();
    DeleteFileA(path.c_str());
    return false;
  }
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr, nullptr, &si,
                      &info)) {
    KLOG_ERROR("Failed to create process with error.");
    CloseIfOpen(job);
    closeAll();
    DeleteFileA(path.c_str());
    return false;
  }
  // Only the process handle is kept.
  CloseHandle(info.hThread);
  // A child that cannot be put into the job is killed, waited for at most treeEndWaitMs, and
  // cleaned up like a failed start.
  if (job != nullptr && !AssignProcessToJobObject(job, info.hProcess)) {
    KLOG_ERROR("Failed to put a tool run into its job, error %lu.", static_cast<unsigned long>(GetLastError()));
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, AgentTimings().treeEndWaitMs);
    CloseHandle(info.hProcess);
    CloseIfOpen(job);
    closeAll();
    DeleteFileA(path.c_str());
    return false;
  }
  // From here the members own the handles that Finish and Detach release.
  job_ = job;
  process_ = info.hProcess;
  batchPath_ = path;
  output_ = outRead;
  input_ = inWrite;
  // The agent closes the child's ends, so once cmd and what it started have exited, the output
  // pipe reports its end; otherwise reads would block on the agent's own write end.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  // Written with one WriteFile. On failure cmd is killed, its job ended and closed, and Detach
  // closes the pipes and leaves a thread to reap cmd and delete the file.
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
  // With the input closed, a child reading standard input sees its end instead of waiting.
  if (!keepInput) CloseInput();
  return true;
}

BatchProcess::Piece BatchProcess::ReadPiece(char* buffer, DWORD size, DWORD* got, ULONGLONG deadline) {
  *got = 0;
  // Nothing started, or the output already closed, counts as the end.
  if (output_ == nullptr || process_ == nullptr) return Piece::kEnd;
  for (;;) {
    DWORD available = 0;
    // The peek fails once every writer has closed the pipe, which is the end of output.
    if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return Piece::kEnd;
    // After cmd has ended, only drainLeft_ more bytes are read. With drainLeft_ 100, size 4095 and
    // 300 bytes waiting, one read takes 100 and drainLeft_ drops to 0. The next call returns kEnd,
    // however much a leftover process keeps writing.
    if (exited_) {
      // Only what cmd left: a process it left behind may write on.
      if (drainLeft_ == 0 || available == 0) return Piece::kEnd;
      const DWORD want = std::min({size, available, drainLeft_});
      if (!Read(buffer, want, got) || *got == 0) return Piece::kEnd;
      drainLeft_ -= std::min(*got, drainLeft_);
      return Piece::kData;
    }
    // A tool that never stops printing meets its deadline here.
    if (available > 0 && GetTickCount64() < deadline)
      return Read(buffer, std::min(size, available), got) ? Piece::kData : Piece::kEnd;
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
      // Everything cmd wrote is in the pipe now.
      exited_ = true;
      // Takes a snapshot of what is in the pipe when cmd is seen ended; the loop then takes the
      // drain branch.
      if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &drainLeft_, nullptr)) return Piece::kEnd;
      continue;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return Piece::kTimedOut;
    // Waits on the process, bounded by runPollMs and the time left, so cmd's exit wakes it early
    // while new output is noticed only at the next poll.
    WaitForSingleObject(process_, static_cast<DWORD>(std::min<ULONGLONG>(AgentTimings().runPollMs, deadline - now)));
  }
}

bool BatchProcess::Read(char* buffer, DWORD size, DWORD* got) {
  *got = 0;
  // ReadFile blocks until some data arrives or every writer is gone.
  return output_ != nullptr && ReadFile(output_, buffer, size, got, nullptr) == TRUE;
}

// Polls the pipe every outputPollMs. A failed peek counts as ready, since the end of output can
// then be read at once, with Read returning false.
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
  // One WriteFile, and a partial write is not retried; a text longer than a DWORD can count is
  // refused.
  return input_ != nullptr && length <= UINT32_MAX &&
         WriteFile(input_, text, static_cast<DWORD>(length), &written, nullptr) == TRUE;
}

void BatchProcess::CloseInput() { CloseIfOpen(input_); }
void BatchProcess::CloseOutput() { CloseIfOpen(output_); }

// A detached run has no job, so this does nothing for it.
void BatchProcess::EndTree() {
  if (job_ != nullptr && !TerminateJobObject(job_, 1))
    KLOG_ERROR("ending the processes of a tool run failed, error %lu", static_cast<unsigned long>(GetLastError()));
}

// The pipes close first, then the job is ended and closed, and only then is cmd waited for, at
// most treeEndWaitMs. The exit code is read only if cmd ended. process_ becomes null, so a second
// call or the destructor returns STILL_ACTIVE at once.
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
  DeleteFileA(batchPath_.c_str());
  batchPath_.clear();
  return code;
}

void BatchProcess::Detach() {
  // Nothing to hand over when no process is held.
  if (process_ == nullptr) return;
  CloseInput();
  CloseOutput();
  const HANDLE process = process_;
  const std::string path = batchPath_;
  // The members are cleared before the thread starts, so the destructor no longer finishes the
  // run, which would end its job.
  process_ = nullptr;
  batchPath_.clear();
  // The thread owns its copies of the handle and path; std::thread's constructor can throw, which
  // is caught below.
  try {
    std::thread([process, path] {
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
      DeleteFileA(path.c_str());
    }).detach();
  } catch (const std::exception& e) {
    // The layer still reaps the child once its handle is closed.
    KLOG_ERROR("cannot start the thread that waits for %s: %s", path.c_str(), e.what());
    // Closed here because no thread will close it.
    CloseHandle(process);
  }
}
