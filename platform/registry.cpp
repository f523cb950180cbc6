/*
 * A registry view for reading HKEY_LOCAL_MACHINE, where only the SYSTEM hive named by the current
 * machine description exists. RegOpenKeyExA splits the subkey path into a hive name and a path
 * below it, and resolves a leading CurrentControlSet. It checks the key in a HiveSession and
 * stores the pair in a RegistryKey handle. No session outlives a call, so RegQueryValueExA opens
 * the hive again, finds the node again and reads the value with hivex. A key that has vanished
 * since it was opened gives ERROR_KEY_DELETED. RegCloseKey releases only handles made here.
 */
#include "registry.h"

#include <hivex.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "code_page.h"
#include "handle.h"
#include "hive_session.h"
#include "machine.h"

namespace platform {
namespace {

constexpr const char* kSystemHiveName = "SYSTEM";
constexpr const char* kCurrentControlSet = "CurrentControlSet";
constexpr size_t kMaxKeyNameLength = 255;

// Registry names are compared without regard to case, so "system" and "SYSTEM" match.
bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Where a hive of HKEY_LOCAL_MACHINE lives.
struct HiveLocation {
  std::string name;      // the mount name, as it was given
  std::string file;      // the hive file operations work on
  std::string lockName;  // its lock in the state folder
  bool environment = false;  // the environment's own SYSTEM hive
};

std::optional<HiveLocation> FindHive(const std::string& name) {
  if (!SameName(name, kSystemHiveName)) return std::nullopt;
  auto machine = CurrentMachine();
  if (!machine || machine->systemHive.empty()) return std::nullopt;
  // The name returned is always the constant "SYSTEM", whatever case the caller used.
  return HiveLocation{kSystemHiveName, machine->systemHive, "hive-system", true};
}

// An open key: a hive of HKEY_LOCAL_MACHINE and the key's path below that
// hive's root. An empty hive name is HKEY_LOCAL_MACHINE itself.
class RegistryKey : public KernelObject {
 public:
  RegistryKey(std::string hive, std::vector<std::string> path) : hive_(std::move(hive)), path_(std::move(path)) {}
  const std::string& hive() const { return hive_; }
  const std::vector<std::string>& path() const { return path_; }

 private:
  std::string hive_;
  std::vector<std::string> path_;
};

struct KeyRef {
  std::string hive;
  std::vector<std::string> path;
};

bool IsPredefined(HKEY key) {
  const auto value = reinterpret_cast<uintptr_t>(key);
  // Any value in this range counts as a predefined root, so it never reaches the handle table.
  return value >= 0x80000000 && value <= 0x80000006;
}

// The key a handle names; ERROR_INVALID_HANDLE for an unknown handle,
// ERROR_FILE_NOT_FOUND for the roots other than HKEY_LOCAL_MACHINE, which
// have no keys here.
DWORD KeyOfHandle(HKEY key, KeyRef* out) {
  if (key == HKEY_LOCAL_MACHINE) {
    *out = KeyRef{};
    return ERROR_SUCCESS;
  }
  if (IsPredefined(key)) return ERROR_FILE_NOT_FOUND;
  // A handle of another kind, such as a file, fails the cast and counts as invalid.
  auto object = std::dynamic_pointer_cast<RegistryKey>(LookupHandle(reinterpret_cast<HANDLE>(key)));
  if (!object) return ERROR_INVALID_HANDLE;
  *out = KeyRef{object->hive(), object->path()};
  return ERROR_SUCCESS;
}

// Appends the components of `subKey` to `ref`. The first component below
// HKEY_LOCAL_MACHINE names the hive.
DWORD AppendSubKey(const char* subKey, KeyRef* ref) {
  // A null subkey leaves the key as it is, so opening it again just makes a new handle.
  if (subKey == nullptr) return ERROR_SUCCESS;
  const std::string text = subKey;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\\', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    start = end + 1;
    // Empty pieces from leading, trailing or doubled backslashes are skipped, so
    // "\\SYSTEM\\\\Select" gives the same key as "SYSTEM\\Select".
    if (name.empty()) continue;
    if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    // From HKEY_LOCAL_MACHINE, "SYSTEM\\Select\\X" becomes hive "SYSTEM" and path {"Select", "X"}.
    // From a key that already has a hive, every piece goes into the path.
    if (ref->hive.empty())
      ref->hive = std::move(name);
    else
      ref->path.push_back(std::move(name));
  }
  return ERROR_SUCCESS;
}

// Replaces a leading CurrentControlSet of the environment's own hive by the
// control set that Select\Current names, as Windows links it.
DWORD ResolveCurrentControlSet(const HiveSession& session, std::vector<std::string>* path) {
  if (path->empty() || !SameName(path->front(), kCurrentControlSet)) return ERROR_SUCCESS;
  const size_t select = session.Find({"Select"});
  if (select == 0) return ERROR_FILE_NOT_FOUND;
  const hive_value_h value = hivex_node_get_value(session.hive(), select, "Current");
  if (value == 0) return ERROR_FILE_NOT_FOUND;
  hive_type type;
  size_t length = 0;
  // Only a four-byte REG_DWORD is accepted; anything else counts as a missing key.
  if (hivex_value_type(session.hive(), value, &type, &length) != 0 || type != hive_t_REG_DWORD || length != 4)
    return ERROR_FILE_NOT_FOUND;
  const uint32_t current = static_cast<uint32_t>(hivex_value_dword(session.hive(), value));
  char name[32];
  // Current = 1 gives "ControlSet001"; a value above 999 just gets more digits.
  std::snprintf(name, sizeof(name), "ControlSet%03u", current);
  path->front() = name;
  return ERROR_SUCCESS;
}

// The error is both stored as the last error and returned, as the Reg functions report it both
// ways.
LSTATUS Fail(DWORD error) {
  SetLastError(error);
  return static_cast<LSTATUS>(error);
}

// Strings go out in this code page; other types as stored.
std::string ToCallerForm(DWORD type, const char* data, size_t length) {
  const std::string_view raw(data, length);
  // The hive stores strings as UTF-16LE, so the converted length, not the stored length, decides
  // the size the caller must provide.
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) return FromUtf16Le(raw);
  return std::string(raw);
}

}  // namespace
}  // namespace platform

using platform::Fail;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (result == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  platform::KeyRef ref;
  DWORD error = platform::KeyOfHandle(key, &ref);
  if (error == ERROR_SUCCESS) error = platform::AppendSubKey(subKey, &ref);
  if (error != ERROR_SUCCESS) return Fail(error);
  if (!ref.hive.empty()) {
    const auto hive = platform::FindHive(ref.hive);
    if (!hive) return Fail(ERROR_FILE_NOT_FOUND);
    // The key keeps the hive's canonical spelling, so later lookups by name always match.
    ref.hive = hive->name;
    platform::HiveSession session(hive->file, hive->lockName, false);
    if (!session.ok()) return Fail(session.error());
    if (hive->environment) {
      // The control set is resolved here, once, and the resolved path is stored in the handle, so
      // a later query does not resolve it again.
      error = platform::ResolveCurrentControlSet(session, &ref.path);
      if (error != ERROR_SUCCESS) return Fail(error);
    }
    if (session.Find(ref.path) == 0) return Fail(ERROR_FILE_NOT_FOUND);
  }
  auto object = std::make_shared<platform::RegistryKey>(ref.hive, ref.path);
  *result = reinterpret_cast<HKEY>(platform::RegisterHandle(object));
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  // A data buffer without a size to check it against is rejected before any work is done.
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
  platform::KeyRef ref;
  DWORD error = platform::KeyOfHandle(key, &ref);
  if (error != ERROR_SUCCESS) return Fail(error);
  // HKEY_LOCAL_MACHINE itself holds no values.
  if (ref.hive.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  const auto hive = platform::FindHive(ref.hive);
  if (!hive) return Fail(ERROR_KEY_DELETED);
  platform::HiveSession session(hive->file, hive->lockName, false);
  if (!session.ok()) return Fail(session.error());
  const size_t node = session.Find(ref.path);
  if (node == 0) return Fail(ERROR_KEY_DELETED);
  // A null value name reads the key's unnamed default value.
  const hive_value_h value = hivex_node_get_value(session.hive(), node, valueName ? valueName : "");
  if (value == 0) return Fail(ERROR_FILE_NOT_FOUND);
  hive_type storedType;
  size_t length = 0;
  std::unique_ptr<char, decltype(&std::free)> raw(hivex_value_value(session.hive(), value, &storedType, &length),
                                                  &std::free);
  if (!raw) return Fail(ERROR_BADDB);
  const std::string out = platform::ToCallerForm(static_cast<DWORD>(storedType), raw.get(), length);
  if (out.size() > 0xFFFFFFFFu) return Fail(ERROR_BADDB);
  // The type is reported before the size checks, so the caller gets it even with ERROR_MORE_DATA
  // or a size-only query.
  if (type != nullptr) *type = static_cast<DWORD>(storedType);
  if (dataSize == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(out.size());
  // Without a buffer, only the needed size is returned.
  if (data == nullptr) {
    *dataSize = needed;
    return ERROR_SUCCESS;
  }
  if (*dataSize < needed) {
    *dataSize = needed;
    // A small buffer is left unwritten, and dataSize gets the needed size so the caller can retry.
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(data, out.data(), out.size());
  *dataSize = needed;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  // Predefined roots were never registered, so closing one succeeds and does nothing.
  if (platform::IsPredefined(key)) return ERROR_SUCCESS;
  auto object = std::dynamic_pointer_cast<platform::RegistryKey>(
      platform::LookupHandle(reinterpret_cast<HANDLE>(key)));
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  CloseHandle(reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}
