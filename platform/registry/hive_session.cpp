#include "hive_session.h"

#include <fcntl.h>
#include <hivex.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>

#include "layer_state.h"
#include "locked_file.h"
#include "subkey_list.h"

namespace platform {
namespace {

constexpr DWORD kErrorBadHive = 1009;  // ERROR_BADDB: the file is no usable hive

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// What tells one file apart from the one renamed over it, or from itself
// rewritten in place: a hive writer raises the sequence number in the base
// block on every write, and timestamps alone are coarser than a quick
// rewrite.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  uint32_t sequence = 0;
  bool operator==(const FileIdentity&) const = default;
};

constexpr off_t kSequenceOffset = 4;  // the base block's first sequence number

bool IdentityOf(const std::string& path, FileIdentity* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  uint8_t sequence[4] = {};
  const bool read = fstat(fd, &info) == 0 && pread(fd, sequence, sizeof(sequence), kSequenceOffset) == 4;
  close(fd);
  if (!read) return false;
  *out = FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec,
                      static_cast<uint32_t>(sequence[0] | (sequence[1] << 8) | (sequence[2] << 16)) |
                          (static_cast<uint32_t>(sequence[3]) << 24)};
  return true;
}

// Rewrites the sub-key lists of `nodes` in the hive file `path`; false when
// the file cannot be read or written or a list is malformed.
bool RewriteListsIn(const std::string& path, const std::vector<size_t>& nodes) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  std::string data;
  bool done = fstat(fd, &info) == 0;
  if (done) {
    data.resize(static_cast<size_t>(info.st_size));
    done = pread(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
  }
  done = done && RewriteSubkeyLists(&data, nodes) && pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
  close(fd);
  return done;
}

}  // namespace

// A hive this process keeps open, by file.
struct KeptHive {
  hive_h* hive = nullptr;
  FileIdentity identity;
  uint64_t generation = 0;
  bool writable = false;  // opened for writing (read into memory, not mapped)
};

namespace {

std::atomic<uint64_t> g_fileReads{0};

std::mutex& KeptHivesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by KeptHivesMutex(). Never destroyed: sessions may run while the
// process exits.
std::map<std::string, KeptHive>& KeptHives() {
  static auto* hives = new std::map<std::string, KeptHive>();
  return *hives;
}

void Drop(const std::string& file) {
  auto& hives = KeptHives();
  const auto it = hives.find(file);
  if (it == hives.end()) return;
  if (it->second.hive != nullptr) hivex_close(it->second.hive);
  hives.erase(it);
}

}  // namespace

uint64_t HiveFileReads() { return g_fileReads; }

HiveLock::HiveLock(const std::string& lockName, bool exclusive) {
  fd_ = OpenStateLockFile(lockName);
  if (fd_ < 0) return;
  while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      return;
    }
  }
  held_ = true;
}

HiveLock::~HiveLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

std::string HiveLockName(const std::string& mountName) {
  std::string name = "hive-";
  for (char c : mountName) name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

DWORD WriteFileSynced(const std::string& path, const std::string& data) {
  const std::string temp = path + ".new";
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool done = out >= 0 && WriteAll(out, data.data(), data.size()) && fsync(out) == 0;
  if (!done) SetLastErrorFromErrno();
  if (out >= 0 && close(out) != 0 && done) {
    done = false;
    SetLastErrorFromErrno();
  }
  // The rename reaches the disk with the folder.
  if (done && (std::rename(temp.c_str(), path.c_str()) != 0 || !SyncFolderOf(path))) {
    done = false;
    SetLastErrorFromErrno();
  }
  if (done) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  unlink(temp.c_str());
  return error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error;
}

HiveSession::HiveSession(const std::string& file, const std::string& lockName, uint64_t generation, bool write)
    : guard_(KeptHivesMutex()), file_(file), lock_(lockName, write) {
  if (!lock_.held()) {
    error_ = GetLastError();
    return;
  }
  FileIdentity identity;
  if (access(file.c_str(), write ? (R_OK | W_OK) : R_OK) != 0 || !IdentityOf(file, &identity)) {
    SetLastErrorFromErrno();
    error_ = GetLastError();
    Drop(file_);
    return;
  }
  auto& hives = KeptHives();
  auto it = hives.find(file_);
  if (it != hives.end() && (!(it->second.identity == identity) || it->second.generation != generation ||
                            (write && !it->second.writable))) {
    Drop(file_);
    it = hives.end();
  }
  if (it == hives.end()) {
    // hivex maps a hive it only reads, and reads a writable one into memory
    // (several times slower on a large hive).
    hive_h* hive = hivex_open(file.c_str(), write ? HIVEX_OPEN_WRITE : 0);
    ++g_fileReads;
    if (hive == nullptr) {
      error_ = kErrorBadHive;
      SetLastError(error_);
      return;
    }
    it = hives.emplace(file_, KeptHive{hive, identity, generation, write}).first;
  }
  kept_ = &it->second;
  hive_ = kept_->hive;
}

HiveSession::~HiveSession() = default;

void HiveSession::SetGeneration(uint64_t generation) {
  if (kept_ != nullptr) kept_->generation = generation;
}

void HiveSession::Discard() {
  if (hive_ == nullptr) return;
  Drop(file_);
  kept_ = nullptr;
  hive_ = nullptr;
}

size_t HiveSession::Root() const { return hive_ == nullptr ? 0 : hivex_root(hive_); }

size_t HiveSession::Find(const std::vector<std::string>& components) const {
  hive_node_h node = Root();
  for (const auto& name : components) {
    if (node == 0) return 0;
    node = FindChildKey(hive_, node, name);
  }
  return node;
}

size_t HiveSession::AddChild(size_t parent, const std::string& name) {
  if (hive_ == nullptr) return 0;
  const size_t child = hivex_node_add_child(hive_, parent, name.c_str());
  if (child != 0 && SubkeyListNeedsRewrite(hive_, parent) &&
      std::find(listsToRewrite_.begin(), listsToRewrite_.end(), parent) == listsToRewrite_.end())
    listsToRewrite_.push_back(parent);
  return child;
}

DWORD HiveSession::Commit() {
  if (hive_ == nullptr) return ERROR_INVALID_HANDLE;
  const DWORD error = CommitFile();
  // The copy in memory matches the file only after a plain commit: a
  // rewritten list exists in the file alone.
  if (error != ERROR_SUCCESS || !listsToRewrite_.empty() || !IdentityOf(file_, &kept_->identity)) Discard();
  listsToRewrite_.clear();
  return error;
}

DWORD HiveSession::ReadImage(bool pending, std::string* image) {
  if (hive_ == nullptr) return ERROR_INVALID_HANDLE;
  if (pending) {
    const DWORD error = Commit();
    if (error != ERROR_SUCCESS) return error;
  }
  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  bool read = fd >= 0 && fstat(fd, &info) == 0;
  if (read) {
    image->resize(static_cast<size_t>(info.st_size));
    read = pread(fd, image->data(), image->size(), 0) == static_cast<ssize_t>(image->size());
  }
  if (!read) SetLastErrorFromErrno();
  if (fd >= 0) close(fd);
  return read ? ERROR_SUCCESS : GetLastError();
}

DWORD HiveSession::CommitImage(const std::string& image) {
  const DWORD error = WriteFileSynced(file_, image);
  Discard();
  return error;
}

DWORD HiveSession::CommitFile() {
  const std::string temp = file_ + ".new";
  if (hivex_commit(hive_, temp.c_str(), 0) != 0) {
    SetLastErrorFromErrno();
    const DWORD error = GetLastError();
    std::remove(temp.c_str());
    return error;
  }
  const bool rewritten = listsToRewrite_.empty() || RewriteListsIn(temp, listsToRewrite_);
  const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!rewritten) {
    std::remove(temp.c_str());
    return kErrorBadHive;
  }
  if (!synced || std::rename(temp.c_str(), file_.c_str()) != 0) {
    SetLastErrorFromErrno();
    const DWORD error = GetLastError();
    std::remove(temp.c_str());
    return error;
  }
  // The working copy is what later write-backs read: its rename reaches the
  // disk with the folder before the commit is reported.
  if (!SyncFolderOf(file_)) {
    SetLastErrorFromErrno();
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

}  // namespace platform
