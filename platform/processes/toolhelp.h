// The process snapshot: the processes of the machine as they were when the
// snapshot was taken, read from /proc. A process's image name is the file
// name of its executable ("velkord.exe"); a process whose executable cannot
// be read (kernel threads, other users' processes without privilege) has
// the command name the kernel keeps for it.
#pragma once

#include "win_types.h"

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD ERROR_NO_MORE_FILES = 18;

struct PROCESSENTRY32 {
  DWORD dwSize;  // set by the caller to sizeof(PROCESSENTRY32)
  DWORD cntUsage;
  DWORD th32ProcessID;
  uintptr_t th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  CHAR szExeFile[MAX_PATH];
};

// Only TH32CS_SNAPPROCESS is served; the process id is ignored. Returns
// INVALID_HANDLE_VALUE on failure. Close the snapshot with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// The first or next process of the snapshot; ERROR_NO_MORE_FILES after the
// last, ERROR_INSUFFICIENT_BUFFER when entry->dwSize is too small.
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);
