#include "registry.h"

#include <hivex.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "code_page.h"
#include "handle.h"
#include "hive_check.h"
#include "hive_mounts.h"
#include "hive_session.h"
#include "little_endian.h"
#include "mounted_devices_view.h"
#include "privilege.h"
#include "subkey_list.h"
#include "value_cells.h"

namespace platform {
namespace {

constexpr const char* kCurrentControlSet = "CurrentControlSet";
constexpr const char* kMountedDevices = "MountedDevices";
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// An open key: a hive of HKEY_LOCAL_MACHINE and the key's path below that
// hive's root. An empty hive name is HKEY_LOCAL_MACHINE itself. A handle
// inside a loaded hive is counted in the mount table until it is closed.
class RegistryKey : public KernelObject {
 public:
  RegistryKey(std::string hive, std::vector<std::string> path) : hive_(std::move(hive)), path_(std::move(path)) {
    if (!hive_.empty()) NoteHandle(hive_, +1);
  }
  ~RegistryKey() override {
    if (!hive_.empty()) NoteHandle(hive_, -1);
  }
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
  auto object = std::dynamic_pointer_cast<RegistryKey>(LookupHandle(reinterpret_cast<HANDLE>(key)));
  if (!object) return ERROR_INVALID_HANDLE;
  *out = KeyRef{object->hive(), object->path()};
  return ERROR_SUCCESS;
}

// Appends the components of `subKey` to `ref`. The first component below
// HKEY_LOCAL_MACHINE names the hive.
DWORD AppendSubKey(const char* subKey, KeyRef* ref) {
  if (subKey == nullptr) return ERROR_SUCCESS;
  const std::string text = subKey;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\\', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    if (ref->hive.empty())
      ref->hive = std::move(name);
    else
      ref->path.push_back(std::move(name));
  }
  return ERROR_SUCCESS;
}

// Replaces a leading CurrentControlSet of the environment's own hive by the
// control set that Select\Current names, as Windows links it.
DWORD ResolveCurrentControlSet(HiveSession& session, std::vector<std::string>* path) {
  if (path->empty() || !SameName(path->front(), kCurrentControlSet)) return ERROR_SUCCESS;
  const size_t select = session.Find({"Select"});
  if (select == 0) return ERROR_FILE_NOT_FOUND;
  const size_t value = session.GetValue(select, "Current");
  if (value == 0) return ERROR_FILE_NOT_FOUND;
  uint32_t type = 0;
  std::string data;
  if (!session.ValueData(value, &type, &data) || type != REG_DWORD || data.size() != 4) return ERROR_FILE_NOT_FOUND;
  const uint32_t current = byteorder::GetLe32(data.data());
  char name[32];
  std::snprintf(name, sizeof(name), "ControlSet%03u", current);
  path->front() = name;
  return ERROR_SUCCESS;
}

// What an operation gets: the open session, the key's node (0 when it does
// not exist) and its resolved path.
struct Work {
  HiveSession& session;
  const HiveLocation& hive;
  std::vector<std::string>& path;
  size_t node;
  bool changed = false;
  // The whole hive as edited outside hivex (value_cells.h): committed in
  // place of hivex's copy.
  std::optional<std::string> image = std::nullopt;
  // The key's new value list, when nothing else changed: committed straight
  // into the hive file's pages (HiveSession::CommitValueCells).
  std::optional<std::vector<ValueCell>> cells = std::nullopt;
  // Keys to add, each below the one before, the first below `newKeysParent`,
  // when nothing else changes: committed straight into the hive file's
  // pages (HiveSession::CommitNewKeys).
  std::vector<std::string> newKeys = {};
  size_t newKeysParent = 0;
  // The environment's MountedDevices key: its values are generated from the
  // machine's disks and letters (mounted_devices_view.h), never stored.
  bool generated = false;
};

bool IsGeneratedKey(const HiveLocation& hive, const std::vector<std::string>& path) {
  return hive.environment && path.size() == 1 && SameName(path.front(), kMountedDevices);
}

// The hive this process holds for its reads (RegistryReadHold), found
// without reading the mount table. Guarded by HeldLocationMutex().
std::mutex& HeldLocationMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<HiveLocation>& HeldLocation() {
  static auto* held = new std::optional<HiveLocation>();
  return *held;
}

std::optional<HiveLocation> LocateHive(const std::string& name) {
  {
    std::lock_guard<std::mutex> guard(HeldLocationMutex());
    if (HeldLocation() && SameName(HeldLocation()->name, name)) return HeldLocation();
  }
  return FindHive(name);
}

// Resolves `key` + `subKey`, opens its hive (exclusively for `write`), runs
// `operation` and commits when it reports a change. Keys directly under
// HKEY_LOCAL_MACHINE reach `onRoot` instead (may be null: ERROR_FILE_NOT_FOUND
// for a missing hive, ERROR_ACCESS_DENIED for writes).
DWORD WithKey(HKEY key, const char* subKey, bool write, const std::function<DWORD(Work&)>& operation,
              KeyRef* resolved = nullptr) {
  KeyRef ref;
  DWORD error = KeyOfHandle(key, &ref);
  if (error == ERROR_SUCCESS) error = AppendSubKey(subKey, &ref);
  if (error != ERROR_SUCCESS) return error;
  if (ref.hive.empty()) return write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  const auto hive = LocateHive(ref.hive);
  if (!hive) return write && ref.path.empty() ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  HiveSession session(hive->file, hive->lockName, hive->generation, write);
  if (!session.ok()) return session.error();
  if (hive->environment) {
    error = ResolveCurrentControlSet(session, &ref.path);
    if (error != ERROR_SUCCESS) return error;
  }
  Work work{session, *hive, ref.path, session.Find(ref.path)};
  work.generated = IsGeneratedKey(*hive, ref.path);
  error = operation(work);
  if (error == ERROR_SUCCESS && work.changed) {
    if (work.image)
      error = session.CommitImage(*work.image);
    else if (work.cells)
      error = session.CommitValueCells(work.node, *work.cells);
    else if (!work.newKeys.empty())
      error = session.CommitNewKeys(work.newKeysParent, work.newKeys);
    else
      error = session.Commit();
  } else if (write && (error != ERROR_SUCCESS || work.changed)) {
    session.Discard();  // the copy in memory may hold part of the change
  }
  if (resolved != nullptr) *resolved = KeyRef{hive->name, ref.path};
  return error;
}

// The node of an existing key, or the error for its absence: a handle's own
// key that went away is ERROR_KEY_DELETED, a named sub-key ERROR_FILE_NOT_FOUND.
DWORD NeedNode(const Work& work, const char* subKey) {
  if (work.node != 0) return ERROR_SUCCESS;
  return subKey != nullptr && *subKey != '\0' ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

LSTATUS Result(DWORD error) {
  if (error != ERROR_SUCCESS) SetLastError(error);
  return static_cast<LSTATUS>(error);
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Strings go out in this code page; other types as stored.
std::string ToCallerForm(DWORD type, const char* data, size_t length) {
  const std::string_view raw(data, length);
  return IsStringType(type) ? FromUtf16Le(raw) : std::string(raw);
}

// One stored value, read whole.
struct StoredValue {
  std::string name;
  DWORD type = 0;
  std::string data;       // as stored
  size_t cell = 0;        // the stored value's hivex handle; 0 for a value not stored yet
  bool readable = true;   // false: its data cannot be read (a damaged hive), `data` is empty
};

// Reads one value; false when not even its name can be read. A value whose
// data cannot be read comes back with `readable` false.
bool ReadValue(HiveSession& session, size_t value, StoredValue* out) {
  if (!session.ValueName(value, &out->name)) return false;
  out->cell = value;
  uint32_t type = 0;
  out->readable = session.ValueData(value, &type, &out->data);
  if (out->readable) out->type = type;
  return true;
}

// All values of a key, those whose data cannot be read included.
DWORD ReadValues(HiveSession& session, size_t node, std::vector<StoredValue>* out) {
  std::vector<size_t> values;
  if (!session.Values(node, &values)) return ERROR_BADDB;
  for (size_t value : values) {
    StoredValue v;
    if (!ReadValue(session, value, &v)) return ERROR_BADDB;
    out->push_back(std::move(v));
  }
  return ERROR_SUCCESS;
}

// The values of the key a Work names that can be read: stored, or
// generated. A value whose data cannot be read is left out, so the rest of
// its key stays in view.
DWORD KeyValues(const Work& work, std::vector<StoredValue>* out) {
  if (!work.generated) {
    const DWORD error = ReadValues(work.session, work.node, out);
    out->erase(std::remove_if(out->begin(), out->end(), [](const StoredValue& v) { return !v.readable; }), out->end());
    return error;
  }
  for (auto& entry : EnvironmentMountedDevices()) out->push_back({entry.name, REG_BINARY, std::move(entry.data)});
  return ERROR_SUCCESS;
}

// The key a Work names exists (a generated key always does).
bool HasKey(const Work& work) { return work.node != 0 || work.generated; }

// The key's values can be written: a generated key opens (also through the
// create-key call) but takes no writes.
DWORD NeedWritable(const Work& work) {
  if (work.generated) return ERROR_ACCESS_DENIED;
  return work.node != 0 ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// hivex rewrites every value of a key on any value change: it cannot keep
// a value whose data it cannot read, and stores data above
// kBigDataSegmentSize in one cell. Such a key's list is written outside
// hivex, the values not changed keeping their cells.
bool NeedsValueCells(const std::vector<StoredValue>& values) {
  for (const auto& v : values) {
    if (!v.readable || v.data.size() > kBigDataSegmentSize) return true;
  }
  return false;
}

DWORD StoreValueCells(Work& work, const std::vector<StoredValue>& values) {
  std::vector<ValueCell> cells;
  for (const auto& v : values) cells.push_back(ValueCell{v.cell, v.name, v.type, v.data});
  std::string image;
  DWORD error = work.session.ReadImage(work.changed, &image);
  if (error != ERROR_SUCCESS) return error;
  if (!WriteValueCells(&image, work.node, cells)) return ERROR_BADDB;
  work.image = std::move(image);
  return ERROR_SUCCESS;
}

// Replaces the key's value list, `before`, with `values` (a value with
// `cell` set is one of the key's, unchanged). The operation's last change.
DWORD StoreValues(Work& work, const std::vector<StoredValue>& before, std::vector<StoredValue>& values) {
  if (!work.changed) {
    // The values alone change: the new list goes straight into the file's
    // pages at the commit, the values not changed keeping their cells.
    work.cells.emplace();
    for (const auto& v : values) work.cells->push_back(ValueCell{v.cell, v.name, v.type, v.data});
    return ERROR_SUCCESS;
  }
  if (NeedsValueCells(before) || NeedsValueCells(values)) return StoreValueCells(work, values);
  if (!work.session.MakeWritable()) return ERROR_BADDB;
  hive_h* h = work.session.hive();
  const size_t node = work.node;
  std::vector<hive_set_value> set;
  for (auto& v : values) {
    set.push_back(hive_set_value{v.name.data(), static_cast<hive_type>(v.type), v.data.size(), v.data.data()});
  }
  if (hivex_node_set_values(h, node, set.size(), set.data(), 0) != 0) return ERROR_BADDB;
  return ERROR_SUCCESS;
}

// False when a value in the tree below `node` (itself included) cannot be
// read, hivex cannot walk the tree, or the tree is deeper than kMaxKeyDepth
// (hivex deletes it recursively): hivex's deletion of the tree would stop
// the process or fail half way.
bool DeletableTree(HiveSession& session, size_t node) {
  std::vector<std::pair<size_t, size_t>> pending{{node, 0}};  // a key and its depth below `node`
  std::set<size_t> seen;
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    if (!seen.insert(at).second || depth > kMaxKeyDepth) return false;
    std::vector<StoredValue> values;
    if (ReadValues(session, at, &values) != ERROR_SUCCESS) return false;
    for (const auto& v : values) {
      if (!v.readable) return false;
    }
    std::vector<size_t> children;
    if (!session.Children(at, &children)) return false;
    for (size_t child : children) pending.emplace_back(child, depth + 1);
  }
  return true;
}

// Creates the missing keys of `path`; the node of the last one. With
// `keysOnly` (the operation changes nothing else) the missing keys are
// noted for the commit instead, and the node is left 0.
DWORD CreatePath(Work& work, bool* created, bool keysOnly = false) {
  *created = false;
  size_t node = work.session.Root();
  for (size_t i = 0; i < work.path.size(); ++i) {
    const std::string& name = work.path[i];
    size_t child = work.session.FindChild(node, name);
    if (child == 0 && keysOnly && !work.changed) {
      work.newKeysParent = node;
      work.newKeys.assign(work.path.begin() + static_cast<std::ptrdiff_t>(i), work.path.end());
      *created = true;
      work.changed = true;
      work.node = 0;
      return ERROR_SUCCESS;
    }
    if (child == 0) {
      child = work.session.AddChild(node, name);
      if (child == 0) return ERROR_BADDB;
      *created = true;
      work.changed = true;
    }
    node = child;
  }
  work.node = node;
  return ERROR_SUCCESS;
}

DWORD SetValue(Work& work, const char* valueName, DWORD type, const BYTE* data, DWORD size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  const std::string name = valueName == nullptr ? "" : valueName;
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  const std::string given(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
  StoredValue value{name, type, IsStringType(type) ? ToUtf16Le(given) : given};
  if (value.data.size() > kRegMaxWrittenValueSize) return ERROR_NOT_SUPPORTED;
  std::vector<StoredValue> values;
  DWORD error = ReadValues(work.session, work.node, &values);
  if (error != ERROR_SUCCESS) return error;
  const std::vector<StoredValue> before = values;
  bool replaced = false;
  for (auto& v : values) {
    if (SameName(v.name, name)) {
      value.name = v.name;
      v = value;
      replaced = true;
    }
  }
  if (!replaced) values.push_back(value);
  error = StoreValues(work, before, values);
  work.changed = work.changed || error == ERROR_SUCCESS;
  return error;
}

// Copies `text` (with a terminator) into a caller's buffer of `*size`
// characters; ERROR_MORE_DATA when it does not fit. `*size` gets the length.
DWORD CopyName(const std::string& text, LPSTR out, LPDWORD size) {
  if (out == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  if (text.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(out, text.c_str(), text.size() + 1);
  *size = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Copies value data to a caller's buffer per RegQueryValueEx's rules.
DWORD CopyData(const std::string& out, LPBYTE data, LPDWORD dataSize) {
  if (dataSize == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  if (out.size() > 0xFFFFFFFFu) return ERROR_BADDB;
  const DWORD needed = static_cast<DWORD>(out.size());
  if (data == nullptr) {
    *dataSize = needed;
    return ERROR_SUCCESS;
  }
  if (*dataSize < needed) {
    *dataSize = needed;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, out.data(), out.size());
  *dataSize = needed;
  return ERROR_SUCCESS;
}

void ToFileTime(int64_t ticks, PFILETIME out) {
  if (out == nullptr) return;
  const uint64_t value = ticks > 0 ? static_cast<uint64_t>(ticks) : kUnixEpochAsFileTime;
  out->dwLowDateTime = static_cast<DWORD>(value);
  out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

HKEY NewHandle(const KeyRef& ref) {
  return reinterpret_cast<HKEY>(RegisterHandle(std::make_shared<RegistryKey>(ref.hive, ref.path)));
}

}  // namespace

DWORD UnreadableValueNames(HKEY key, std::vector<std::string>* names) {
  names->clear();
  return WithKey(key, nullptr, false, [names](Work& w) -> DWORD {
    if (!HasKey(w)) return ERROR_KEY_DELETED;
    if (w.generated) return ERROR_SUCCESS;
    // The readable ones are kept under a read hold (an export's), so only
    // the others are read here. Both lists are in the key's order.
    std::vector<size_t> all;
    if (!w.session.Values(w.node, &all)) return ERROR_BADDB;
    const std::vector<size_t>* readable = w.session.ReadableValues(w.node);
    if (readable == nullptr) return ERROR_BADDB;
    size_t next = 0;
    std::string name;
    for (size_t value : all) {
      if (next < readable->size() && (*readable)[next] == value) {
        ++next;
        continue;
      }
      if (!w.session.ValueName(value, &name)) return ERROR_BADDB;
      names->push_back(name);
    }
    return ERROR_SUCCESS;
  });
}

RegistryReadHold::RegistryReadHold(HKEY key, const char* subKey) {
  KeyRef ref;
  if (KeyOfHandle(key, &ref) != ERROR_SUCCESS || AppendSubKey(subKey, &ref) != ERROR_SUCCESS || ref.hive.empty())
    return;
  const auto hive = FindHive(ref.hive);
  if (!hive) return;
  auto hold = std::make_unique<HiveReadHold>(hive->file, hive->lockName, hive->generation);
  if (!hold->held()) return;
  std::lock_guard<std::mutex> guard(HeldLocationMutex());
  HeldLocation() = *hive;
  hold_ = std::move(hold);
}

RegistryReadHold::~RegistryReadHold() {
  if (!hold_) return;
  std::lock_guard<std::mutex> guard(HeldLocationMutex());
  HeldLocation().reset();
  hold_.reset();
}

}  // namespace platform

using platform::Result;
using platform::Work;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (result == nullptr) return Result(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  platform::KeyRef ref;
  DWORD error = platform::KeyOfHandle(key, &ref);
  if (error == ERROR_SUCCESS) error = platform::AppendSubKey(subKey, &ref);
  if (error != ERROR_SUCCESS) return Result(error);
  if (!ref.hive.empty()) {
    error = platform::WithKey(
        key, subKey, false, [](Work& w) { return platform::HasKey(w) ? DWORD{0} : DWORD{ERROR_FILE_NOT_FOUND}; },
        &ref);
    if (error != ERROR_SUCCESS) return Result(error);
  }
  *result = platform::NewHandle(ref);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, SECURITY_ATTRIBUTES*, PHKEY result,
                        LPDWORD disposition) {
  if (result == nullptr) return Result(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  platform::KeyRef ref;
  bool created = false;
  const DWORD error = platform::WithKey(
      key, subKey, true,
      [&created](Work& w) { return platform::HasKey(w) ? DWORD{0} : platform::CreatePath(w, &created, true); },
      &ref);
  if (error != ERROR_SUCCESS) return Result(error);
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = platform::NewHandle(ref);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return Result(ERROR_INVALID_PARAMETER);
  return Result(platform::WithKey(key, nullptr, false, [&](Work& w) -> DWORD {
    if (!platform::HasKey(w)) return ERROR_KEY_DELETED;
    platform::StoredValue stored;
    if (w.generated) {
      std::vector<platform::StoredValue> values;
      platform::KeyValues(w, &values);
      const std::string name = valueName ? valueName : "";
      auto it = std::find_if(values.begin(), values.end(),
                             [&name](const platform::StoredValue& v) { return platform::SameName(v.name, name); });
      if (it == values.end()) return ERROR_FILE_NOT_FOUND;
      stored = *it;
    } else {
      const size_t value = w.session.GetValue(w.node, valueName ? valueName : "");
      if (value == 0) return ERROR_FILE_NOT_FOUND;
      if (!platform::ReadValue(w.session, value, &stored) || !stored.readable) return ERROR_BADDB;
    }
    if (type != nullptr) *type = stored.type;
    return platform::CopyData(platform::ToCallerForm(stored.type, stored.data.data(), stored.data.size()), data,
                              dataSize);
  }));
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return Result(platform::WithKey(key, nullptr, true, [&](Work& w) -> DWORD {
    const DWORD error = platform::NeedWritable(w);
    if (error != ERROR_SUCCESS) return error;
    return platform::SetValue(w, valueName, type, data, size);
  }));
}

LSTATUS RegSetKeyValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD type, LPCVOID data, DWORD size) {
  return Result(platform::WithKey(key, subKey, true, [&](Work& w) -> DWORD {
    bool created = false;
    if (w.generated) return ERROR_ACCESS_DENIED;
    if (w.node == 0) {
      if (w.path.empty()) return ERROR_ACCESS_DENIED;
      const DWORD error = platform::CreatePath(w, &created);
      if (error != ERROR_SUCCESS) return error;
    }
    return platform::SetValue(w, valueName, type, static_cast<const BYTE*>(data), size);
  }));
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWrite) {
  if (reserved != nullptr) return Result(ERROR_INVALID_PARAMETER);
  platform::KeyRef ref;
  DWORD error = platform::KeyOfHandle(key, &ref);
  if (error != ERROR_SUCCESS) return Result(error);
  if (ref.hive.empty()) {
    // HKEY_LOCAL_MACHINE lists its hives.
    std::vector<std::string> hives;
    if (platform::FindHive("SYSTEM")) hives.push_back("SYSTEM");
    for (const auto& mount : platform::LoadedHiveNames()) hives.push_back(mount);
    if (index >= hives.size()) return Result(ERROR_NO_MORE_ITEMS);
    return Result(platform::CopyName(hives[index], name, nameSize));
  }
  return Result(platform::WithKey(key, nullptr, false, [&](Work& w) -> DWORD {
    if (!platform::HasKey(w)) return ERROR_KEY_DELETED;
    if (w.generated) return ERROR_NO_MORE_ITEMS;
    const platform::SubkeyIndex& children = w.session.Subkeys(w.node);
    if (children.damaged) return ERROR_BADDB;
    if (index >= children.nodes.size()) return ERROR_NO_MORE_ITEMS;
    const DWORD result = platform::CopyName(children.names[index], name, nameSize);
    if (result != ERROR_SUCCESS) return result;
    if (keyClass != nullptr && classSize != nullptr && *classSize > 0) keyClass[0] = '\0';
    if (classSize != nullptr) *classSize = 0;
    platform::ToFileTime(w.session.NodeTimestamp(children.nodes[index]), lastWrite);
    return ERROR_SUCCESS;
  }));
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize) {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return Result(ERROR_INVALID_PARAMETER);
  return Result(platform::WithKey(key, nullptr, false, [&](Work& w) -> DWORD {
    if (!platform::HasKey(w)) return ERROR_KEY_DELETED;
    platform::StoredValue v;
    if (w.generated) {
      std::vector<platform::StoredValue> values;
      const DWORD error = platform::KeyValues(w, &values);
      if (error != ERROR_SUCCESS) return error;
      if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
      v = std::move(values[index]);
    } else {
      // Only the value asked for is read: under a read hold, going through
      // a key's values one index at a time reads each of them once.
      const std::vector<size_t>* readable = w.session.ReadableValues(w.node);
      if (readable == nullptr) return ERROR_BADDB;
      if (index >= readable->size()) return ERROR_NO_MORE_ITEMS;
      if (!platform::ReadValue(w.session, (*readable)[index], &v) || !v.readable) return ERROR_BADDB;
    }
    const DWORD named = platform::CopyName(v.name, name, nameSize);
    if (named != ERROR_SUCCESS) return named;
    if (type != nullptr) *type = v.type;
    return platform::CopyData(platform::ToCallerForm(v.type, v.data.data(), v.data.size()), data, dataSize);
  }));
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                         LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptor,
                         PFILETIME lastWrite) {
  if (reserved != nullptr) return Result(ERROR_INVALID_PARAMETER);
  return Result(platform::WithKey(key, nullptr, false, [&](Work& w) -> DWORD {
    if (!platform::HasKey(w)) return ERROR_KEY_DELETED;
    const platform::SubkeyIndex none;
    const bool askedSubkeys = subKeys != nullptr || maxSubKeyLength != nullptr;
    const platform::SubkeyIndex& children = w.generated || !askedSubkeys ? none : w.session.Subkeys(w.node);
    if (children.damaged) return ERROR_BADDB;
    size_t longestKey = 0;
    for (const auto& child : children.names) longestKey = std::max(longestKey, child.size());
    std::vector<platform::StoredValue> stored;
    const DWORD error = platform::KeyValues(w, &stored);
    if (error != ERROR_SUCCESS) return error;
    size_t longestName = 0;
    size_t longestData = 0;
    for (const auto& v : stored) {
      longestName = std::max(longestName, v.name.size());
      longestData = std::max(longestData, v.data.size());
    }
    if (keyClass != nullptr && classSize != nullptr && *classSize > 0) keyClass[0] = '\0';
    if (classSize != nullptr) *classSize = 0;
    if (subKeys != nullptr) *subKeys = static_cast<DWORD>(children.nodes.size());
    if (maxSubKeyLength != nullptr) *maxSubKeyLength = static_cast<DWORD>(longestKey);
    if (maxClassLength != nullptr) *maxClassLength = 0;
    if (values != nullptr) *values = static_cast<DWORD>(stored.size());
    if (maxValueNameLength != nullptr) *maxValueNameLength = static_cast<DWORD>(longestName);
    if (maxValueLength != nullptr) *maxValueLength = static_cast<DWORD>(longestData);
    if (securityDescriptor != nullptr) *securityDescriptor = 0;
    platform::ToFileTime(w.generated ? 0 : w.session.NodeTimestamp(w.node), lastWrite);
    return ERROR_SUCCESS;
  }));
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
  const std::string name = valueName == nullptr ? "" : valueName;
  return Result(platform::WithKey(key, nullptr, true, [&](Work& w) -> DWORD {
    DWORD error = platform::NeedWritable(w);
    if (error != ERROR_SUCCESS) return error;
    std::vector<platform::StoredValue> values;
    error = platform::ReadValues(w.session, w.node, &values);
    if (error != ERROR_SUCCESS) return error;
    std::vector<platform::StoredValue> kept;
    for (const auto& v : values) {
      if (!platform::SameName(v.name, name)) kept.push_back(v);
    }
    if (kept.size() == values.size()) return ERROR_FILE_NOT_FOUND;
    error = platform::StoreValues(w, values, kept);
    w.changed = error == ERROR_SUCCESS;
    return error;
  }));
}

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) {
  const bool named = subKey != nullptr && *subKey != '\0';
  return Result(platform::WithKey(key, subKey, true, [&](Work& w) -> DWORD {
    if (w.generated) return ERROR_ACCESS_DENIED;
    DWORD error = platform::NeedNode(w, subKey);
    if (error != ERROR_SUCCESS) return error;
    if (!w.session.MakeWritable()) return ERROR_BADDB;
    if (named) {
      if (w.path.empty()) return ERROR_ACCESS_DENIED;  // a hive's root
      if (!platform::DeletableTree(w.session, w.node) || !w.session.DeleteKey(w.node)) return ERROR_BADDB;
      w.changed = true;
      return ERROR_SUCCESS;
    }
    // A copy: the kept list goes with the first deletion.
    const platform::SubkeyIndex& listed = w.session.Subkeys(w.node);
    if (listed.damaged) return ERROR_BADDB;
    const std::vector<size_t> children = listed.nodes;
    for (size_t child : children) {
      if (!platform::DeletableTree(w.session, child)) return ERROR_BADDB;
    }
    for (size_t child : children) {
      if (!w.session.DeleteKey(child)) return ERROR_BADDB;
      w.changed = true;
    }
    std::vector<platform::StoredValue> values;
    error = platform::ReadValues(w.session, w.node, &values);
    std::vector<platform::StoredValue> none;
    if (error == ERROR_SUCCESS) error = platform::StoreValues(w, values, none);
    w.changed = true;
    return error;
  }));
}

LSTATUS RegFlushKey(HKEY key) {
  // The registry's root holds the loaded hives: flushing it flushes them all.
  if (key == HKEY_LOCAL_MACHINE) return Result(platform::WriteBackHives());
  platform::KeyRef ref;
  const DWORD error = platform::KeyOfHandle(key, &ref);
  if (error != ERROR_SUCCESS) return Result(error);
  if (ref.hive.empty() || platform::SameName(ref.hive, "SYSTEM")) return ERROR_SUCCESS;
  return Result(platform::WriteBackHive(ref.hive));
}

LSTATUS RegLoadKeyA(HKEY key, LPCSTR subKey, LPCSTR file) {
  if (key != HKEY_LOCAL_MACHINE || subKey == nullptr || file == nullptr) return Result(ERROR_INVALID_PARAMETER);
  if (!platform::PrivilegeEnabled(SE_RESTORE_NAME) || !platform::PrivilegeEnabled(SE_BACKUP_NAME))
    return Result(ERROR_PRIVILEGE_NOT_HELD);
  return Result(platform::LoadHive(subKey, file));
}

LSTATUS RegUnLoadKeyA(HKEY key, LPCSTR subKey) {
  if (key != HKEY_LOCAL_MACHINE || subKey == nullptr) return Result(ERROR_INVALID_PARAMETER);
  if (!platform::PrivilegeEnabled(SE_RESTORE_NAME) || !platform::PrivilegeEnabled(SE_BACKUP_NAME))
    return Result(ERROR_PRIVILEGE_NOT_HELD);
  return Result(platform::UnloadHive(subKey));
}

LSTATUS RegCloseKey(HKEY key) {
  if (platform::IsPredefined(key)) return ERROR_SUCCESS;
  auto object = std::dynamic_pointer_cast<platform::RegistryKey>(
      platform::LookupHandle(reinterpret_cast<HANDLE>(key)));
  if (!object) return Result(ERROR_INVALID_HANDLE);
  CloseHandle(reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}
