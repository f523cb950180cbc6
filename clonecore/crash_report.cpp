#include "crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "log_writer.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kPathSize = 4096;
constexpr int kMaxFrames = 64;

// Set once at install; read by the handler (async-signal-safe use only).
char g_reportPath[kPathSize];
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

void WriteText(int fd, const char* text) {
  const size_t length = strlen(text);
  if (write(fd, text, length) < 0) return;
}

// Unsigned number in `base` without the C library's formatting.
void WriteNumber(int fd, uintptr_t value, unsigned base) {
  char digits[2 * sizeof(uintptr_t) + 1];
  size_t n = 0;
  do {
    const unsigned digit = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0 && n < sizeof(digits));
  char text[sizeof(digits) + 1];
  for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  WriteText(fd, text);
}

void WriteReport(int signal, const siginfo_t* info) {
  const int fd = open(g_reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fchmod(fd, 0600);  // an older report may have had other permissions
  WriteText(fd, "crash report\nsignal ");
  WriteNumber(fd, static_cast<uintptr_t>(signal), 10);
  WriteText(fd, "\naddress 0x");
  WriteNumber(fd, reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
  WriteText(fd, "\nbacktrace:\n");
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, count, fd);
  close(fd);
}

void ApplicationCrashHandler(int signal, siginfo_t* info, void* context) {
  WriteReport(signal, info);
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
  // Default action: a fault comes back when the instruction runs again;
  // a raised signal is raised again.
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

}  // namespace

bool InstallCrashHandler(const std::string& reportPath) {
  if (reportPath.empty() || reportPath.size() >= kPathSize) {
    LOG_ERROR("crash report path unusable");
    return false;
  }
  memcpy(g_reportPath, reportPath.c_str(), reportPath.size() + 1);
  // backtrace loads its unwinder on first use; do that now, not in the handler.
  void* frame[1];
  backtrace(frame, 1);
  struct sigaction action {};
  action.sa_sigaction = ApplicationCrashHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) continue;  // installed twice: keep the host's handler as the previous one
    if (sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      LOG_ERROR("sigaction %d failed", kSignals[i]);
      return false;
    }
    g_installed[i] = true;
  }
  return true;
}

void UninstallCrashHandler() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (!g_installed[i]) continue;
    g_installed[i] = false;
    struct sigaction current {};
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    const bool ours = (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == ApplicationCrashHandler;
    if (ours) sigaction(kSignals[i], &g_previous[i], nullptr);
  }
}
