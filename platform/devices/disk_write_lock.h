// The cross-process write lock of one disk, kept in the machine's state
// folder ("locks/disk-write-N.lock"). Every writer of the layer holds it
// shared while it writes (disk_writer.h): a disk or volume handle for the
// length of one write, a file operation on a drive letter from its mount to
// its unmount, a partition-table write for its length. A snapshot holds it
// exclusively while it copies, so that each of them falls wholly before or
// wholly after the copy.
#pragma once

namespace platform {

class DiskWriteLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Blocks until the lock is held. held() is false (last error set) when the
  // state folder cannot be used.
  DiskWriteLock(unsigned diskNumber, Mode mode);
  ~DiskWriteLock();
  bool held() const { return fd_ >= 0; }

  DiskWriteLock(const DiskWriteLock&) = delete;
  DiskWriteLock& operator=(const DiskWriteLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace platform
