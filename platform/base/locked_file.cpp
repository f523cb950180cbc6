/*
 * Implements cross-process locks with flock, along with whole-file reads and rewrites. A rewrite
 * writes a synced temporary file beside the target, renames it over the target, then syncs the
 * folder. Failures show as a false result or an unheld lock, with errno holding the cause, which
 * each failure path restores after any close.
 */
#include "locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "read_write_all.h"

namespace platform {
namespace {

constexpr mode_t kNewFileMode = 0644;

// Writes all of `text` at the descriptor's position; errno tells a failure
// (ENOSPC for a write that took nothing).
bool WriteText(int fd, const std::string& text) {
  const int failed = WriteAll(fd, text.data(), text.size());
  // A write that stored no bytes is reported as a full disk.
  if (failed == kWroteNothing) errno = ENOSPC;
  return failed == 0;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncFolderOf(const std::string& path) {
  const int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = fsync(dir) == 0;
  const int saved = errno;
  close(dir);
  errno = saved;
  return synced;
}

FileLock::FileLock(const std::string& path, bool exclusive) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
  if (fd_ < 0) return;
  // Retries when a signal interrupts the wait for the lock; any other failure closes the file and
  // leaves the lock unheld, with errno kept.
  while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      const int saved = errno;
      close(fd_);
      fd_ = -1;
      errno = saved;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr size_t kChunk = 64 * 1024;
  std::vector<char> chunk(kChunk);
  // Stops at the first short chunk; a file of exactly 64 KiB takes one more read that returns
  // nothing.
  for (uint64_t got = kChunk; got == kChunk;) {
    const int failed = ReadAll(fd, chunk.data(), chunk.size(), &got);
    if (failed != 0) {
      close(fd);
      errno = failed;
      return false;
    }
    text->append(chunk.data(), static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

bool ReplaceFileContents(const std::string& path, const std::string& text, bool syncFolder) {
  std::string temp = path + ".XXXXXX";
  // The temporary name sits in the same folder, so the rename stays within one file system.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct stat old {};
  // The new file takes the old file's permission bits, or 0644 when there is no old file.
  const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : kNewFileMode;
  const bool written = WriteText(fd, text) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  int saved = errno;
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    // Keeps the write's errno when writing failed, and the rename's errno otherwise.
    if (written) saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return false;
  }
  // The rename itself reaches the disk with the folder.
  if (syncFolder) SyncFolderOf(path);
  return true;
}

}  // namespace platform
