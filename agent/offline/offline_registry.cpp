/*
 * Helpers over the Windows registry for the copied system's hive mounted at HKLM\p2v, and for
 * other keys named by path strings. A path string "HKEY_...\sub\key" is split into a root handle
 * and a sub-key of at most 1023 characters. openRegKey opens a key by such a path and creates it
 * if missing, so every helper built on it may create the key it reads. Values can be set from
 * text, copied between keys, looked up by their data, changed as DWORDs across a key tree, or
 * deleted. KeyHolder closes each handle on scope exit, and the helpers report through the log plus
 * an int or bool result whose meaning varies by function.
 */
#include "offline_registry.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format_message.h"
#include "logger.h"
#include "privilege.h"

namespace {

// Upper bound on a sub-key's length in characters, checked by SplitPath and by the recursion in
// modifyAllSubkeyValue.
constexpr size_t kMaxSubKeyLength = 1023;
constexpr size_t kMaxValueNameLength = 99;
constexpr size_t kMaxBinaryItemLength = 10;
constexpr size_t kMaxBinaryDigits = 2;
// Bytes read per value by changRegValueForAllNumBit; a longer value fails to read.
constexpr DWORD kCopyBufferSize = 10000;
constexpr DWORD kEnumNameSize = 1024;
// Size of the caller's output buffer in findRegValueItemByFullValue, which therefore must be at
// least 260 bytes.
constexpr DWORD kValueNameBufferSize = 260;
constexpr size_t kErrorTextSize = 1240;
constexpr const char* kP2vMountName = "p2v";
constexpr const char* kSelectKey = "p2v\\Select";
constexpr const char* kPropertiesKey = "Properties";

struct Root {
  const char* name;
  HKEY key;
};

// An exact, case-sensitive match against the full root names; a short form such as "HKLM" gives
// null.
HKEY RootByName(const std::string& name) {
  const Root roots[] = {{"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKEY_USERS", HKEY_USERS},
                        {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}};
  for (const auto& r : roots) {
    if (name == r.name) return r.key;
  }
  return nullptr;
}

// Splits a path-string at its first backslash into its root and sub-key.
bool SplitPath(const char* path, HKEY* root, std::string* subKey) {
  if (path == nullptr) return false;
  const std::string text = path;
  const size_t slash = text.find('\\');
  if (slash == std::string::npos) return false;
  *root = RootByName(text.substr(0, slash));
  *subKey = text.substr(slash + 1);
  return *root != nullptr && subKey->size() <= kMaxSubKeyLength;
}

// Closes a key handle when it goes.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A value read through openRegKey; the status tells whether it was read.
LSTATUS QueryValue(const char* keyPath, const char* valueName, DWORD* type, void* data, DWORD* length) {
  KeyHolder key;
  if (openRegKey(keyPath, key.out()) != 0) {
    KLOG_ERROR("openRegKey() failed!");
    return ERROR_FILE_NOT_FOUND;
  }
  KLOG_INFO("regKey: %s, valueItem: %s", keyPath, valueName);
  const LSTATUS status = RegQueryValueExA(key.get(), valueName, nullptr, type, static_cast<LPBYTE>(data), length);
  if (status == ERROR_SUCCESS) {
    KLOG_INFO("RegQueryValueEx succeed.");
    return status;
  }
  KLOG_INFO("ErrorCode: %lu", static_cast<unsigned long>(status));
  char message[kErrorTextSize] = {};
  const DWORD code = GetLastError();
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, message,
                 sizeof(message), nullptr);
  std::string text = std::string("RegQueryValueEx errorInfo (errorCode=") + std::to_string(static_cast<int>(code)) +
                     "): " + message;
  // Keeps the logged text within the fixed error-text size, 1239 characters.
  text.resize(std::min(text.size(), kErrorTextSize - 1));
  KLOG_INFO("szBuf: %s. RegQueryValueEx failed.", text.c_str());
  return status;
}

// The flush result is only logged, so callers report success even when the flush fails.
void FlushAndLog(HKEY key) {
  if (RegFlushKey(key) == ERROR_SUCCESS)
    KLOG_INFO("RegFlushKey SUCCESS...... ");
  else
    KLOG_ERROR("RegFlushKey FAIL...... ");
}

// Only these four type names are known; any other name, or null, gives REG_NONE, and the caller
// then refuses.
DWORD TypeByName(const char* name) {
  struct Entry {
    const char* name;
    DWORD type;
  };
  const Entry types[] = {{"REG_SZ", REG_SZ}, {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
                         {"REG_DWORD", REG_DWORD}};
  for (const auto& t : types) {
    if (name != nullptr && std::strcmp(name, t.name) == 0) return t.type;
  }
  return REG_NONE;
}

// Counts non-overlapping occurrences, resuming after each match.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// "0x01 0xff" -> {0x01, 0xff}; false (logged) for a list that is not exactly
// that shape: as many items as "0x", each "0x" and one or two hex digits.
bool ParseBinaryList(const std::string& data, std::string* bytes) {
  const size_t expected = CountOf(data, "0x");
  if (expected == 0) {
    KLOG_ERROR("binaryValueNum <= 0");
    return false;
  }
  size_t start = 0;
  // The `<=` also examines an empty last item, so a trailing or doubled space fails the whole
  // list.
  while (start <= data.size()) {
    size_t end = data.find(' ', start);
    if (end == std::string::npos) end = data.size();
    const std::string item = data.substr(start, end - start);
    start = end + 1;
    const std::string digits = item.size() > 2 ? item.substr(2) : std::string();
    if (item.size() > kMaxBinaryItemLength || item.compare(0, 2, "0x") != 0 || digits.empty() ||
        digits.size() > kMaxBinaryDigits || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      KLOG_ERROR("binary item %s is not one byte", item.c_str());
      return false;
    }
    const int value = static_cast<int>(std::strtol(digits.c_str(), nullptr, 16));
    KLOG_INFO("nSingleBinaryValue: %d", value);
    bytes->push_back(static_cast<char>(value));
  }
  if (bytes->size() != expected) {
    KLOG_ERROR("binary list %s has %zu items for %zu bytes", data.c_str(), bytes->size(), expected);
    return false;
  }
  return true;
}

// The C library's decimal conversion, kept inside 32 bits.
int32_t DecimalValue(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

// Returns 0 when Select or Default cannot be read, which is never a valid set number. In the
// tests' hive, Default is 2.
uint32_t getCurrentControlSetNum() {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSelectKey, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) return 0;
  uint32_t value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExA(key.get(), "Default", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) !=
      ERROR_SUCCESS)
    return 0;
  return value;
}

// A hive that is not mounted has nothing to write and counts as success; any other open failure,
// or a failed flush, returns false.
bool flushP2vHive() {
  KeyHolder key;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kP2vMountName, 0, KEY_READ, key.out());
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status == ERROR_SUCCESS) status = RegFlushKey(key.get());
  if (status != ERROR_SUCCESS) {
    KLOG_ERROR("writing the hive at HKLM\\p2v back to its file failed, error %ld", static_cast<long>(status));
    return false;
  }
  return true;
}

// Appends to `out` rather than replacing it, padded to three digits: 1 gives base + "001" and 12
// gives base + "012", while 123 gives base + "0123" because the padding is at least one zero.
bool getControlSetName(std::string& out, const std::string& base, int number) {
  if (number < 0) return false;
  out += base + (number < 10 ? "00" : "0") + std::to_string(number);
  return true;
}

// The number is not padded: 2 gives "ControlSet002" but 12 gives "ControlSet0012".
std::string plainControlSetName(uint32_t number) { return "ControlSet00" + std::to_string(number); }

// Returns 0 on success and 1 on failure, the reverse of most helpers here; the caller owns the
// handle placed in *key.
int openRegKey(const char* path, HKEY* key) {
  HKEY root = nullptr;
  std::string subKey;
  if (key == nullptr || !SplitPath(path, &root, &subKey) ||
      RegCreateKeyExA(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key,
                      nullptr) != ERROR_SUCCESS) {
    KLOG_ERROR("RegCreateKeyEx failed!");
    return 1;
  }
  return 0;
}

// The path's last component is the value name, so "HKEY_LOCAL_MACHINE\p2v\Select\Default" sets
// Default on p2v\Select. It returns 1 only after the value has been set, and 0 otherwise.
int setAndAddRegValue(const char* path, const char* typeName, const char* data) {
  HKEY root = nullptr;
  std::string rest;
  if (data == nullptr || !SplitPath(path, &root, &rest)) {
    KLOG_ERROR("failed");
    return 0;
  }
  const size_t last = rest.rfind('\\');
  const std::string subKey = last == std::string::npos ? std::string() : rest.substr(0, last);
  const std::string valueName = last == std::string::npos ? rest : rest.substr(last + 1);
  if (valueName.size() > kMaxValueNameLength) {
    KLOG_ERROR("failed");
    return 0;
  }
  const DWORD type = TypeByName(typeName);
  std::string bytes;
  switch (type) {
    case REG_SZ:
    // Strings are stored with their terminating NUL.
    case REG_EXPAND_SZ: bytes.assign(data, std::strlen(data) + 1); break;
    case REG_DWORD: {
      const int32_t value = DecimalValue(data);
      bytes.assign(reinterpret_cast<const char*>(&value), sizeof(value));
      break;
    }
    case REG_BINARY:
      if (!ParseBinaryList(data, &bytes)) return 0;
      break;
    default: KLOG_INFO("default values, do nothing!"); return 0;
  }
  KeyHolder key;
  if (RegCreateKeyExA(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(),
                      nullptr) != ERROR_SUCCESS) {
    KLOG_ERROR("failed");
    return 0;
  }
  if (RegSetValueExA(key.get(), valueName.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                     static_cast<DWORD>(bytes.size())) != ERROR_SUCCESS) {
    KLOG_ERROR("RegSetValueEx failed");
    return 0;
  }
  FlushAndLog(key.get());
  return 1;
}

// The query status is not passed on, so callers can judge only from the outputs.
void queryRegKeyValue(const char* keyPath, const char* valueName, DWORD* type, void* data, DWORD* length) {
  KLOG_INFO("-------------- queryRegKeyValue -------------");
  QueryValue(keyPath, valueName, type, data, length);
  KLOG_INFO("----------- queryRegKeyValue end ------------");
}

// Gives 0 both for an empty key and for one that could not be opened or queried.
int getRegValueCount(const char* keyPath) {
  KeyHolder key;
  if (openRegKey(keyPath, key.out()) != 0) return 0;
  DWORD values = 0;
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return 0;
  return static_cast<int>(values);
}

// Copies the REG_BINARY data of srcKey\srcValue onto dstKey\dstValue, creating the destination key
// if needed. The source must be binary, non-empty and at most 10000 bytes; otherwise nothing is
// written and the result is 0.
int changRegValueForAllNumBit(const char* srcKey, const char* srcValue, const char* dstKey, const char* dstValue) {
  KeyHolder dst;
  if (openRegKey(dstKey, dst.out()) != 0) return 0;
  KLOG_INFO("regKeyDst: %s, regValueItemDst: %s, regKeySrc: %s, regValueItemSrc: %s", dstKey, dstValue, srcKey,
            srcValue);
  std::vector<unsigned char> dstData(kCopyBufferSize);
  std::vector<unsigned char> srcData(kCopyBufferSize);
  DWORD dstType = REG_NONE;
  DWORD srcType = REG_NONE;
  DWORD dstLength = kCopyBufferSize;
  DWORD srcLength = kCopyBufferSize;
  KLOG_INFO("-------------- queryRegKeyValue -------------");
  // The old destination data serves only for the length that is logged.
  if (QueryValue(dstKey, dstValue, &dstType, dstData.data(), &dstLength) != ERROR_SUCCESS) dstLength = 0;
  const bool read = QueryValue(srcKey, srcValue, &srcType, srcData.data(), &srcLength) == ERROR_SUCCESS;
  KLOG_INFO("----------- queryRegKeyValue end ------------");
  if (!read) srcLength = 0;
  KLOG_INFO("Src reg binary len: %lu, Dst reg binary len: %lu, dwRegType: %lu", static_cast<unsigned long>(srcLength),
            static_cast<unsigned long>(dstLength), static_cast<unsigned long>(srcType));
  if (!read || srcType != REG_BINARY || srcLength == 0) {
    KLOG_ERROR("queryRegKeyValue failed");
    return 0;
  }
  if (RegSetValueExA(dst.get(), dstValue, 0, REG_BINARY, srcData.data(), srcLength) != ERROR_SUCCESS) {
    KLOG_ERROR("Failed to RegSetValueEx: %s", dstValue);
    return 0;
  }
  KLOG_INFO("RegSetValueEx SUCCESS.... ");
  FlushAndLog(dst.get());
  KLOG_INFO("-------------------------- changRegValueForAllBit  end ----------------------");
  return 1;
}

// Always returns 1; a match is reported only through outName, which stays empty when no other
// REG_BINARY value holds exactly these `length` bytes. The first match in enumeration order wins,
// and `excludeName` keeps the searched entry from matching itself.
int findRegValueItemByFullValue(const char* keyPath, const unsigned char* data, DWORD length, const char* excludeName,
                                char* outName) {
  if (outName == nullptr) return 1;
  outName[0] = '\0';
  const int count = getRegValueCount(keyPath);
  KeyHolder key;
  if (data == nullptr || openRegKey(keyPath, key.out()) != 0) return 1;
  std::vector<unsigned char> buffer(length);
  for (int i = 0; i < count; ++i) {
    char name[kValueNameBufferSize] = {};
    DWORD nameSize = sizeof(name);
    DWORD size = length;
    DWORD type = REG_NONE;
    // A value of another length answers ERROR_MORE_DATA or a different size:
    // only data of exactly `length` bytes can match.
    if (RegEnumValueA(key.get(), static_cast<DWORD>(i), name, &nameSize, nullptr, &type, buffer.data(), &size) !=
        ERROR_SUCCESS)
      continue;
    if ((excludeName != nullptr && std::strcmp(name, excludeName) == 0) || type != REG_BINARY) continue;
    if (size != length || std::memcmp(buffer.data(), data, length) != 0) continue;
    std::snprintf(outName, kValueNameBufferSize, "%s", name);
    KLOG_INFO("IN--- guid: %s", outName);
    return 1;
  }
  return 1;
}

// The value is located by enumeration with an exact, case-sensitive name match. A non-DWORD value
// or an enumeration error gives false. A value that is absent counts as done, as the NoStart
// service shows.
bool modifyKeyValue(HKEY root, const char* subKey, const char* valueName, DWORD value) {
  KeyHolder key;
  if (valueName == nullptr || RegOpenKeyExA(root, subKey, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) return false;
  DWORD values = 0;
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  for (DWORD i = 0; i < values; ++i) {
    char name[kEnumNameSize];
    DWORD nameSize = sizeof(name);
    DWORD type = REG_NONE;
    if (RegEnumValueA(key.get(), i, name, &nameSize, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return false;
    if (std::strcmp(name, valueName) != 0) continue;
    if (type != REG_DWORD) {
      KLOG_ERROR("%s of %s is no REG_DWORD value, not changed", valueName, subKey);
      return false;
    }
    return RegSetKeyValueA(root, subKey, valueName, REG_DWORD, &value, sizeof(value)) == ERROR_SUCCESS;
  }
  // The listing leaves out a value whose data cannot be read (a damaged
  // hive): such a value is not missing, and is not changed.
  DWORD size = 0;
  const LSTATUS status = RegQueryValueExA(key.get(), valueName, nullptr, nullptr, nullptr, &size);
  if (status == ERROR_BADDB) {
    KLOG_ERROR("%s of %s cannot be read (error %ld), not changed", valueName, subKey, static_cast<long>(status));
    return false;
  }
  return true;
}

// Recurses depth-first and changes the value only in keys that have no sub-keys. Sub-keys named
// "Properties" are skipped along with their trees. A failed branch leaves the result false but
// does not stop the walk.
bool modifyAllSubkeyValue(HKEY root, const char* subKey, const char* valueName, DWORD value) {
  KeyHolder key;
  if (RegOpenKeyExA(root, subKey, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) return false;
  DWORD subKeys = 0;
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  if (subKeys == 0) return modifyKeyValue(root, subKey, valueName, value);
  bool all = true;
  for (DWORD i = subKeys; i-- > 0;) {
    char name[kEnumNameSize];
    DWORD nameSize = sizeof(name);
    if (RegEnumKeyExA(key.get(), i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      all = false;
      continue;
    }
    if (name[0] == '\0' || std::strcmp(name, kPropertiesKey) == 0) continue;
    const std::string path = std::string(subKey) + "\\" + name;
    if (path.size() > kMaxSubKeyLength) {
      all = false;
      continue;
    }
    // The recursion comes before `&& all`, so an earlier failure does not skip the remaining
    // sub-keys.
    all = modifyAllSubkeyValue(root, path.c_str(), valueName, value) && all;
  }
  return all;
}

bool modifyKeyValueIfKeyExist(HKEY root, const char* subKey, const char* valueName, DWORD value) {
  {
    KeyHolder key;
    if (RegOpenKeyExA(root, subKey, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) return false;
  }
  return modifyKeyValue(root, subKey, valueName, value);
}

namespace {

// Deletes every sub-key tree of `key`, and with `values` every value too.
bool ClearKey(HKEY root, const char* subKey, bool values) {
  KeyHolder key;
  if (RegOpenKeyExA(root, subKey, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) return false;
  DWORD subKeys = 0;
  DWORD valueCount = 0;
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &valueCount, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  bool all = true;
  DWORD index = 0;  // steps past a key or value that could not be deleted
  for (DWORD round = 0; round < subKeys; ++round) {
    char name[kEnumNameSize];
    DWORD nameSize = sizeof(name);
    // A failed sub-key enumeration ends the call at once, but a failed value enumeration only
    // counts as a failure.
    if (RegEnumKeyExA(key.get(), index, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return false;
    if (RegDeleteTreeA(key.get(), name) != ERROR_SUCCESS) {
      KLOG_ERROR("Failed to delete reg subkey: %s", name);
      all = false;
      ++index;
    }
  }
  if (!values) return all;
  index = 0;
  for (DWORD round = 0; round < valueCount; ++round) {
    char name[kEnumNameSize];
    DWORD nameSize = sizeof(name);
    if (RegEnumValueA(key.get(), index, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      all = false;
      ++index;
      continue;
    }
    if (RegDeleteValueA(key.get(), name) != ERROR_SUCCESS) {
      KLOG_ERROR("Failed to delete reg subkey: %s", name);
      all = false;
      ++index;
    }
  }
  return all;
}

}  // namespace

bool deleteAllSubkeys(HKEY root, const char* subKey) { return ClearKey(root, subKey, false); }

bool deleteAllSubkeyAndValue(HKEY root, const char* subKey) { return ClearKey(root, subKey, true); }

// Deletes the whole tree `name` below `subKey`, which must already exist.
bool deleteKey(HKEY root, const char* subKey, const char* name) {
  KeyHolder key;
  if (RegOpenKeyExA(root, subKey, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) return false;
  if (RegDeleteTreeA(key.get(), name) != ERROR_SUCCESS) {
    KLOG_ERROR("Failed to delete reg subkey: %s", name);
    return false;
  }
  return true;
}

// Returns 1 only when the privilege was actually set. AdjustTokenPrivileges reports success even
// when it assigns nothing, so ERROR_NOT_ALL_ASSIGNED from GetLastError is checked afterward.
int SetPrivilege(HANDLE token, const char* privilegeName, bool enable) {
  TOKEN_PRIVILEGES privileges{};
  if (!LookupPrivilegeValueA(nullptr, privilegeName, &privileges.Privileges[0].Luid)) {
    KLOG_WARN("LookupPrivilegeValue error: %u\n", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  if (!AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr)) {
    KLOG_WARN("AdjustTokenPrivileges error: %u\n", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  if (GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    std::printf("The token does not have the specified privilege. \n");
    std::fflush(stdout);
    return 0;
  }
  return 1;
}
