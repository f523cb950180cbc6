/*
 * Keeps the registry hives that are loaded beside the machine's SYSTEM hive. Each loaded hive is a
 * working copy under the state folder, recorded in the shared layer state with its source path,
 * its open handle counts per process, and two counters, generation and written. FindHive resolves
 * a name to the file and lock to open; SYSTEM comes from the current machine rather than from the
 * layer state. NoteCommit bumps generation to mark the working copy changed. WriteBackHive,
 * WriteBackHives and UnloadHive copy the working file over the source only while generation
 * differs from written. UnloadHive refuses while a live process still holds a handle counted by
 * NoteHandle.
 */
#include "hive_mounts.h"

#include <hivex.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "hive_session.h"
#include "registry.h"
#include "layer_state.h"
#include "little_endian.h"
#include "machine.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemHiveName = "SYSTEM";
constexpr size_t kMaxMountNameLength = 255;
constexpr size_t kBaseBlockSize = 4096;
constexpr size_t kChecksumOffset = 0x1FC;
constexpr size_t kStartTimeField = 19;  // after the command name in /proc/<pid>/stat
constexpr DWORD kErrorBadHive = 1009;   // ERROR_BADDB

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A process's identity that survives pid reuse: "pid:start time", empty
// when the process is gone.
std::string ProcessTag(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The command name in parentheses may itself hold spaces or ')', so fields are split only after
  // the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Reads twenty tokens after the ')' and keeps the last one, the start time. A short or
  // unreadable file, as for a pid that is gone, gives an empty tag.
  for (size_t i = 0; i <= kStartTimeField; ++i) {
    if (!(fields >> field)) return {};
  }
  return std::to_string(pid) + ":" + field;
}

bool TagAlive(const std::string& tag) {
  const size_t colon = tag.find(':');
  if (colon == std::string::npos) return false;
  // strtol stops at the colon, so "1234:5678" yields pid 1234. The tag is alive only if that pid
  // now has the same start time, which tells a reused pid apart.
  const long pid = std::strtol(tag.c_str(), nullptr, 10);
  return pid > 0 && ProcessTag(static_cast<pid_t>(pid)) == tag;
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves links and dot segments even when the tail does not exist. On error
  // the path is compared as given, so two spellings of one file may then differ.
  const fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// A hive whose base block is damaged or whose sequence numbers differ was
// not written completely; its changes would sit in transaction logs, which
// are not replayed here, so such a hive is refused rather than loaded stale.
bool IsCleanHive(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string block(kBaseBlockSize, '\0');
  if (!in.read(block.data(), static_cast<std::streamsize>(block.size()))) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(block.data());
  if (block.compare(0, 4, "regf") != 0) return false;
  // The two sequence numbers at offsets 4 and 8 match only when the hive's last write finished.
  if (byteorder::GetLe32(p + 4) != byteorder::GetLe32(p + 8)) return false;
  uint32_t sum = 0;
  // The checksum XORs the 127 little-endian 32-bit words before offset 0x1FC. The results
  // 0xFFFFFFFF and 0 are compared as 0xFFFFFFFE and 1.
  for (size_t i = 0; i < kChecksumOffset; i += 4) sum ^= byteorder::GetLe32(p + i);
  if (sum == 0xFFFFFFFF) sum = 0xFFFFFFFE;
  if (sum == 0) sum = 1;
  if (sum != byteorder::GetLe32(p + kChecksumOffset)) return false;
  // A base block that passes is still opened once with hivex, so a hive the library cannot parse
  // is refused at load time.
  hive_h* hive = hivex_open(file.c_str(), 0);
  if (hive == nullptr) return false;
  hivex_close(hive);
  return true;
}

// Empty when no current machine is set, which FindHive reports as SYSTEM not found.
std::string EnvironmentHive() {
  auto machine = CurrentMachine();
  return machine ? machine->systemHive : std::string();
}

}  // namespace

std::optional<HiveLocation> FindHive(const std::string& name) {
  // SYSTEM, in any case of letters, is looked up on the current machine and never in the layer
  // state. Other names are keyed upper-case, so "software" finds a hive loaded as "Software".
  if (strcasecmp(name.c_str(), kSystemHiveName) == 0) {
    const std::string file = EnvironmentHive();
    if (file.empty()) return std::nullopt;
    return HiveLocation{kSystemHiveName, file, HiveLockName(kSystemHiveName), true};
  }
  const LayerState state = ReadLayerState();
  const auto it = state.hives.find(Upper(name));
  if (it == state.hives.end()) return std::nullopt;
  return HiveLocation{it->second.name, it->second.working, HiveLockName(it->second.name), false};
}

std::vector<std::string> LoadedHiveNames() {
  std::vector<std::string> names;
  for (const auto& [key, mount] : ReadLayerState().hives) names.push_back(mount.name);
  return names;
}

void NoteHandle(const std::string& hive, int delta) {
  // SYSTEM has no layer-state entry, so its handles are not counted.
  if (strcasecmp(hive.c_str(), kSystemHiveName) == 0) return;
  const std::string tag = ProcessTag(getpid());
  UpdateLayerState([&](LayerState& state) {
    const auto it = state.hives.find(Upper(hive));
    if (it == state.hives.end()) return false;
    // Counts are kept per process tag. operator[] creates a zero entry for a new tag, and a count
    // that ends at zero is erased, so decrementing an unknown tag leaves no record.
    unsigned& count = it->second.handles[tag];
    if (delta < 0 && count > 0) --count;
    if (delta > 0) ++count;
    if (count == 0) it->second.handles.erase(tag);
    return true;
  });
}

void NoteCommit(const std::string& hive) {
  UpdateLayerState([&](LayerState& state) {
    const auto it = state.hives.find(Upper(hive));
    if (it == state.hives.end()) return false;
    ++it->second.generation;
    return true;
  });
}

DWORD LoadHive(const std::string& name, const std::string& file) {
  // Names are limited to 255 characters and may not hold a backslash; "A\B" is refused with
  // ERROR_INVALID_PARAMETER.
  if (name.empty() || name.size() > kMaxMountNameLength || name.find('\\') != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  const std::string key = Upper(name);
  // This early check against a freshly read state skips the file checks for a name already taken.
  // It is repeated inside the update below because the state may change between the two reads.
  if (key == kSystemHiveName || ReadLayerState().hives.count(key) != 0) return ERROR_ALREADY_EXISTS;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return ERROR_FILE_NOT_FOUND;
  // Write access is needed as well, since changes are later copied back to this file.
  if (access(file.c_str(), R_OK | W_OK) != 0) return ERROR_ACCESS_DENIED;
  if (!IsCleanHive(file)) return kErrorBadHive;
  auto machine = CurrentMachine();
  if (!machine || machine->stateFolder.empty()) return ERROR_PATH_NOT_FOUND;
  const std::string source = Canonical(file);
  // The working copy is named by the upper-case key, so "Soft" becomes
  // <stateFolder>/hives/SOFT.hive.
  const std::string working = machine->stateFolder + "/hives/" + key + ".hive";
  DWORD error = ERROR_SUCCESS;
  const bool updated = UpdateLayerState([&](LayerState& state) {
    if (key == kSystemHiveName || state.hives.count(key) != 0) {
      error = ERROR_ALREADY_EXISTS;
      return false;
    }
    const std::string environment = EnvironmentHive();
    // A file already loaded, as another hive or as the machine's SYSTEM hive, is refused with a
    // sharing violation, comparing canonical paths.
    bool inUse = !environment.empty() && Canonical(environment) == source;
    for (const auto& [k, mount] : state.hives) inUse = inUse || mount.source == source;
    if (inUse) {
      error = ERROR_SHARING_VIOLATION;
      return false;
    }
    std::error_code made;
    fs::create_directories(machine->stateFolder + "/hives", made);
    // The working copy is made before the entry is recorded, so a failed copy leaves no entry
    // pointing at a missing file.
    error = ReplaceFileSynced(source, working);
    if (error != ERROR_SUCCESS) return false;
    HiveMount mount;
    mount.name = name;
    mount.source = source;
    mount.working = working;
    state.hives[key] = mount;
    return true;
  });
  // A false result with no error set by the lambda means the state update itself failed, so its
  // last error is returned.
  if (!updated && error == ERROR_SUCCESS) error = GetLastError();
  return error;
}

DWORD WriteBackHive(const std::string& name) {
  const std::string key = Upper(name);
  // The hive's lock is held from here to the return, around the read of the counters and the copy.
  HiveLock lock(HiveLockName(name), true);
  if (!lock.held()) return GetLastError();
  const LayerState state = ReadLayerState();
  const auto it = state.hives.find(key);
  if (it == state.hives.end()) return ERROR_INVALID_PARAMETER;
  const HiveMount mount = it->second;
  // Nothing is copied when every commit was already written back. With generation 5 and written 3,
  // the working file is copied to the source and written becomes 5.
  if (mount.generation == mount.written) return ERROR_SUCCESS;
  const DWORD error = ReplaceFileSynced(mount.working, mount.source);
  if (error != ERROR_SUCCESS) return error;
  UpdateLayerState([&](LayerState& s) {
    const auto m = s.hives.find(key);
    if (m == s.hives.end()) return false;
    // written takes the generation read before the copy, not the current one, so a commit counted
    // after that read stays pending.
    m->second.written = mount.generation;
    return true;
  });
  return ERROR_SUCCESS;
}

DWORD UnloadHive(const std::string& name) {
  // SYSTEM is the machine's own hive and cannot be unloaded.
  if (strcasecmp(name.c_str(), kSystemHiveName) == 0) return ERROR_ACCESS_DENIED;
  const std::string key = Upper(name);
  HiveLock lock(HiveLockName(name), true);
  if (!lock.held()) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  std::string working;
  UpdateLayerState([&](LayerState& state) {
    const auto it = state.hives.find(key);
    if (it == state.hives.end()) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    HiveMount& mount = it->second;
    std::vector<std::string> gone;
    // Records of processes that exited, or whose pid now belongs to another process, are dropped
    // first, so a crashed holder does not block the unload.
    for (const auto& [tag, count] : mount.handles) {
      if (!TagAlive(tag)) gone.push_back(tag);
    }
    for (const auto& tag : gone) mount.handles.erase(tag);
    if (!mount.handles.empty()) {
      error = ERROR_ACCESS_DENIED;
      return true;  // keeps the pruned records
    }
    // Pending commits are written back before the entry is removed. If that copy fails, both the
    // entry and the working copy stay.
    if (mount.generation != mount.written) {
      error = ReplaceFileSynced(mount.working, mount.source);
      if (error != ERROR_SUCCESS) return false;
    }
    working = mount.working;
    state.hives.erase(it);
    return true;
  });
  // The working file is deleted only on success, after its entry has left the state.
  if (error == ERROR_SUCCESS && !working.empty()) unlink(working.c_str());
  return error;
}

DWORD WriteBackHives() {
  DWORD first = ERROR_SUCCESS;
  // Iterates a snapshot of the state. The first failure is returned, but later hives are still
  // written back.
  for (const auto& [key, mount] : ReadLayerState().hives) {
    if (mount.generation == mount.written) continue;
    const DWORD error = WriteBackHive(mount.name);
    if (error != ERROR_SUCCESS && first == ERROR_SUCCESS) first = error;
  }
  return first;
}

}  // namespace platform
