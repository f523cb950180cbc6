// Unhandled exceptions and minidumps.
//
// SetUnhandledExceptionFilter sets the process's last-chance filter. While a
// filter is set the layer catches the fatal signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT), describes each as Windows describes the exception (code,
// address, for an access violation the address touched) and calls the filter
// on the faulting thread (on its alternate stack when it has one). Whatever the
// filter answers, the signal then goes to the handler the process had before
// the layer's (the host program's own; by default the action that ends the
// process): a fault is never resumed. A second thread that crashes while the
// filter runs waits for it (bounded) and then takes the same road. Setting a
// null filter gives every signal back to that earlier handler where the
// layer's own is still installed (one installed after the layer's stays).
//
// While the filter runs, its thread is the crash thread: CreateFileA,
// WriteFile, FlushFileBuffers and CloseHandle serve it without the handle
// table (plain descriptors: no allocation, no lock, async-signal-safe), for
// native paths and paths without a drive letter only. A file opened there is
// never opened through a link, and is made readable by its owner only (what a
// crash writes describes the process's memory).
//
// MiniDumpWriteDump writes what the layer can tell about the crash, whatever
// the type asks: a short text with the exception code, the signal, the
// address and the crashing thread's backtrace, and nothing of the process's
// memory. It serves only files opened on the crash thread (else
// ERROR_NOT_SUPPORTED) and only this process.
#pragma once

#include <cstdint>

#include "win_types.h"

#ifndef WINAPI
#define WINAPI  // the one calling convention of x86-64
#endif

using ULONG_PTR = uintptr_t;

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;  // ExceptionFlags: every fatal signal
constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

// What a filter answers. All three end in the earlier handler here.
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;  // a nested exception; null here
  PVOID ExceptionAddress;             // the instruction, where the layer can tell it
  DWORD NumberParameters;
  // An access violation: [0] 0 read, 1 write; [1] the address touched.
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

struct CONTEXT;  // the thread's registers; not described here

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  CONTEXT* ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* exception);

// Returns the filter set before.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

enum MINIDUMP_TYPE {
  MiniDumpNormal = 0x0,
  MiniDumpWithDataSegs = 0x1,
  MiniDumpWithFullMemory = 0x2,
  MiniDumpWithHandleData = 0x4,
  MiniDumpFilterMemory = 0x8,
  MiniDumpWithUnloadedModules = 0x20,
  MiniDumpWithFullMemoryInfo = 0x800,
  MiniDumpWithThreadInfo = 0x1000,
};

struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  BOOL ClientPointers;  // the pointers lie in the dumped process: the same one here
};
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION*;
struct MINIDUMP_USER_STREAM_INFORMATION;  // not served: must be null
struct MINIDUMP_CALLBACK_INFORMATION;     // not served: must be null
using PMINIDUMP_USER_STREAM_INFORMATION = MINIDUMP_USER_STREAM_INFORMATION*;
using PMINIDUMP_CALLBACK_INFORMATION = MINIDUMP_CALLBACK_INFORMATION*;

// False with the last error set: ERROR_INVALID_PARAMETER for another
// process, ERROR_NOT_SUPPORTED for a file not opened on the crash thread or
// for user streams or a callback, ERROR_WRITE_FAULT when the file takes
// less than all.
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam, PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam);

namespace platform {

// The crash thread's files, for the file calls (see above). All of them are
// async-signal-safe.
bool OnCrashThread();
// Opens `name` with the open(2) flags `openFlags` (O_NOFOLLOW and O_CLOEXEC
// added; a new file gets mode 0600, an old one is given it). INVALID_HANDLE_VALUE
// with the last error set when the file cannot be opened, or when the name
// is a device or lies on a drive letter (ERROR_NOT_SUPPORTED).
HANDLE OpenCrashFile(LPCSTR name, int openFlags);
bool IsCrashFile(HANDLE file);
BOOL WriteCrashFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written);
BOOL FlushCrashFile(HANDLE file);
BOOL CloseCrashFile(HANDLE file);

}  // namespace platform
