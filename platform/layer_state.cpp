/*
 * Keeps state shared by the layer's processes as one JSON file in the machine's state folder.
 * UpdateLayerState takes an exclusive flock on a separate lock file, reads the state, lets the
 * caller change it and writes it back by rename; ReadLayerState reads under the same lock. The
 * lock has its own file because every write replaces the state file with a new one, so a lock on
 * the state file would not outlast a write. OpenStateLockFile hands out named lock files under
 * locks/ for callers to lock themselves.
 */
#include "layer_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "machine.h"
#include "win_types.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStateFile = "layer.json";
constexpr const char* kLockFile = "layer.lock";

// Empty when there is no machine, it names no state folder, or the folder cannot be created;
// callers treat empty as path-not-found.
std::string StateFolder() {
  auto machine = CurrentMachine();
  if (!machine || machine->stateFolder.empty()) return {};
  std::error_code ec;
  fs::create_directories(machine->stateFolder, ec);
  if (ec) return {};
  return machine->stateFolder;
}

// Holds an exclusive flock for its life.
class FileLock {
 public:
  // Blocks until the lock is granted and retries when a signal interrupts the wait; any other
  // failure leaves fd_ at -1, so held() is false.
  explicit FileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Text that is not a JSON object, or a field of the wrong type, gives an empty state rather than
// an error, so a damaged file starts over.
LayerState Parse(const std::string& text) {
  LayerState state;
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
  } catch (const json::exception&) {
    return LayerState{};
  }
  // Keeps nextVolumeNumber above every number already given out: stored numbers 3 and 7 with a
  // stored next of 5 give 8.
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
  return doc.dump(1);
}

LayerState ReadFrom(const std::string& path) {
  std::ifstream in(path);
  // A missing state file reads as the empty state.
  if (!in) return LayerState{};
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

// Writes the state beside `path`, syncs it and renames it over `path`, so a
// reader or a crash sees either the old state or the new one, never half.
bool WriteTo(const std::string& path, const LayerState& state) {
  const std::string temp = path + ".tmp";
  const std::string text = Serialize(state);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from `done`; a zero or failed
  // write ends it and the size check below fails.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == text.size() && fsync(fd) == 0;
  close(fd);
  if (!written) {
    unlink(temp.c_str());
    return false;
  }
  return rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

bool UpdateLayerState(const std::function<bool(LayerState&)>& change) {
  const std::string folder = StateFolder();
  if (folder.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Held across the read, the change and the write, so two processes' updates run one after the
  // other and neither loses the other's change.
  FileLock lock(folder + "/" + kLockFile);
  if (!lock.held()) {
    SetLastErrorFromErrno();
    return false;
  }
  const std::string path = folder + "/" + kStateFile;
  LayerState state = ReadFrom(path);
  // A change that returns false leaves the file untouched, and no last error is set here.
  if (!change(state)) return false;
  if (!WriteTo(path, state)) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

LayerState ReadLayerState() {
  const std::string folder = StateFolder();
  if (folder.empty()) return LayerState{};
  FileLock lock(folder + "/" + kLockFile);
  return ReadFrom(folder + "/" + kStateFile);
}

// Returns an open descriptor, or -1 with the last error set; the caller closes it and does its own
// locking on it.
int OpenStateLockFile(const std::string& name) {
  const std::string folder = StateFolder();
  if (folder.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  std::error_code ec;
  fs::create_directories(folder + "/locks", ec);
  const int fd = open((folder + "/locks/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

}  // namespace platform
