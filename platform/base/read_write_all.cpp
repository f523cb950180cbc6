/*
 * One loop per direction serves both entry points. The kHere sentinel picks read or write at the
 * descriptor's position; any other `at` picks pread or pwrite at `at` plus the bytes done. The *At
 * functions first refuse ranges beyond INT64_MAX.
 */
#include "read_write_all.h"

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {
namespace {

// Never a real offset, because Reachable caps offsets at INT64_MAX before the cast, so they are
// never negative.
constexpr int64_t kHere = -1;  // `at` of the loops below: the descriptor's position

int WriteLoop(int fd, const void* data, uint64_t length, int64_t at, uint64_t* written) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  int result = 0;
  while (done < length) {
    const ssize_t n = at == kHere ? write(fd, bytes + done, length - done)
                                  : pwrite(fd, bytes + done, length - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes ends the loop with kWroteNothing instead of retrying forever.
      result = n < 0 ? errno : kWroteNothing;
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  if (written != nullptr) *written = done;
  return result;
}

int ReadLoop(int fd, void* data, uint64_t length, int64_t at, uint64_t* got) {
  auto* bytes = static_cast<uint8_t*>(data);
  uint64_t done = 0;
  int result = 0;
  while (done < length) {
    const ssize_t n = at == kHere ? read(fd, bytes + done, length - done)
                                  : pread(fd, bytes + done, length - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = errno;
    // For reads, 0 means the end of the file: the loop stops with result 0 and *got below length.
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  if (got != nullptr) *got = done;
  return result;
}

// An offset past the largest file offset is refused before any call.
bool Reachable(uint64_t offset, uint64_t length) {
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  // The check is written as a subtraction so that offset + length cannot wrap. For example, offset
  // 2^63 or UINT64_MAX - 2 fails the first test, and offset INT64_MAX with length 1 fails the
  // second.
  return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

}  // namespace

int WriteAllAt(int fd, const void* data, uint64_t length, uint64_t offset, uint64_t* written) {
  if (!Reachable(offset, length)) {
    if (written != nullptr) *written = 0;
    return EINVAL;
  }
  return WriteLoop(fd, data, length, static_cast<int64_t>(offset), written);
}

int WriteAll(int fd, const void* data, uint64_t length, uint64_t* written) {
  return WriteLoop(fd, data, length, kHere, written);
}

int ReadAllAt(int fd, void* data, uint64_t length, uint64_t offset, uint64_t* got) {
  if (!Reachable(offset, length)) {
    if (got != nullptr) *got = 0;
    return EINVAL;
  }
  return ReadLoop(fd, data, length, static_cast<int64_t>(offset), got);
}

int ReadAll(int fd, void* data, uint64_t length, uint64_t* got) {
  return ReadLoop(fd, data, length, kHere, got);
}

}  // namespace platform
