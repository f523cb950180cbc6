/*
 * Carries out the file and device operations behind a handle, all on the one descriptor `fd` and
 * the mutex-guarded pointer. Reads and writes given an OVERLAPPED work at its offset without
 * taking `mutex_`; the others take the mutex and use and move `position_`. Device offsets are
 * shifted by `base` and bounded by `length`, and a dynamic volume's bytes go through `dynamicIo`.
 * Any write that moves bytes sets `dirty_`, and the destructor flushes a dirty block device.
 * Byte-range locks are recorded in `ranges_` before the fcntl OFD lock is requested, while the
 * volume lock is a separate flock on a state lock file held in `lockFd_`.
 */
#include "file_object.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "disk_write_lock.h"
#include "disk_writer.h"
#include "held_writes.h"
#include "layer_state.h"
#include "locked_file.h"
#include "read_write_all.h"
#include "volume_naming.h"

namespace platform {
namespace {

// Reads only the first line, without its newline, so a sysfs `dev` value compares directly with a
// built "major:minor" string; an empty or unopenable file gives false.
bool ReadSmallFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in || !std::getline(in, *text)) return false;
  return true;
}

// Drops the page cache of every partition node of the block device open at
// `diskFd` (found through sysfs; a node is used only when its device number
// matches the partition's).
void FlushPartitionNodes(int diskFd) {
  struct stat st {};
  if (fstat(diskFd, &st) != 0 || !S_ISBLK(st.st_mode)) return;
  const std::string sys =
      "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::error_code ec;
  // The error_code forms end the loop on an unreadable directory instead of throwing; only entries
  // holding a `partition` file are partitions.
  for (std::filesystem::directory_iterator it(sys, ec), end; !ec && it != end; it.increment(ec)) {
    std::string number;
    if (!std::filesystem::exists(it->path() / "partition", ec) || !ReadSmallFile(it->path() / "dev", &number))
      continue;
    const std::string node = "/dev/" + it->path().filename().string();
    const int part = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (part < 0) continue;
    struct stat ps {};
    // The device-number check skips a /dev node of the same name that is some other device.
    if (fstat(part, &ps) == 0 && S_ISBLK(ps.st_mode) &&
        number == std::to_string(major(ps.st_rdev)) + ":" + std::to_string(minor(ps.st_rdev)))
      ioctl(part, BLKFLSBUF, 0);
    close(part);
  }
}

// Saturates instead of wrapping: start UINT64_MAX-5 with count 10 gives UINT64_MAX, not 4.
uint64_t RangeEnd(uint64_t start, uint64_t count) {
  return count > UINT64_MAX - start ? UINT64_MAX : start + count;
}

// The fcntl form of a range; one that reaches past the largest offset
// runs to the end of every file (length 0).
struct flock RangeLock(uint64_t start, uint64_t count, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(start);
  // Needs start at most INT64_MAX. Example: start INT64_MAX-10, count 20 exceeds the 10 left, so
  // l_len is 0.
  range.l_len = count > static_cast<uint64_t>(INT64_MAX) - start ? 0 : static_cast<off_t>(count);
  return range;
}

}  // namespace

FileObject::~FileObject() {
  // Only a block device that took at least one byte is flushed; closing `lockFd_` drops the volume
  // lock.
  if (dirty_ && blockDevice) FlushDevice();
  if (lockFd_ >= 0) close(lockFd_);
  if (fd >= 0) close(fd);
}

bool FileObject::ServedWhole() const {
  if (dynamicLayout) return true;
  SetLastError(ERROR_UNRECOGNIZED_VOLUME);
  return false;
}

bool FileObject::Size(uint64_t* size) const {
  if (IsDevice()) {
    *size = length;
    return true;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

BOOL FileObject::Read(void* buffer, DWORD toRead, DWORD* done, const OVERLAPPED* ov) {
  // The mutex is taken only when `position_` is used, so reads at an explicit offset run without
  // it.
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  uint64_t offset = ov ? Offset(*ov) : 0;
  if (!ov) {
    lock.lock();
    offset = position_;
  }
  uint64_t n = toRead;
  // Clipped to the window: length 1000, offset 900, toRead 200 gives n 100; offset 1000 gives 0
  // bytes and TRUE.
  if (IsDevice()) n = offset >= length ? 0 : std::min<uint64_t>(n, length - offset);
  uint64_t got = 0;
  if (kind == Kind::DynamicVolume && !ServedWhole()) {
    if (done) *done = 0;
    return FALSE;
  }
  // dynamicIo serves all n bytes in one call, so the fd read below is skipped; without it, got
  // stays 0 and the fd read covers everything.
  if (dynamicIo) {
    if (n > 0 && !dynamicIo->Read(offset, buffer, n)) {
      if (done) *done = 0;
      return FALSE;
    }
    got = n;
  }
  if (got < n) {
    uint64_t more = 0;
    // `base` turns the window offset into an offset in the underlying file or device; `more`
    // counts bytes read even when the call fails.
    const int failed = ReadAllAt(fd, static_cast<uint8_t*>(buffer) + got, n - got, base + offset + got, &more);
    got += more;
    if (failed != 0) {
      SetLastError(failed == EBADF    ? ERROR_ACCESS_DENIED
                   : failed == EINVAL ? ERROR_INVALID_PARAMETER  // misaligned on an unbuffered handle
                                      : ERROR_READ_FAULT);
      if (done) *done = static_cast<DWORD>(got);
      return FALSE;
    }
  }
  // The pointer moves by the bytes actually read, which may be fewer than asked at a window's end.
  if (!ov) position_ = offset + got;
  if (done) *done = static_cast<DWORD>(got);
  return TRUE;
}

BOOL FileObject::Write(const void* buffer, DWORD toWrite, DWORD* done, const OVERLAPPED* ov) {
  // Zeroed first so every early failure reports no bytes.
  if (done) *done = 0;
  if (!writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  uint64_t offset = ov ? Offset(*ov) : 0;
  if (!ov) {
    lock.lock();
    offset = position_;
  }
  // Unlike Read, a write must fit whole: length 1000, offset 900, toWrite 200 fails with nothing
  // written. Testing offset first keeps `length - offset` from wrapping.
  if (IsDevice() && (offset > length || toWrite > length - offset)) {
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return FALSE;
  }
  uint64_t put = 0;
  bool ok = true;
  if (kind == Kind::DynamicVolume) {
    // Every member disk's lock for the whole write, so a snapshot sees all
    // of it or none.
    ok = ServedWhole() && dynamicIo;
    if (ok) {
      const DynamicWriteLocks held(dynamicLayout->disks);
      ok = dynamicIo->Write(held, offset, buffer, toWrite);
    }
    if (ok) put = toWrite;
  } else if (IsDevice()) {
    // Held for the whole write, so a snapshot sees all of it or none.
    const DiskWriteLock writeLock(layout.diskNumber, DiskWriteLock::Mode::Shared);
    // `put` gets the bytes written even when the write fails part way.
    ok = WriteDisk(writeLock, layout.diskNumber, fd, base + offset, buffer, toWrite, &put);
  } else {
    ok = WriteFileBytes(buffer, toWrite, offset, &put);
    // An append write lands at the end whatever offset was asked, so the pointer is set from the
    // new size: size 500 after putting 100 gives offset 400 and pointer 500.
    if (append) offset = CurrentSize() - put;
  }
  // Set on a partial failure too, so the destructor still flushes.
  if (put > 0) dirty_ = true;
  if (!ok) {
    // On failure the pointer stays put even when some bytes went out.
    if (done) *done = static_cast<DWORD>(put);
    return FALSE;
  }
  if (!ov) position_ = offset + put;
  if (done) *done = static_cast<DWORD>(put);
  return TRUE;
}

bool FileObject::Seek(int64_t distance, DWORD method, uint64_t* newPosition, uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t origin = 0;
  if (method == FILE_CURRENT) {
    origin = static_cast<int64_t>(position_);
  } else if (method == FILE_END) {
    uint64_t size = 0;
    if (!Size(&size)) return false;
    origin = static_cast<int64_t>(size);
  } else if (method != FILE_BEGIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int64_t target = 0;
  // A sum that overflows int64 or lands below 0 fails the same way; the pointer is untouched.
  if (__builtin_add_overflow(origin, distance, &target) || target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  if (static_cast<uint64_t>(target) > limit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  position_ = static_cast<uint64_t>(target);
  if (newPosition) *newPosition = position_;
  return true;
}

bool FileObject::Flush() {
  // EINVAL from fdatasync counts as success, since it means the descriptor cannot be synced.
  const bool synced = dynamicIo ? dynamicIo->Sync()
                      : IsDevice() ? SyncHeldWrites(layout.diskNumber, fd)
                                   : fdatasync(fd) == 0 || errno == EINVAL;
  if (!synced) {
    SetLastErrorFromErrno();
    return false;
  }
  if (blockDevice) FlushDevice();
  // No lock: a flush never waits for a write another thread has under way.
  if (!createdFile.empty() && !folderSynced_.load()) {
    if (!SyncFolderOf(createdFile)) {
      SetLastErrorFromErrno();
      return false;  // the next flush tries again
    }
    folderSynced_.store(true);
  }
  return true;
}

bool FileObject::LockRange(uint64_t start, uint64_t count, bool exclusive, bool wait) {
  if (IsDevice()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  // A start above INT64_MAX cannot be an off_t offset.
  if (count == 0 || start > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& held : ranges_) {
      // Half-open overlap test: held (100,50) covers [100,150), so (149,10) conflicts and (150,10)
      // does not. Any overlap with this handle's own ranges fails, even shared with shared.
      if (start < RangeEnd(held.first, held.second) && held.first < RangeEnd(start, count)) {
        SetLastError(ERROR_LOCK_VIOLATION);
        return false;
      }
    }
    ranges_.emplace_back(start, count);
  }
  struct flock range = RangeLock(start, count, exclusive ? F_WRLCK : F_RDLCK);
  int rc = 0;
  // Retried when a signal interrupts the wait; `mutex_` is not held here.
  while ((rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return true;
  const int err = errno;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry added above is still there, because an identical pair would have overlapped and
    // been refused.
    ranges_.erase(std::find(ranges_.begin(), ranges_.end(), std::make_pair(start, count)));
  }
  SetLastError(err == EAGAIN || err == EACCES ? ERROR_LOCK_VIOLATION
               : err == EBADF                 ? ERROR_ACCESS_DENIED
                                              : ErrorFromErrno(err));
  return false;
}

bool FileObject::UnlockRange(uint64_t start, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Needs an exact match: after locking (100,50), unlocking (100,20) gives ERROR_NOT_LOCKED.
  const auto held = std::find(ranges_.begin(), ranges_.end(), std::make_pair(start, count));
  if (IsDevice() || held == ranges_.end()) {
    SetLastError(ERROR_NOT_LOCKED);
    return false;
  }
  struct flock range = RangeLock(start, count, F_UNLCK);
  // If fcntl fails, the range stays recorded as held.
  if (fcntl(fd, F_OFD_SETLK, &range) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  ranges_.erase(held);
  return true;
}

bool FileObject::Lock() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call while held succeeds without taking the lock again.
  if (lockFd_ >= 0) return true;
  const std::string name = volume           ? "volume-" + volume->guid + ".lock"
                           : dynamicVolume ? "volume-" + dynamicVolume->guid + ".lock"
                                           : "disk-" + std::to_string(layout.diskNumber) + ".lock";
  const int fd = OpenStateLockFile(name);
  if (fd < 0) return false;
  // Non-blocking, so a lock held elsewhere fails at once instead of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  lockFd_ = fd;
  return true;
}

bool FileObject::Unlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lockFd_ < 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return false;
  }
  close(lockFd_);
  lockFd_ = -1;
  return true;
}

uint64_t FileObject::CurrentSize() const {
  uint64_t size = 0;
  // A failed Size reads as 0.
  return Size(&size) ? size : 0;
}

bool FileObject::WriteFileBytes(const void* buffer, uint64_t length, uint64_t offset, uint64_t* put) {
  // For append handles the offset is ignored, since O_APPEND places each write at the end.
  const int failed = append ? WriteAll(fd, buffer, length, put) : WriteAllAt(fd, buffer, length, offset, put);
  if (failed == 0) return true;
  SetLastError(failed == kWroteNothing ? ERROR_WRITE_FAULT : platform::ErrorFromErrno(failed));
  return false;
}

void FileObject::FlushDevice() {
  // Synced before the caches are dropped, so nothing unwritten sits in them; results are not
  // checked.
  fsync(fd);
  ioctl(fd, BLKFLSBUF, 0);
  FlushPartitionNodes(fd);
}

}  // namespace platform
