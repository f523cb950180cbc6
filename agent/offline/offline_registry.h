// Offline registry helpers: the copied Windows installation's hives mounted
// under HKEY_LOCAL_MACHINE of the layer's registry (SYSTEM at "p2v",
// SOFTWARE at "QEVSW"), its control-set number and names, and the small
// operations the REG, MOUNTED_DEVICES, RESTORE_MOUNTED_DEVICES and
// SERVICE_FORBID commands and the XML action list use. Free functions with
// no state; every failure is a result value and a log line. Every key handle
// they open is closed before they return, so an unload can follow.
//
// Path-strings ("HKEY_LOCAL_MACHINE\p2v\MountedDevices") begin with a root
// name (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
// HKEY_CURRENT_CONFIG) and hold at least one backslash; the sub-key is at
// most 1023 characters, a value name at most 99.
#pragma once

#include <cstdint>
#include <string>

#include "registry.h"

constexpr const char* kP2vMountPath = "HKEY_LOCAL_MACHINE\\p2v";
constexpr const char* kSoftwareMountName = "QEVSW";

// "Default" of HKLM\p2v\Select; 0 when it cannot be read.
uint32_t getCurrentControlSetNum();

// Writes the hive mounted at HKLM\p2v back to its file. True when no change
// is left unwritten (also when no hive is mounted: an unload writes back or
// keeps the hive); false (logged) when the write failed. A command that
// changed the hive calls it before it publishes its outcome.
bool flushP2vHive();

// Padded form: base + "00" + n for 0..9, base + "0" + n from 10 on
// (ControlSet001, ControlSet012, ControlSet0123), appended to `out`. False
// with `out` unchanged for a negative number.
bool getControlSetName(std::string& out, const std::string& base, int number);

// Plain form: "ControlSet00" + n (ControlSet001, ControlSet0012).
std::string plainControlSetName(uint32_t number);

// Opens (creating when missing) the key of a path-string. 0 with the handle,
// which the caller closes; 1 on failure.
int openRegKey(const char* path, HKEY* key);

// Sets the value named by the last component of `path` to `data` read as
// REG_SZ, REG_EXPAND_SZ, REG_BINARY ("0x01 0xff": one or two hex digits per
// item) or REG_DWORD (signed decimal); missing keys are created. 1 when the
// value was written and flushed, 0 otherwise (another type name, bad data).
int setAndAddRegValue(const char* path, const char* typeName, const char* data);

// Reads a value of the key of a path-string into the caller's buffer;
// `*length` is the buffer size on entry and the data size on return. The
// caller judges the outcome from `*type` and `*length`.
void queryRegKeyValue(const char* keyPath, const char* valueName, DWORD* type, void* data, DWORD* length);

// Number of values of the key of a path-string; 0 when it cannot be read.
int getRegValueCount(const char* keyPath);

// Copies the binary data of a source value onto a destination value. 1 when
// copied, 0 when the source is missing, not binary or empty, or the write
// fails.
int changRegValueForAllNumBit(const char* srcKey, const char* srcValue, const char* dstKey, const char* dstValue);

// Names in `outName` (at least 260 bytes) the first binary value of the key,
// other than `excludeName`, whose data is exactly `data` (`length` bytes); an
// empty name when none is. Returns 1.
int findRegValueItemByFullValue(const char* keyPath, const unsigned char* data, DWORD length, const char* excludeName,
                                char* outName);

// Writes `value` over an existing REG_DWORD value of root\subKey. A missing
// value is success with nothing written; a value of another type is
// failure with nothing written.
bool modifyKeyValue(HKEY root, const char* subKey, const char* valueName, DWORD value);
// modifyKeyValue on every leaf key below root\subKey, skipping branches named
// "Properties"; false when a key cannot be read or a leaf fails.
bool modifyAllSubkeyValue(HKEY root, const char* subKey, const char* valueName, DWORD value);
// False when root\subKey does not open, else modifyKeyValue.
bool modifyKeyValueIfKeyExist(HKEY root, const char* subKey, const char* valueName, DWORD value);

// Delete every sub-key tree (and, for the second, every value) of
// root\subKey, which stays. A failed delete is logged and stepped past; the
// result is then false.
bool deleteAllSubkeys(HKEY root, const char* subKey);
bool deleteAllSubkeyAndValue(HKEY root, const char* subKey);
// Deletes the tree `name` below root\subKey.
bool deleteKey(HKEY root, const char* subKey, const char* name);

// Enables (or disables) one privilege on a token. 1 success, 0 failure (an
// unknown name, or a privilege the process does not hold: then "The token
// does not have the specified privilege. \n" is printed).
int SetPrivilege(HANDLE token, const char* privilegeName, bool enable);
