#include "hive_session.h"

#include <fcntl.h>
#include <hivex.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "layer_state.h"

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

}  // namespace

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
  if (done && std::rename(temp.c_str(), path.c_str()) != 0) {
    done = false;
    SetLastErrorFromErrno();
  }
  if (done) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  unlink(temp.c_str());
  return error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error;
}

HiveSession::HiveSession(const std::string& file, const std::string& lockName, bool write)
    : file_(file), lock_(lockName, write) {
  if (!lock_.held()) {
    error_ = GetLastError();
    return;
  }
  if (access(file.c_str(), write ? (R_OK | W_OK) : R_OK) != 0) {
    SetLastErrorFromErrno();
    error_ = GetLastError();
    return;
  }
  hive_ = hivex_open(file.c_str(), write ? HIVEX_OPEN_WRITE : 0);
  if (hive_ == nullptr) {
    error_ = kErrorBadHive;
    SetLastError(error_);
  }
}

HiveSession::~HiveSession() {
  if (hive_ != nullptr) hivex_close(hive_);
}

size_t HiveSession::Root() const { return hive_ == nullptr ? 0 : hivex_root(hive_); }

size_t HiveSession::Find(const std::vector<std::string>& components) const {
  hive_node_h node = Root();
  for (const auto& name : components) {
    if (node == 0) return 0;
    node = hivex_node_get_child(hive_, node, name.c_str());
  }
  return node;
}

DWORD HiveSession::Commit() {
  if (hive_ == nullptr) return ERROR_INVALID_HANDLE;
  const std::string temp = file_ + ".new";
  if (hivex_commit(hive_, temp.c_str(), 0) != 0) {
    SetLastErrorFromErrno();
    const DWORD error = GetLastError();
    std::remove(temp.c_str());
    return error;
  }
  const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced || std::rename(temp.c_str(), file_.c_str()) != 0) {
    SetLastErrorFromErrno();
    const DWORD error = GetLastError();
    std::remove(temp.c_str());
    return error;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform
