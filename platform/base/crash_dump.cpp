#include "crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "read_write_all.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr int kMaxFrames = 64;
constexpr size_t kPathSize = 4096;
constexpr size_t kCrashFiles = 4;                           // files the crash thread may hold open at once
constexpr uintptr_t kCrashHandleBase = uintptr_t{1} << 62;  // far above the handle table's values
constexpr DWORD kFatalAppExit = 0x40000015;                 // what Windows reports for abort()
constexpr DWORD kTooManyOpenFiles = 4;                      // ERROR_TOO_MANY_OPEN_FILES
constexpr DWORD kWriteFault = 29;                           // ERROR_WRITE_FAULT
// A second crashing thread waits up to 30 s for the first to end the process.
constexpr int kWaitRounds = 3000;
constexpr long kWaitNanoseconds = 10 * 1000 * 1000;

std::mutex g_installLock;  // guards the installation: g_previous and g_installed
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
// Written before the layer's handler is installed for the signal; read by it.
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

std::atomic<pid_t> g_crashThread{0};  // the thread running the filter; 0 when none
// The crash being handled: written and read by the crash thread only.
int g_crashSignal = 0;
EXCEPTION_RECORD g_record;
EXCEPTION_POINTERS g_pointers;

// Descriptors of the crash thread's files; -1 for a free slot.
std::atomic<int> g_files[kCrashFiles] = {-1, -1, -1, -1};

pid_t CurrentThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void* InstructionOf(const void* context) {
  if (context == nullptr) return nullptr;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

// 1 when the faulting access was a write, 0 for a read or when unknown.
ULONG_PTR WroteAt(const void* context) {
#if defined(__x86_64__)
  if (context == nullptr) return 0;
  constexpr greg_t kPageFaultWrite = 0x2;  // the page-fault error code's write bit
  return (static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & kPageFaultWrite) ? 1 : 0;
#else
  (void)context;
  return 0;
#endif
}

DWORD FloatingCode(int code) {
  switch (code) {
    case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
    case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
    case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
    case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
    default: return EXCEPTION_FLT_INVALID_OPERATION;
  }
}

// The exception Windows would report for the signal.
void Describe(int signal, const siginfo_t* info, const void* context, EXCEPTION_RECORD* record) {
  std::memset(record, 0, sizeof *record);
  record->ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  // A signal sent by a process (raise, kill) carries no address.
  const bool fault = info != nullptr && info->si_code > 0;
  const auto at = reinterpret_cast<ULONG_PTR>(fault ? info->si_addr : nullptr);
  const int code = fault ? info->si_code : 0;
  record->ExceptionAddress = InstructionOf(context);
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      record->ExceptionCode = signal == SIGSEGV    ? EXCEPTION_ACCESS_VIOLATION
                              : code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT
                                                   : EXCEPTION_IN_PAGE_ERROR;
      record->NumberParameters = 2;
      record->ExceptionInformation[0] = WroteAt(context);
      record->ExceptionInformation[1] = at;
      return;
    case SIGILL:
      record->ExceptionCode =
          code == ILL_PRVOPC || code == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION : EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
    case SIGFPE:
      record->ExceptionCode = FloatingCode(code);
      break;
    default:
      record->ExceptionCode = kFatalAppExit;
      break;
  }
  // For these signals the address is the instruction's.
  if (at != 0) record->ExceptionAddress = reinterpret_cast<void*>(at);
}

// Hands the signal to the handler there was before the layer's, which stays
// installed from now on.
void Chain(int signal, siginfo_t* info, void* context) {
  size_t index = 0;
  while (index < kSignalCount && kSignals[index] != signal) ++index;
  if (index == kSignalCount) return;
  const struct sigaction& previous = g_previous[index];
  sigaction(signal, &previous, nullptr);
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // Default action: a fault comes back when the instruction runs again; a
  // sent signal is raised again.
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  const pid_t self = CurrentThread();
  pid_t none = 0;
  if (g_crashThread.compare_exchange_strong(none, self)) {
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    if (filter != nullptr) {
      g_crashSignal = signal;
      Describe(signal, info, context, &g_record);
      g_pointers.ExceptionRecord = &g_record;
      g_pointers.ContextRecord = nullptr;
      filter(&g_pointers);
    }
    g_crashThread.store(0);
  } else if (none != self) {
    // Another thread runs the filter and then ends the process.
    const timespec pause{0, kWaitNanoseconds};
    for (int i = 0; i < kWaitRounds && g_crashThread.load() != 0; ++i) nanosleep(&pause, nullptr);
  }
  // A fault inside the filter itself skips it.
  Chain(signal, info, context);
}

void InstallLocked() {
  static bool warmed = false;
  if (!warmed) {
    // backtrace loads its unwinder on first use: now, not in the handler.
    void* frame[1];
    backtrace(frame, 1);
    warmed = true;
  }
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) continue;
    if (sigaction(kSignals[i], &action, &g_previous[i]) == 0) g_installed[i] = true;
  }
}

void RemoveLocked() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (!g_installed[i]) continue;
    g_installed[i] = false;
    struct sigaction current {};
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    const bool ours = (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFatalSignal;
    if (ours) sigaction(kSignals[i], &g_previous[i], nullptr);
  }
}

HANDLE HandleOf(size_t slot) { return reinterpret_cast<HANDLE>(kCrashHandleBase + 4 * slot); }

// The slot of a crash file's handle; kCrashFiles for any other handle.
size_t SlotOf(HANDLE file) {
  const auto value = reinterpret_cast<uintptr_t>(file);
  if (value < kCrashHandleBase || value >= kCrashHandleBase + 4 * kCrashFiles || value % 4 != 0) return kCrashFiles;
  return (value - kCrashHandleBase) / 4;
}

// The descriptor behind a crash file's handle; -1 for any other handle.
int DescriptorOf(HANDLE file) {
  const size_t slot = SlotOf(file);
  return slot < kCrashFiles ? g_files[slot].load() : -1;
}

// Async-signal-safe writes of the report.
class ReportWriter {
 public:
  explicit ReportWriter(int fd) : fd_(fd) {}
  void Text(const char* text) { Bytes(text, std::strlen(text)); }
  // An unsigned number in `base`, without the C library's formatting.
  void Number(uintptr_t value, unsigned base) {
    char digits[2 * sizeof(uintptr_t) + 1];
    size_t n = 0;
    do {
      const unsigned digit = static_cast<unsigned>(value % base);
      digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
      value /= base;
    } while (value != 0 && n < sizeof(digits));
    char text[sizeof(digits)];
    for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    Bytes(text, n);
  }
  bool ok() const { return ok_; }

 private:
  void Bytes(const char* data, size_t length) {
    if (ok_) ok_ = WriteAll(fd_, data, length) == 0;
  }
  int fd_;
  bool ok_ = true;
};

}  // namespace

bool OnCrashThread() {
  const pid_t crashing = g_crashThread.load();
  return crashing != 0 && crashing == CurrentThread();
}

HANDLE OpenCrashFile(LPCSTR name, int openFlags) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const size_t length = std::strlen(name);
  const bool device = name[0] == '\\' && name[1] == '\\';
  const char first = static_cast<char>(name[0] | 0x20);
  const bool lettered = first >= 'a' && first <= 'z' && name[1] == ':';
  if (device || lettered || length >= kPathSize) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  char native[kPathSize];
  for (size_t i = 0; i <= length; ++i) native[i] = name[i] == '\\' ? '/' : name[i];
  const int fd = open(native, openFlags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  if ((openFlags & O_ACCMODE) != O_RDONLY) fchmod(fd, 0600);  // an older file may have had other permissions
  for (size_t slot = 0; slot < kCrashFiles; ++slot) {
    int free = -1;
    if (g_files[slot].compare_exchange_strong(free, fd)) return HandleOf(slot);
  }
  close(fd);
  SetLastError(kTooManyOpenFiles);
  return INVALID_HANDLE_VALUE;
}

bool IsCrashFile(HANDLE file) { return DescriptorOf(file) >= 0; }

BOOL WriteCrashFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written) {
  if (written != nullptr) *written = 0;
  const int fd = DescriptorOf(file);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint64_t done = 0;
  const int failed = WriteAll(fd, buffer, toWrite, &done);
  if (written != nullptr) *written = static_cast<DWORD>(done);
  if (failed == 0) return TRUE;
  SetLastError(failed == kWroteNothing ? kWriteFault : ErrorFromErrno(failed));
  return FALSE;
}

BOOL FlushCrashFile(HANDLE file) {
  const int fd = DescriptorOf(file);
  if (fd < 0 || fsync(fd) != 0) {
    SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL CloseCrashFile(HANDLE file) {
  const size_t slot = SlotOf(file);
  const int fd = slot < kCrashFiles ? g_files[slot].exchange(-1) : -1;
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  close(fd);
  return TRUE;
}

}  // namespace platform

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  std::lock_guard<std::mutex> lock(platform::g_installLock);
  const LPTOP_LEVEL_EXCEPTION_FILTER previous = platform::g_filter.exchange(filter);
  if (filter != nullptr) {
    platform::InstallLocked();
  } else {
    platform::RemoveLocked();
  }
  return previous;
}

BOOL MiniDumpWriteDump(HANDLE, DWORD processId, HANDLE file, MINIDUMP_TYPE,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam, PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam) {
  if (processId != static_cast<DWORD>(getpid())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int fd = platform::DescriptorOf(file);
  if (fd < 0 || userStreamParam != nullptr || callbackParam != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  platform::ReportWriter report(fd);
  report.Text("crash report\n");
  const EXCEPTION_POINTERS* pointers = exceptionParam != nullptr ? exceptionParam->ExceptionPointers : nullptr;
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  if (record != nullptr) {
    report.Text("exception code 0x");
    report.Number(record->ExceptionCode, 16);
    if (pointers == &platform::g_pointers && platform::g_crashSignal != 0) {
      report.Text("\nsignal ");
      report.Number(static_cast<uintptr_t>(platform::g_crashSignal), 10);
    }
    // For an access the address touched, else the instruction's.
    const bool access = (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
                         record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
                        record->NumberParameters >= 2;
    report.Text("\naddress 0x");
    report.Number(access ? record->ExceptionInformation[1] : reinterpret_cast<uintptr_t>(record->ExceptionAddress),
                  16);
    report.Text("\n");
  }
  report.Text("backtrace:\n");
  void* frames[platform::kMaxFrames];
  const int count = backtrace(frames, platform::kMaxFrames);
  backtrace_symbols_fd(frames, count, fd);
  if (!report.ok()) {
    SetLastError(platform::kWriteFault);
    return FALSE;
  }
  return TRUE;
}
