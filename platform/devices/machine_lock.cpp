/*
 * Holds a machine-wide lock as a non-blocking exclusive flock on the named state lock file. The
 * descriptor stays in fd_ while the lock is held, and Release closes it.
 */
#include "machine_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "layer_state.h"
#include "win_types.h"

namespace platform {

bool MachineLock::TryAcquire(const std::string& name) {
  if (fd_ >= 0) return true;
  const int fd = OpenStateLockFile(name);
  if (fd < 0) return false;
  int rc = 0;
  // Retries only when a signal interrupts the call. EWOULDBLOCK means another holder has the lock.
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK)
      SetLastError(ERROR_SHARING_VIOLATION);
    else
      SetLastErrorFromErrno();
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void MachineLock::Release() {
  if (fd_ < 0) return;
  close(fd_);  // the lock goes with the file
  fd_ = -1;
}

}  // namespace platform
