/*
 * Answers Windows process and clock calls from POSIX sources: /proc/self/exe and the machine
 * description give paths, clock_gettime gives times, and getpid, gettid and geteuid give identity.
 * Failures set the thread's last error. Buffer calls return the needed size when the buffer is
 * short. A process token is a registered handle object that GetTokenInformation looks up by type,
 * and it answers only elevation.
 */
#include "system_info.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "code_page.h"
#include "handle.h"
#include "machine.h"

namespace {

// The pseudo handle of the current process, as Windows returns it.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Converts tm's offsets to SYSTEMTIME's: tm_year counts from 1900 and tm_mon from 0, so tm_mon 0
// gives wMonth 1; 999,999,999 nanoseconds truncate to 999 milliseconds.
void FillSystemTime(const tm& t, long nanoseconds, SYSTEMTIME* out) {
  out->wYear = static_cast<WORD>(t.tm_year + 1900);
  out->wMonth = static_cast<WORD>(t.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  out->wDay = static_cast<WORD>(t.tm_mday);
  out->wHour = static_cast<WORD>(t.tm_hour);
  out->wMinute = static_cast<WORD>(t.tm_min);
  out->wSecond = static_cast<WORD>(t.tm_sec);
  out->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

}  // namespace

UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) {
  auto machine = platform::CurrentMachine();
  if (!machine) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  const std::wstring root = platform::Widen(machine->systemRoot);
  // Too small means no room for the terminator: with a 10-character root, size 10 returns 11 and
  // copies nothing, while size 11 copies the root and returns 10.
  if (buffer == nullptr || size <= root.size()) return static_cast<UINT>(root.size() + 1);
  std::copy(root.begin(), root.end(), buffer);
  buffer[root.size()] = 0;
  return static_cast<UINT>(root.size());
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  if (module != nullptr || buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char path[4096];
  // readlink does not terminate the path, so one byte of the local buffer is held back for the
  // terminator.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) {
    platform::SetLastErrorFromErrno();
    return 0;
  }
  // A 20-byte path with size 8 copies 7 bytes plus the terminator and returns 8, which
  // ExecutableDir treats as failure.
  if (static_cast<size_t>(n) >= size) {
    std::memcpy(buffer, path, size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path, static_cast<size_t>(n));
  buffer[n] = '\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(n);
}

void GetLocalTime(SYSTEMTIME* time) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  localtime_r(&now.tv_sec, &t);
  FillSystemTime(t, now.tv_nsec, time);
}

void GetSystemTime(SYSTEMTIME* time) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  FillSystemTime(t, now.tv_nsec, time);
}

// Uses the monotonic clock, so wall-clock changes do not move it; 5 s and 250,000,000 ns give
// 5250.
ULONGLONG GetTickCount64() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ULONGLONG>(now.tv_sec) * 1000u + static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, so the value wraps to 0 after 2^32 milliseconds.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// The group argument is ignored; a sysconf failure (-1) or a count of 0 is reported as 1.
DWORD GetActiveProcessorCount(WORD) {
  // One group holds every processor here.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online < 1 ? 1 : static_cast<DWORD>(online);
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  // Only the pseudo handle is accepted and the access mask is ignored; each successful call
  // registers a new token object.
  if (process != kCurrentProcess || token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = platform::RegisterHandle(std::make_shared<platform::ProcessToken>());
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD length, DWORD* returned) {
  if (!platform::LookupHandleAs<platform::ProcessToken>(token)) return FALSE;
  if (cls != TokenElevation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The needed size is stored before the buffer check, so a caller can size its buffer from a
  // failed call.
  if (returned) *returned = sizeof(TOKEN_ELEVATION);
  if (info == nullptr || length < sizeof(TOKEN_ELEVATION)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  static_cast<TOKEN_ELEVATION*>(info)->TokenIsElevated = platform::IsElevated() ? 1 : 0;
  return TRUE;
}

namespace platform {

std::string ExecutableDir() {
  char path[4096];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  // GetModuleFileNameA returns the full buffer size when it cut the path, so that case is refused
  // here too.
  if (n == 0 || n >= sizeof(path)) return {};
  std::string dir(path, n);
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

bool IsElevated() { return geteuid() == 0; }

uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old soft limit stays in place and is what gets reported.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace platform
