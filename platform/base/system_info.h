// The running process and the clock: the executable's path and folder, local
// and system time, tick counts, sleeping, and elevation (effective uid 0).
#pragma once

#include <cstdint>
#include <string>

#include "handle.h"
#include "win_types.h"

// Path of the running executable. `module` must be null (the program itself;
// a shared library asks for the program that loaded it). Returns the length
// copied, or `size` with ERROR_INSUFFICIENT_BUFFER when the path was cut.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// The machine's system folder (the description's system root, default
// "C:\Windows"). Returns its length without the terminator, or the size
// needed (terminator included) when `size` is too small; 0 on failure.
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);

void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
// Processors online in the given group; ALL_PROCESSOR_GROUPS counts every
// processor of the machine. At least 1.
constexpr WORD ALL_PROCESSOR_GROUPS = 0xFFFF;
DWORD GetActiveProcessorCount(WORD groupNumber);

// Elevation. A process token answers TokenElevation with TokenIsElevated set
// when the process runs with effective uid 0.
enum TOKEN_INFORMATION_CLASS { TokenElevation = 20 };
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD length, DWORD* returned);

namespace platform {

// The object behind a process token handle; the token's privileges are the
// process's own (privilege.h).
class ProcessToken : public KernelObject {};

// Folder of the running executable, ending in '/'. Empty when unknown.
std::string ExecutableDir();

// True when the process runs with effective uid 0.
bool IsElevated();

// Raises the process's soft limit on open descriptors to its hard limit and
// returns the soft limit then in force (UINT64_MAX for none, 0 when it
// cannot be read).
uint64_t RaiseOpenFileLimit();

}  // namespace platform
