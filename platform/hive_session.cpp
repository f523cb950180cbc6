/*
 * Opens a hive file for one session in a fixed order: the state lock file is opened and flock-ed
 * shared or exclusive, the file's access is checked, then hivex opens it. This way the hive is
 * only read or changed under the lock. Each failing step stores its Windows error in error_ and
 * stops, leaving hive_ null so ok() is false.
 */
#include "hive_session.h"

#include <fcntl.h>
#include <hivex.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "layer_state.h"

namespace platform {
namespace {

constexpr DWORD kErrorBadHive = 1009;  // ERROR_BADDB: the file is no usable hive

bool LockFile(int fd, int operation) {
  // flock is retried when a signal interrupts the wait; any other failure is reported.
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

HiveSession::HiveSession(const std::string& file, const std::string& lockName, bool write) : file_(file) {
  lockFd_ = OpenStateLockFile(lockName);
  if (lockFd_ < 0) {
    error_ = GetLastError();
    return;
  }
  if (!LockFile(lockFd_, write ? LOCK_EX : LOCK_SH)) {
    SetLastErrorFromErrno();
    error_ = GetLastError();
    return;
  }
  // Checking access first yields the errno-based error, such as 2 for a missing file, instead of
  // the generic 1009 from a failed hivex_open.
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
  // The hive is closed before the lock file, so the lock is released only after hivex is done with
  // the file.
  if (hive_ != nullptr) hivex_close(hive_);
  if (lockFd_ >= 0) close(lockFd_);  // closing releases the lock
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
  // The new contents are synced to disk before they replace the old file.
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
