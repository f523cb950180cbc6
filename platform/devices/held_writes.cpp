/*
 * Implements held writes with one undo file per disk in the machine's state folder. With the test
 * switch on, a HeldWrite takes the disk's flock-based undo lock, reads the bytes about to be
 * replaced and appends them as a record. The lock stays held until the object is destroyed, after
 * the caller's write. SyncHeldWrites syncs under the same lock and deletes the undo file.
 * SimulatePowerLoss replays each disk's records newest first, restoring the last flushed state.
 * Because all three take the per-disk lock, a record and its write never interleave with a flush
 * or an undo.
 */
#include "held_writes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "layer_state.h"
#include "little_endian.h"
#include "machine.h"
#include "read_write_all.h"
#include "win_types.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRecordHeadBytes = 16;  // offset 8, length 8, little endian
constexpr size_t kReadAlignment = 4096;  // of the buffer that reads the bytes a write replaces

// For example, RoundUp(1000, 4096) is 4096 and RoundUp(8192, 4096) is 8192.
size_t RoundUp(uint64_t size, size_t unit) { return static_cast<size_t>((size + unit - 1) / unit * unit); }

// The switch is read from the current machine on every call. With no machine, nothing is held.
bool Holding() {
  const auto machine = CurrentMachine();
  return machine && machine->testSwitches.holdUnflushedWrites;
}

// Returns empty when there is no machine, no state folder or the folder cannot be made, and
// callers treat empty as failure. It also creates the folder.
std::string UndoFile(unsigned disk) {
  const auto machine = CurrentMachine();
  if (!machine || machine->stateFolder.empty()) return {};
  std::error_code ec;
  const fs::path folder = fs::path(machine->stateFolder) / "held-writes";
  fs::create_directories(folder, ec);
  if (ec) return {};
  return (folder / ("disk-" + std::to_string(disk))).string();
}

// The disk's undo lock, taken exclusively; -1 (last error set) on failure.
int LockDisk(unsigned disk) {
  // The lock lives in its own file, so the undo file can be deleted while the lock is held.
  const int fd = OpenStateLockFile("held-writes-disk-" + std::to_string(disk) + ".lock");
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      close(fd);
      return -1;
    }
  }
  return fd;
}

// One O_APPEND write of the whole record. For example, 1000 old bytes become a 1016-byte record:
// offset, length, then the bytes.
bool AppendRecord(const std::string& file, uint64_t offset, const uint8_t* old, size_t size) {
  std::vector<uint8_t> record(kRecordHeadBytes + size);
  byteorder::PutLe64(record.data(), offset);
  byteorder::PutLe64(record.data() + 8, size);
  std::copy(old, old + size, record.begin() + kRecordHeadBytes);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, record.data(), record.size()) == 0;
  close(fd);
  return ok;
}

// Puts back the old bytes of every record of `file`, newest first, into the
// image or device at `path`, then removes the file.
bool Undo(const std::string& file, const std::string& path) {
  std::error_code ec;
  // A missing undo file means nothing is unflushed, so this succeeds with nothing to do.
  if (!fs::exists(file, ec)) return true;
  const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct Record {
    uint64_t offset;
    uint64_t length;
    off_t at;  // of the old bytes in the undo file
  };
  std::vector<Record> records;
  const off_t size = lseek(in, 0, SEEK_END);
  bool ok = size >= 0;
  // The whole file is parsed before the target is opened. A short header or a length running past
  // the file's end stops with failure before any byte is written back.
  for (off_t at = 0; ok && at < size;) {
    uint8_t head[kRecordHeadBytes];
    uint64_t got = 0;
    ok = ReadAllAt(in, head, sizeof head, static_cast<uint64_t>(at), &got) == 0 && got == sizeof head;
    if (!ok) break;
    const Record r{byteorder::GetLe64(head), byteorder::GetLe64(head + 8), at + static_cast<off_t>(kRecordHeadBytes)};
    ok = r.length <= static_cast<uint64_t>(size - r.at);
    if (!ok) break;
    records.push_back(r);
    at = r.at + static_cast<off_t>(r.length);
  }
  const int out = ok ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  ok = ok && out >= 0;
  // Newest first, so overlapping writes end with the oldest saved bytes. For example, after C at
  // a+500 and then E at a+600, undoing E restores C's bytes and undoing C restores the flushed
  // ones.
  for (auto it = records.rbegin(); ok && it != records.rend(); ++it) {
    std::vector<uint8_t> old(it->length);
    uint64_t got = 0;
    ok = ReadAllAt(in, old.data(), old.size(), static_cast<uint64_t>(it->at), &got) == 0 && got == old.size() &&
         WriteAllAt(out, old.data(), old.size(), it->offset) == 0;
  }
  if (out >= 0) {
    // The sync runs even after a failed write-back, and it cannot turn a failure into success.
    ok = fsync(out) == 0 && ok;
    close(out);
  }
  close(in);
  // The undo file is removed only after a full replay, so a failed undo can be tried again.
  return ok && fs::remove(file, ec);
}

}  // namespace

HeldWrite::HeldWrite(unsigned disk, int fd, uint64_t offset, uint64_t length) {
  // With the switch off, ok_ stays true and no lock is taken.
  if (!Holding()) return;
  // Stays false until the record is saved, so each early return below reports failure.
  ok_ = false;
  lockFd_ = LockDisk(disk);
  const std::string file = UndoFile(disk);
  if (lockFd_ < 0 || file.empty()) return;
  // Bytes past the end of the image replace nothing: they are not saved.
  // The buffer is page-aligned: `fd` may be unbuffered (O_DIRECT), and then
  // the write's own alignment is the read's.
  std::unique_ptr<uint8_t, decltype(&std::free)> old(
      static_cast<uint8_t*>(std::aligned_alloc(kReadAlignment, RoundUp(length == 0 ? 1 : length, kReadAlignment))), &std::free);
  uint64_t got = 0;
  if (old == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return;
  }
  // ReadAllAt returns an errno value. got may fall short of length at the image's end, and then
  // only got bytes are recorded.
  const int failed = ReadAllAt(fd, old.get(), length, offset, &got);
  if (failed != 0) {
    errno = failed;
    SetLastErrorFromErrno();
    return;
  }
  if (!AppendRecord(file, offset, old.get(), static_cast<size_t>(got))) {
    SetLastErrorFromErrno();
    return;
  }
  ok_ = true;
}

HeldWrite::~HeldWrite() {
  // Closing the descriptor releases the flock.
  if (lockFd_ >= 0) close(lockFd_);
}

bool SyncHeldWrites(unsigned disk, int fd) {
  // EINVAL from fdatasync (a descriptor that cannot be synced) is taken as success.
  const auto synced = [fd] { return fdatasync(fd) == 0 || errno == EINVAL; };
  if (!Holding()) return synced();
  const int lock = LockDisk(disk);
  if (lock < 0) return false;
  bool ok = synced();
  // Keeps the sync's errno for the caller, since the removal and close below may change it.
  const int saved = errno;
  if (ok) {
    std::error_code ec;
    const std::string file = UndoFile(disk);
    // A removal that finds no file and reports no error still counts as success.
    ok = !file.empty() && (fs::remove(file, ec) || !ec);
  }
  close(lock);
  errno = saved;
  return ok;
}

bool SimulatePowerLoss() {
  const auto machine = CurrentMachine();
  if (!machine) return false;
  bool ok = true;
  for (const auto& [disk, path] : machine->disks) {
    const int lock = LockDisk(disk);
    // A lock failure returns at once, leaving later disks untouched.
    if (lock < 0) return false;
    const std::string file = UndoFile(disk);
    // Undo runs before the && ok, so a failure on one disk does not stop the others from being
    // restored.
    ok = !file.empty() && Undo(file, path) && ok;
    close(lock);
  }
  return ok;
}

}  // namespace platform
