/*
 * Implements OpenStream: a drive-letter path becomes a stdio stream built with fopencookie over a
 * StreamCookie that holds the whole file in memory. The four cookie callbacks read, write and seek
 * within that string; CookieClose writes the string back with WriteDriveFile only if a write
 * changed it, then frees the cookie. Failures are passed from the layer's last error to errno
 * through ErrnoFromLastError. Other paths go to the C library's fopen after NativePath converts
 * them.
 */
#include "drive_stream.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "drive_files.h"
#include "file_system.h"
#include "win_path.h"

namespace platform {
namespace {

// A stream never grows past what a drive file may hold.
constexpr size_t kMaxStreamBytes = kMaxDriveFileBytes;

// Per-stream state owned by the stream: the path used for the write-back, the file's bytes, the
// current offset, whether every write goes to the end, and whether any write happened.
struct StreamCookie {
  std::string path;
  std::string data;
  size_t position = 0;
  bool append = false;
  bool changed = false;
};

// Maps the layer's last error to the errno that stdio callers expect; any code not listed becomes
// EIO.
int ErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    default: return EIO;
  }
}

// Copies at most size bytes from the current offset; at or past the end it returns 0, which stdio
// reads as end of file.
ssize_t CookieRead(void* c, char* buffer, size_t size) {
  auto* cookie = static_cast<StreamCookie*>(c);
  if (cookie->position >= cookie->data.size()) return 0;
  const size_t n = std::min(size, cookie->data.size() - cookie->position);
  std::memcpy(buffer, cookie->data.data() + cookie->position, n);
  cookie->position += n;
  return static_cast<ssize_t>(n);
}

ssize_t CookieWrite(void* c, const char* buffer, size_t size) {
  auto* cookie = static_cast<StreamCookie*>(c);
  // In append mode every write first moves to the end, even after a seek.
  if (cookie->append) cookie->position = cookie->data.size();
  // The check is written so the subtraction cannot wrap: with position 10 below the limit, any
  // size above 10 fails with EFBIG.
  if (cookie->position > kMaxStreamBytes || size > kMaxStreamBytes - cookie->position) {
    errno = EFBIG;
    return -1;
  }
  // A write past the end, after a seek beyond it, grows the string, and resize fills the gap with
  // zero bytes.
  if (cookie->position + size > cookie->data.size()) cookie->data.resize(cookie->position + size);
  std::memcpy(cookie->data.data() + cookie->position, buffer, size);
  cookie->position += size;
  cookie->changed = true;
  return static_cast<ssize_t>(size);
}

// Works out the new offset from SEEK_SET, SEEK_CUR or SEEK_END and allows any result from 0 to
// kMaxStreamBytes, past the end included; for example, position 100 with SEEK_CUR and -150 gives
// -50 and fails with EINVAL.
int CookieSeek(void* c, off64_t* offset, int whence) {
  auto* cookie = static_cast<StreamCookie*>(c);
  int64_t origin = 0;
  if (whence == SEEK_CUR) origin = static_cast<int64_t>(cookie->position);
  else if (whence == SEEK_END) origin = static_cast<int64_t>(cookie->data.size());
  else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  int64_t target = 0;
  // __builtin_add_overflow catches a sum that does not fit in int64_t before the range check.
  if (__builtin_add_overflow(origin, static_cast<int64_t>(*offset), &target) || target < 0 ||
      static_cast<uint64_t>(target) > kMaxStreamBytes) {
    errno = EINVAL;
    return -1;
  }
  cookie->position = static_cast<size_t>(target);
  *offset = target;
  return 0;
}

int CookieClose(void* c) {
  auto* cookie = static_cast<StreamCookie*>(c);
  int result = 0;
  // The write-back replaces the whole file in one call; a stream that was only read writes nothing
  // back.
  if (cookie->changed && !WriteDriveFile(cookie->path, cookie->data, true)) {
    errno = ErrnoFromLastError();
    result = -1;
  }
  // The cookie is freed even when the write-back fails, since stdio closes the stream either way.
  delete cookie;
  return result;
}

}  // namespace

FILE* OpenStream(const char* path, const char* mode) {
  // The first mode letter must be r, w or a; an empty or null argument fails with EINVAL.
  if (!path || !mode || !*mode || !std::strchr("rwa", mode[0])) {
    errno = EINVAL;
    return nullptr;
  }
  // Anything that is neither a drive-letter path nor a path with a colon as its second character
  // is opened by fopen at its native path.
  if (!IsDriveLetterPath(path) && !(std::strlen(path) >= 2 && path[1] == ':')) return std::fopen(NativePath(path).c_str(), mode);
  const bool plus = std::strchr(mode, '+') != nullptr;
  const bool exclusive = std::strchr(mode, 'x') != nullptr;
  auto cookie = std::make_unique<StreamCookie>();
  cookie->path = path;
  bool ok = true;
  switch (mode[0]) {
    case 'r':
      ok = ReadDriveFile(path, &cookie->data);
      break;
    case 'w':
      // Creates or empties the file at open; with "x" the call refuses an existing file, so "wx"
      // fails with EEXIST.
      ok = WriteDriveFile(path, "", !exclusive);
      break;
    case 'a':
      cookie->append = true;
      // Append loads the existing file; only when it is missing is an empty one created, so any
      // other read error fails the open.
      ok = ReadDriveFile(path, &cookie->data) ||
           ((GetLastError() == ERROR_FILE_NOT_FOUND) && WriteDriveFile(path, "", false));
      break;
  }
  if (!ok) {
    errno = ErrnoFromLastError();
    return nullptr;
  }
  // Opening for writing must not find the file read-only at close only.
  if ((mode[0] == 'r' && plus) || mode[0] == 'a') {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      SetLastError(ERROR_ACCESS_DENIED);
      errno = EACCES;
      return nullptr;
    }
  }
  // Only the first mode letter and "+" are passed on; "b", "t" and "x" have no meaning for the
  // in-memory stream.
  const std::string cookieMode = std::string(1, mode[0]) + (plus ? "+" : "");
  FILE* stream = fopencookie(cookie.get(), cookieMode.c_str(), {CookieRead, CookieWrite, CookieSeek, CookieClose});
  // On failure the unique_ptr still owns the cookie and frees it.
  if (!stream) return nullptr;
  cookie.release();  // owned by the stream; freed by CookieClose
  return stream;
}

}  // namespace platform
