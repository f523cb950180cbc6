// Processes behind HANDLE values: creation with redirected standard
// handles, exit state, waiting, termination and opening by identifier.
//
// A child receives exactly its three standard handles (every other
// descriptor of this process is close-on-exec and closed in the child), the
// default signal dispositions and an empty signal mask. Every child started
// here is reaped: by the wait that sees it end, or, when its last handle is
// closed while it still runs, by a thread of the layer.
#pragma once

#include <string>

#include "handle.h"
#include "win_types.h"

constexpr DWORD STILL_ACTIVE = 259;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr WORD SW_HIDE = 0;

// Creation flags. DETACHED_PROCESS starts the child in a session of its own
// (no terminal, no signals aimed at this process group);
// CREATE_NEW_PROCESS_GROUP in a process group of its own. Others are ignored.
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// Access rights are accepted and not checked.
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;  // waits like the process; close it as well
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// This process's start-up information: no flags, no handles.
void GetStartupInfoA(STARTUPINFOA* info);

// Starts `commandLine` (split into arguments by the C runtime's rules, see
// command_line.h). The program is `applicationName` when given, else the
// first word of the command line, found by platform::FindProgram. With
// STARTF_USESTDHANDLES the child's standard input, output and error are the
// given pipe ends (a null handle gives /dev/null); without, it shares this
// process's. `environment` is a block of "NAME=value" strings ended by an
// empty one, or null for this process's environment. `currentDirectory` may
// be a drive-letter path. Fails with ERROR_FILE_NOT_FOUND when the program
// cannot be found or run.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* processInformation);

// STILL_ACTIVE while the process runs. A child's own exit code once it has
// ended; a process ended by TerminateProcess through this handle gives the
// code passed there; one that ended by another signal gives 128 + the
// signal; for a process that is not our child the code is unknown: 0.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// Kills the process. Fails with ERROR_ACCESS_DENIED when it has already
// ended.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// The identifier of the process behind the handle; 0 (with
// ERROR_INVALID_HANDLE) when the handle names no process.
DWORD GetProcessId(HANDLE process);

// A handle on a running process, which stays bound to that process even
// when its identifier is reused. ERROR_INVALID_PARAMETER when there is no
// such process.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// The native path of the process's executable. `size` holds the buffer's
// size and receives the length; ERROR_INSUFFICIENT_BUFFER when it does not
// fit; ERROR_ACCESS_DENIED when it cannot be read or the process has ended.
BOOL QueryFullProcessImageNameA(HANDLE process, DWORD flags, LPSTR name, DWORD* size);

namespace platform {

// Native path of a program named on a command line. A name with a folder
// (native or drive-letter) is taken as it is; a bare name is looked for in
// this program's own folder and then in the machine description's tools
// folder, case-insensitively, also with ".exe" added or removed. Empty when
// it is not found.
std::string FindProgram(const std::string& name);

// Keeps this process out of crash dumps and other users' debuggers from
// now on; called once the process holds secrets. False when the system
// refuses.
bool ExcludeFromCrashDumps();

// Native path of the executable of process `pid` (without the kernel's
// mark for a deleted file); empty when it cannot be read.
std::string ProcessImagePath(DWORD pid);

}  // namespace platform
