/*
 * Keeps the machine-wide layer state as one JSON file in the current machine's state folder, with
 * a lock file beside it. UpdateLayerState takes the lock, reads and parses the file, runs the
 * caller's change and rewrites the file through ReplaceFileContents. ReadLayerState reads under
 * the same lock and keeps the last parsed state with its file held open, reusing it while the path
 * still names that file. An unreadable or malformed file reads as an empty state.
 */
#include "layer_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "locked_file.h"
#include "machine.h"
#include "read_write_all.h"
#include "win_types.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStateFile = "layer.json";
constexpr const char* kLockFile = "layer.lock";

// Empty when there is no current machine, the machine names no state folder, or the folder cannot
// be created; callers treat empty as an unusable folder.
std::string StateFolder() {
  auto machine = CurrentMachine();
  if (!machine || machine->stateFolder.empty()) return {};
  std::error_code ec;
  fs::create_directories(machine->stateFolder, ec);
  if (ec) return {};
  return machine->stateFolder;
}

LayerState Parse(const std::string& text) {
  LayerState state;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so the state stays empty.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return state;
  try {
    if (doc.contains("volumeNumbers"))
      state.volumeNumbers = doc["volumeNumbers"].get<std::map<std::string, unsigned>>();
    if (doc.contains("nextVolumeNumber")) state.nextVolumeNumber = doc["nextVolumeNumber"].get<unsigned>();
    if (doc.contains("dosDevices"))
      state.dosDevices = doc["dosDevices"].get<std::map<std::string, std::vector<std::string>>>();
    if (doc.contains("mountPoints"))
      state.mountPoints = doc["mountPoints"].get<std::map<std::string, std::string>>();
    if (doc.contains("hives")) {
      for (const auto& [key, h] : doc["hives"].items()) {
        HiveMount mount;
        mount.name = h.at("name").get<std::string>();
        mount.volume = h.at("volume").get<std::string>();
        mount.source = h.at("source").get<std::string>();
        mount.working = h.at("working").get<std::string>();
        mount.generation = h.at("generation").get<uint64_t>();
        mount.written = h.at("written").get<uint64_t>();
        state.hives[key] = mount;
      }
    }
    if (doc.contains("returningDisks")) {
      for (const auto& [key, d] : doc["returningDisks"].items()) {
        ReturningDisk disk;
        disk.rescans = d.at("rescans").get<unsigned>();
        disk.returned = d.at("returned").get<std::vector<std::string>>();
        // Disk keys are decimal text; std::stoul throws on a key that is not a number, and the
        // catch below then empties the whole state.
        state.returningDisks[static_cast<unsigned>(std::stoul(key))] = disk;
      }
    }
  } catch (const std::exception&) {  // json errors and a disk key that is no number
    // A single bad field discards everything parsed so far rather than returning part of the
    // state.
    return LayerState{};
  }
  // Keeps numbers from being reused even when the stored counter lags: with numbers 3 and 7 and
  // nextVolumeNumber 5, it becomes 8.
  for (const auto& [guid, number] : state.volumeNumbers)
    if (number >= state.nextVolumeNumber) state.nextVolumeNumber = number + 1;
  return state;
}

std::string Serialize(const LayerState& state) {
  json doc;
  doc["volumeNumbers"] = state.volumeNumbers;
  doc["nextVolumeNumber"] = state.nextVolumeNumber;
  doc["dosDevices"] = state.dosDevices;
  doc["mountPoints"] = state.mountPoints;
  doc["hives"] = json::object();
  for (const auto& [key, mount] : state.hives) {
    doc["hives"][key] = {{"name", mount.name},           {"volume", mount.volume},  {"source", mount.source},
                         {"working", mount.working},     {"generation", mount.generation},
                         {"written", mount.written}};
  }
  doc["returningDisks"] = json::object();
  for (const auto& [number, disk] : state.returningDisks)
    doc["returningDisks"][std::to_string(number)] = {{"rescans", disk.rescans}, {"returned", disk.returned}};
  return doc.dump(1);
}

LayerState ReadFrom(const std::string& path) {
  std::string text;
  // A missing or unreadable file gives an empty state, as on first use.
  if (!ReadWholeFile(path, &text)) return LayerState{};
  return Parse(text);
}

}  // namespace

bool UpdateLayerState(const std::function<bool(LayerState&)>& change) {
  const std::string folder = StateFolder();
  if (folder.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Held exclusively across the read, the change and the rewrite, so concurrent updates from other
  // processes do not lose each other's changes.
  FileLock lock(folder + "/" + kLockFile);
  if (!lock.held()) {
    SetLastErrorFromErrno();
    return false;
  }
  const std::string path = folder + "/" + kStateFile;
  LayerState state = ReadFrom(path);
  // When the change declines, nothing is written and the last error is whatever the change left.
  if (!change(state)) return false;
  if (!ReplaceFileContents(path, Serialize(state))) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

LayerState ReadLayerState() {
  const std::string folder = StateFolder();
  if (folder.empty()) return LayerState{};
  const std::string path = folder + "/" + kStateFile;
  // The last state this process read, with its file held open. The file is
  // only ever replaced (renamed over), never written in place, and a held
  // file's inode is not reused: while the path names the held file, its
  // state is the one parsed. Never destroyed: readers may run at exit.
  struct Cache {
    std::mutex mutex;  // guards the fields below
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    LayerState state;
  };
  static auto* cache = new Cache();
  std::lock_guard<std::mutex> guard(cache->mutex);
  // A cache hit needs an open held file, the same path, and the path still naming the held file's
  // device and inode; a rename over the file gives a new inode.
  struct stat named {};
  if (cache->fd >= 0 && cache->path == path && stat(path.c_str(), &named) == 0 && named.st_dev == cache->device &&
      named.st_ino == cache->inode)
    return cache->state;
  // Taken the same way UpdateLayerState takes it, so this read does not run alongside an update.
  FileLock lock(folder + "/" + kLockFile);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file gives an empty state and leaves the cache as it was.
  if (fd < 0) return LayerState{};
  struct stat held {};
  std::string text;
  char buffer[65536];
  bool read = fstat(fd, &held) == 0;
  // Reads in 64 KiB chunks until a chunk comes back short; a failed fstat or read closes the
  // descriptor and gives an empty state.
  for (uint64_t got = sizeof(buffer); read && got == sizeof(buffer);) {
    read = ReadAll(fd, buffer, sizeof(buffer), &got) == 0;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (!read) {
    close(fd);
    return LayerState{};
  }
  // The new descriptor replaces the old one and stays open, so its inode cannot be reused while
  // the cache refers to it.
  if (cache->fd >= 0) close(cache->fd);
  cache->path = path;
  cache->fd = fd;
  cache->device = held.st_dev;
  cache->inode = held.st_ino;
  cache->state = Parse(text);
  return cache->state;
}

int OpenStateLockFile(const std::string& name) {
  const std::string folder = StateFolder();
  if (folder.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  std::error_code ec;
  // A failure here is not checked; the open below reports it.
  fs::create_directories(folder + "/locks", ec);
  const int fd = open((folder + "/locks/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

}  // namespace platform
