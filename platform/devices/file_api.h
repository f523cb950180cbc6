// Files and devices behind HANDLE values: CreateFile, ReadFile, WriteFile
// (which also serve pipe ends, see pipe.h),
// file pointers, sizes and DeviceIoControl, with Windows semantics.
//
// Names served by CreateFile:
//   \\.\PhysicalDriveN                        disk N of the machine description
//   \\?\Volume{GUID} and \\?\Volume{GUID}\    a volume (partition) of a disk
//   \\?\HarddiskVolumeN, \\.\HarddiskVolumeN,
//   \Device\HarddiskVolumeN,
//   \\?\GLOBALROOT\Device\HarddiskVolumeN     the same by its volume number
//   \\.\X:                                    the volume lettered X
//   anything else                             a file (drive-letter paths resolve
//                                             under the machine's drive folders)
// A volume handle is a window onto its disk: offsets are relative to the
// partition's start and nothing reads or writes outside it. A handle opened
// without GENERIC_WRITE is backed by a read-only descriptor.
//
// A handle may be used by several threads; ReadFile/WriteFile with an
// OVERLAPPED carrying an offset are positioned and do not move the shared
// file pointer (the safe way for threads to share one handle).
#pragma once

#include "handle.h"
#include "win_types.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
// Alone (without write access) it opens a file for appending: every write
// goes to the file's end, whatever the file pointer says.
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD SYNCHRONIZE = 0x00100000;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
// A file that is a link is not followed: the open fails (ERROR_CANT_ACCESS_FILE).
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;

constexpr DWORD FILE_NAME_NORMALIZED = 0x0;
constexpr DWORD VOLUME_NAME_DOS = 0x0;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;  // with OffsetHigh: the byte offset of a positioned transfer
  DWORD OffsetHigh;
  HANDLE hEvent;  // must be null: only synchronous handles are served
};
using LPOVERLAPPED = OVERLAPPED*;

// Files: CREATE_NEW never creates through a link; a folder, a pipe or a
// socket is not opened (ERROR_ACCESS_DENIED). A new file gets mode 0600 when
// `security` grants the owner alone (security_descriptor.h), else 0644.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile);
// The name is taken as UTF-8 (the system's code page here).
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile);

// Reading at the end gives TRUE with 0 bytes. A volume or disk read that
// would cross the device's end is cut at the end.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
// A disk or volume write that would cross the device's end fails with
// ERROR_SECTOR_NOT_FOUND and writes nothing.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// The path of an open file with every link resolved. The layer's paths are
// native, so there is no "\\?\" prefix (Windows gives one). Returns the
// length without the terminator, or the size needed (terminator included)
// when `size` is too small, or 0 with the last error set (a disk or volume
// handle: ERROR_INVALID_FUNCTION).
DWORD GetFinalPathNameByHandleA(HANDLE file, LPSTR path, DWORD size, DWORD flags);
// Writes cached data through; for block devices also drops the page cache.
// The first flush of a file that its handle created also syncs the folder
// that holds it, so the new file survives a crash.
BOOL FlushFileBuffers(HANDLE file);

// Byte-range locks of a file handle, held by the handle (the same file opened
// again is another holder, also in this process) until UnlockFileEx or until
// the handle closes. Shared locks stand beside each other; an exclusive lock
// stands alone. Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the range;
// with it a taken range fails with ERROR_LOCK_VIOLATION. The overlapped carries
// the range's offset (hEvent null). Locks are advisory here: they exclude other
// locks, not reads and writes. Limits: a range of 0 bytes and a range that
// overlaps one the same handle holds fail with ERROR_INVALID_PARAMETER and
// ERROR_LOCK_VIOLATION; UnlockFileEx takes exactly a range that is held, else
// ERROR_NOT_LOCKED. Disk and volume handles are not served.
constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;
constexpr DWORD MAXDWORD = 0xFFFFFFFF;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_NOT_LOCKED = 158;
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped);

// Puts `replacement` in the place of `replaced`, which must exist
// (ERROR_FILE_NOT_FOUND): the new file takes the old one's permissions, then
// one rename swaps it in, so a reader sees the old contents or the new, and
// the folder is synced so the swap survives a crash. No backup is made
// (`backup` must be null, else ERROR_NOT_SUPPORTED); `flags` may hold the
// REPLACEFILE_ values, which change nothing here. A failed rename leaves both
// files as they were (ERROR_UNABLE_TO_MOVE_REPLACEMENT; ERROR_NOT_SAME_DEVICE
// across file systems).
constexpr DWORD REPLACEFILE_WRITE_THROUGH = 0x1;
constexpr DWORD REPLACEFILE_IGNORE_MERGE_ERRORS = 0x2;
constexpr DWORD REPLACEFILE_IGNORE_ACL_ERRORS = 0x4;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_UNABLE_TO_MOVE_REPLACEMENT = 1176;
BOOL ReplaceFileA(LPCSTR replaced, LPCSTR replacement, LPCSTR backup, DWORD flags, LPVOID exclude, LPVOID reserved);

// Disk, volume and storage controls (control codes and structures in
// ioctl.h). A buffer too small for the fixed part fails with
// ERROR_INSUFFICIENT_BUFFER; a variable-length answer that does not fit fills
// what it can (the count of what there is included) and fails with
// ERROR_MORE_DATA, as Windows does.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped);
