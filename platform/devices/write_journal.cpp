/*
 * Keeps disk-write records in a journal file, with a separate cursor file holding the byte offset
 * up to which records have been taken. Writers append 16-byte little-endian records. JournalTake
 * reads whole records from the cursor onward, stores the advanced cursor, and empties the journal
 * once everything has been taken. Each public call that touches these files holds a JournalLock
 * (an exclusive flock) for its whole duration, so appends, clears, flag changes and takes from
 * different processes never interleave. Recording is on exactly while the flag file exists.
 */
#include "write_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "disk_device.h"
#include "layer_state.h"
#include "little_endian.h"
#include "machine.h"
#include "read_write_all.h"
#include "rurazoduv.h"
#include "service_control.h"
#include "win_types.h"

namespace platform {
namespace {

using byteorder::GetLe32;
using byteorder::GetLe64;
using byteorder::PutLe32;
using byteorder::PutLe64;

constexpr const char* kDriverName = kRuRazoDuvName;
constexpr const char* kRecordingFlag = kRuRazoDuvRecordingFlag;
constexpr const char* kJournalFile = kRuRazoDuvJournalFile;
constexpr const char* kCursorFile = kRuRazoDuvCursorFile;
constexpr const char* kJournalLock = kRuRazoDuvJournalLock;
// JournalTake splits the file on this size and layout, so Append and the decoding loop must change
// together with it.
constexpr size_t kRecordBytes = 16;  // disk 4, length 4, offset 8, little endian

// Holds the journal's cross-process lock and the folder's path.
class JournalLock {
 public:
  // fd_ stays -1 when the folder is unknown, the lock file cannot be opened, or flock fails with
  // anything but EINTR. Retrying on EINTR keeps a signal from turning into a refused write.
  JournalLock() {
    folder_ = DriverStateFolder(kDriverName);
    if (folder_.empty()) return;
    fd_ = OpenStateLockFile(kJournalLock);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  // Closing the descriptor also releases the flock.
  ~JournalLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  std::string File(const char* name) const { return folder_ + "/" + name; }

  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

 private:
  std::string folder_;
  int fd_ = -1;
};

bool Append(const JournalLock& lock, const JournalRecord& record) {
  uint8_t bytes[kRecordBytes];
  PutLe32(bytes, record.disk);
  PutLe32(bytes + 4, record.length);
  PutLe64(bytes + 8, record.offset);
  // O_APPEND puts each record at the current end. O_CREAT lets the first recorded write start the
  // journal.
  const int fd = open(lock.File(kJournalFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, bytes, sizeof bytes) == 0;
  close(fd);
  return ok;
}

bool Recording(const std::string& flag) { return access(flag.c_str(), F_OK) == 0; }

// A missing or short cursor file reads as 0, the front of the journal.
uint64_t ReadCursor(const JournalLock& lock) {
  uint8_t bytes[8];
  const int fd = open(lock.File(kCursorFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool ok = pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
  close(fd);
  return ok ? GetLe64(bytes) : 0;
}

bool WriteCursor(const JournalLock& lock, uint64_t cursor) {
  uint8_t bytes[8];
  PutLe64(bytes, cursor);
  // There is no O_TRUNC, so the 8 bytes overwrite the start of the file in place.
  const int fd = open(lock.File(kCursorFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = WriteAllAt(fd, bytes, sizeof bytes, 0) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool JournalDiskWrite(uint32_t disk, uint64_t offset, uint32_t length) {
  // Most writes happen while nothing records: look before taking the lock.
  const std::string folder = DriverStatePath(kDriverName);
  if (folder.empty() || !Recording(folder + "/" + kRecordingFlag)) return true;
  JournalLock lock;
  if (!lock.held()) return false;
  // Checked again under the lock, since recording may have been switched off after the unlocked
  // look; the write then goes ahead unrecorded.
  if (!Recording(lock.File(kRecordingFlag))) return true;
  return Append(lock, JournalRecord{disk, length, offset});
}

bool JournalSetRecording(bool on) {
  JournalLock lock;
  if (!lock.held()) return false;
  const std::string flag = lock.File(kRecordingFlag);
  // Switching off also succeeds when the flag is already gone.
  if (!on) return unlink(flag.c_str()) == 0 || errno == ENOENT;
  const int fd = open(flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool JournalClear() {
  JournalLock lock;
  if (!lock.held()) return false;
  const bool journal = unlink(lock.File(kJournalFile).c_str()) == 0 || errno == ENOENT;
  // The cursor is reset even when the unlink failed, but both must succeed for true.
  return WriteCursor(lock, 0) && journal;
}

bool JournalAppendMarker() {
  JournalLock lock;
  return lock.held() && Append(lock, JournalRecord{kJournalMarkerDisk, 0, 0});
}

bool JournalTake(size_t max, std::vector<JournalRecord>* records) {
  records->clear();
  JournalLock lock;
  if (!lock.held()) return false;
  const int fd = open(lock.File(kJournalFile).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // nothing written yet
  struct stat st {};
  const uint64_t cursor = ReadCursor(lock);
  // A cursor past the end of the file means the two files disagree, and nothing is taken.
  if (fstat(fd, &st) != 0 || cursor > static_cast<uint64_t>(st.st_size)) {
    close(fd);
    return false;
  }
  // Bytes short of a whole record wait for a later take. For example, a size of 50 with a cursor
  // of 16 gives (50-16)/16 = 2 records, leaving 2 bytes.
  const uint64_t whole = (static_cast<uint64_t>(st.st_size) - cursor) / kRecordBytes;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(whole, max));
  std::vector<uint8_t> bytes(count * kRecordBytes);
  uint64_t got = 0;
  if (ReadAllAt(fd, bytes.data(), bytes.size(), cursor, &got) != 0 || got != bytes.size()) {
    close(fd);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes.data() + i * kRecordBytes;
    records->push_back(JournalRecord{GetLe32(p), GetLe32(p + 4), GetLe64(p + 8)});
  }
  uint64_t next = cursor + count * kRecordBytes;
  // Everything taken: start the file again so it does not grow.
  if (next == static_cast<uint64_t>(st.st_size) && ftruncate(fd, 0) == 0) next = 0;
  close(fd);
  // Records count as taken only once the new cursor is stored; otherwise the caller gets an empty
  // list and false.
  if (!WriteCursor(lock, next)) {
    records->clear();
    return false;
  }
  return true;
}

}  // namespace platform
