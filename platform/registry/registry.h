// The registry, served from hive files through hivex. HKEY_LOCAL_MACHINE is
// virtual: its children are the loaded hives, first the environment's own
// SYSTEM hive named in the machine description. Every call opens the hive,
// works and (for a change) commits under the hive's cross-process lock, so
// every process of the machine sees one registry. Names compare ignoring
// case. Calls return a Windows error code (0 for success), as Windows does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win_types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;
using LPBYTE = BYTE*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005)))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

using PFILETIME = FILETIME*;
struct SECURITY_ATTRIBUTES;

// The largest value written: data above 16,344 bytes is stored in big-data
// segments of that size (in one cell in a hive of format 1.3), at most
// 65,535 of them.
constexpr DWORD kRegMaxWrittenValueSize = 0xFFFF * 16344;

constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_KEY_DELETED = 1018;

// Opens `subKey` below `key` (null or "" opens the same key again). Missing
// key: ERROR_FILE_NOT_FOUND. The handle is closed with RegCloseKey.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);

// Reads a value (null or "" names the key's default value). Strings are
// stored as UTF-16LE and returned converted to this code page. With `data`
// null only the size is returned; a buffer too small gives ERROR_MORE_DATA
// with the needed size in *dataSize. Missing value: ERROR_FILE_NOT_FOUND; a
// value whose data cannot be read (a damaged hive): ERROR_BADDB.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);

// Opens or creates `subKey` (and the keys on its way). A direct child of
// HKEY_LOCAL_MACHINE cannot be created: ERROR_ACCESS_DENIED.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                        SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);

// Sets a value; string data (this code page) is stored as UTF-16LE. A value
// above kRegMaxWrittenValueSize is refused with ERROR_NOT_SUPPORTED. The
// other values of the key keep their cells when one of them is large or
// cannot be read (a damaged hive).
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// The same on `subKey` below `key`, which is created when missing.
LSTATUS RegSetKeyValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD type, LPCVOID data, DWORD size);

// Sub-keys in the hive's order. `*nameSize` holds the buffer size in
// characters on entry and the name length on return. ERROR_MORE_DATA for a
// short buffer, ERROR_NO_MORE_ITEMS past the last one, ERROR_BADDB when the
// sub-keys cannot be listed by name (a damaged list, a name that cannot
// name its key in a path, two keys of one name: hive_session.h).
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWrite);
// Values in the hive's order; a data buffer too small gives ERROR_MORE_DATA
// with the name and the needed size filled in. A value whose data cannot be
// read is not listed (nor counted by RegQueryInfoKeyA).
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize);
// Counts and longest lengths of a key's sub-keys and values; any out
// pointer may be null. Classes and security descriptors are reported empty.
// ERROR_BADDB when the sub-keys are asked for and cannot be listed (as
// RegEnumKeyExA).
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                         LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptor,
                         PFILETIME lastWrite);

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes `subKey` with everything below it; with null `subKey` deletes the
// key's sub-keys and values and keeps the key. A hive's root cannot go. A
// tree holding a value whose data cannot be read, deeper than
// platform::kMaxKeyDepth, or whose sub-keys cannot be listed, is refused
// with ERROR_BADDB, nothing deleted.
LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey);

// Writes a loaded hive's working copy back to the file it came from, also
// in a process whose write-back is deferred (platform::DeferHiveWriteBack).
// HKEY_LOCAL_MACHINE itself: every loaded hive changed since its last
// write-back (the first failure is returned).
LSTATUS RegFlushKey(HKEY key);

// Loads a hive file as `subKey` of HKEY_LOCAL_MACHINE. Needs the restore
// and backup privileges enabled (else ERROR_PRIVILEGE_NOT_HELD). A name in
// use gives ERROR_ALREADY_EXISTS, a file already loaded
// ERROR_SHARING_VIOLATION, a file that is no clean hive ERROR_BADDB. The
// hive is copied to a working copy in the state folder; every process works
// on that copy until it is written back (RegFlushKey, RegUnLoadKeyA,
// platform::WriteBackHives).
LSTATUS RegLoadKeyA(HKEY key, LPCSTR subKey, LPCSTR file);
// Writes the hive back and unloads it. ERROR_ACCESS_DENIED while any live
// process holds a key handle inside it, or for the environment's own hive;
// a failed write-back keeps the hive loaded and the old file in place.
LSTATUS RegUnLoadKeyA(HKEY key, LPCSTR subKey);

LSTATUS RegCloseKey(HKEY key);

namespace platform {
// Writes back every loaded hive changed since its last write-back. Returns
// a Windows error (the first failure), 0 on success. The reg tool calls it
// after a command that changed a hive, before it says the command is done;
// the agent when a command thread ends.
DWORD WriteBackHives();

// Makes the write-back the caller's: this process and the processes it
// starts afterwards (through the environment) leave their changes in the
// working copies (the reg tool's runs), and the caller writes them back
// with RegFlushKey or WriteBackHives.
// The agent calls it at start-up, so a command's reg runs do not each copy
// the whole hive back to its file.
void DeferHiveWriteBack();
// True in a process whose write-back is its caller's (DeferHiveWriteBack).
bool HiveWriteBackDeferred();
// What made this thread's last RegLoadKeyA refuse its file with
// ERROR_BADDB (a truncated hive, a cell outside the hive bins, a sub-key list
// looping back to an ancestor, naming the key); empty when that load was not
// refused for the file's structure.
std::string LastHiveLoadProblem();
// Why this thread's last write-back or unload of a loaded hive
// (RegFlushKey, RegUnLoadKeyA, WriteBackHives) failed with
// ERROR_FILE_INVALID: its hive file, named, is no longer the one loaded (another
// program rewrote or replaced it), so nothing was written into it and the
// hive stays loaded with its working copy. Empty otherwise.
std::string LastHiveWriteBackProblem();

// The names of the values of `key` whose data cannot be read (a damaged
// hive), which RegEnumValueA leaves out, in the hive's order. Returns a
// Windows error, 0 on success.
DWORD UnreadableValueNames(HKEY key, std::vector<std::string>* names);

class HiveReadHold;
// Holds the hive that `key` (with `subKey` below it) lies in for this
// process's reads while it lives (hive_session.h): the hive's lock is taken
// and its file checked once, not on every call, so reading a key of many
// thousand sub-keys or values (an export, a query) costs the reads alone. Meanwhile a change to that hive by this
// process fails (ERROR_BUSY), and other processes' changes wait. A hive that
// cannot be held is read as usual.
class RegistryReadHold {
 public:
  explicit RegistryReadHold(HKEY key, const char* subKey = nullptr);
  ~RegistryReadHold();
  RegistryReadHold(const RegistryReadHold&) = delete;
  RegistryReadHold& operator=(const RegistryReadHold&) = delete;

 private:
  std::unique_ptr<HiveReadHold> hold_;
};
}  // namespace platform
