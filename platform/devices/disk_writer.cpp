/*
 * Every disk write takes the same path. RecordDiskRange checks the caller's lock and journals the
 * range, then the held-writes test mode saves what will be replaced, and only then are bytes
 * written or zeroed. A failure before the write itself leaves the disk untouched and reports
 * ERROR_IO_DEVICE.
 */
#include "disk_writer.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "held_writes.h"
#include "read_write_all.h"
#include "win_types.h"
#include "write_journal.h"

namespace platform {
namespace {

// A range longer than 1 GiB is split so each record's length fits the journal's 32-bit field.
constexpr uint64_t kMaxRecordBytes = 1u << 30;  // a journal record's length is 32 bits

}  // namespace

bool RecordDiskRange(const DiskWriteLock& held, unsigned disk, uint64_t offset, uint64_t length) {
  if (!held.held()) {
    SetLastError(ERROR_IO_DEVICE);
    errno = EIO;
    return false;
  }
  // For example, a 2.5 GiB range becomes records of 1 GiB, 1 GiB and 0.5 GiB at consecutive
  // offsets. A zero length records nothing and succeeds.
  for (uint64_t done = 0; done < length;) {
    const uint64_t part = std::min(length - done, kMaxRecordBytes);
    if (!JournalDiskWrite(disk, offset + done, static_cast<uint32_t>(part))) {
      SetLastError(ERROR_IO_DEVICE);
      errno = EIO;
      return false;
    }
    done += part;
  }
  return true;
}

bool WriteDisk(const DiskWriteLock& held, unsigned disk, int fd, uint64_t offset, const void* data, uint64_t length,
               uint64_t* written) {
  *written = 0;
  if (!RecordDiskRange(held, disk, offset, length)) return false;
  const HeldWrite unflushed(disk, fd, offset, length);  // the test mode that holds unflushed writes
  if (!unflushed.ok()) return false;
  const int failed = WriteAllAt(fd, data, length, offset, written);
  if (failed == 0) return true;
  // kWroteNothing is not an errno value, so it maps to EIO and ERROR_WRITE_FAULT. Any other
  // nonzero result is the errno of the failed write.
  errno = failed == kWroteNothing ? EIO : failed;
  SetLastError(failed == kWroteNothing ? ERROR_WRITE_FAULT : ErrorFromErrno(failed));
  return false;
}

bool ZeroDisk(const DiskWriteLock& held, unsigned disk, int fd, bool blockDevice, uint64_t offset, uint64_t length) {
  if (!RecordDiskRange(held, disk, offset, length)) return false;
  const HeldWrite unflushed(disk, fd, offset, length);
  if (!unflushed.ok()) return false;
  bool done = false;
  if (blockDevice) {
    uint64_t range[2] = {offset, length};
    done = ioctl(fd, BLKZEROOUT, range) == 0;
  } else {
    done = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) == 0;
  }
  if (!done) {
    // errno is saved and restored around SetLastErrorFromErrno, so the caller still sees the errno
    // of the failed ioctl or fallocate.
    const int err = errno;
    SetLastErrorFromErrno();
    errno = err;
  }
  return done;
}

}  // namespace platform
