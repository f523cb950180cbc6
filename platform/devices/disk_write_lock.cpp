/*
 * Takes one disk's write lock by calling flock on its lock file in the state folder, shared or
 * exclusive. The lock lasts while the descriptor stays open.
 */
#include "disk_write_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "layer_state.h"
#include "win_types.h"

namespace platform {

DiskWriteLock::DiskWriteLock(unsigned diskNumber, Mode mode) {
  const int fd = OpenStateLockFile("disk-write-" + std::to_string(diskNumber) + ".lock");
  if (fd < 0) return;
  const int operation = mode == Mode::Shared ? LOCK_SH : LOCK_EX;
  // The wait is retried when a signal interrupts it. Any other failure closes the file and leaves
  // fd_ at -1, so held() is false.
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      close(fd);
      return;
    }
  }
  fd_ = fd;
}

DiskWriteLock::~DiskWriteLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

}  // namespace platform
