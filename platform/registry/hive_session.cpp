#include "hive_session.h"

#include <fcntl.h>
#include <hivex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "hive_format.h"
#include "hive_log.h"
#include "hive_reader.h"
#include "key_cells.h"
#include "key_name.h"
#include "layer_state.h"
#include "little_endian.h"
#include "locked_file.h"
#include "paged_hive.h"
#include "read_write_all.h"
#include "subkey_list.h"
#include "value_cells.h"

namespace platform {
namespace {

using namespace hive_format;

constexpr DWORD kErrorBadHive = 1009;  // ERROR_BADDB: the file is no usable hive
constexpr DWORD kErrorBusy = 170;      // ERROR_BUSY: a change to a hive held for reading
// The kept sub-key lists hold at most this many names; past it they are
// dropped and read again as needed.
constexpr size_t kMaxIndexedNames = size_t{1} << 20;

// What tells one file apart from the one renamed over it, or from itself
// rewritten in place: a hive writer raises the sequence number in the base
// block on every write, and timestamps alone are coarser than a quick
// rewrite.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  uint32_t sequence = 0;
  bool clean = false;  // a valid base block with equal sequence numbers
  bool operator==(const FileIdentity&) const = default;
};

constexpr size_t kBaseBlockHead = 512;  // the base block's checked part

bool IdentityOf(const std::string& path, FileIdentity* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  uint8_t head[kBaseBlockHead] = {};
  const bool read = fstat(fd, &info) == 0 && pread(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head));
  close(fd);
  if (!read) return false;
  const uint32_t sequence = byteorder::GetLe32(head + 4);
  *out = FileIdentity{info.st_dev,
                      info.st_ino,
                      info.st_size,
                      int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec,
                      sequence,
                      std::memcmp(head, "regf", 4) == 0 && sequence == byteorder::GetLe32(head + 8) &&
                          HiveBaseBlockChecksum(head) == byteorder::GetLe32(head + 508)};
  return true;
}

// `size` bytes at `offset` of `fd`; false when they cannot all be read.
bool ReadExactlyAt(int fd, char* data, size_t size, uint64_t offset) {
  uint64_t got = 0;
  return ReadAllAt(fd, data, size, offset, &got) == 0 && got == size;
}

// The whole file at `fd`; false when it cannot be read.
bool ReadWhole(int fd, std::string* data) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  data->resize(static_cast<size_t>(info.st_size));
  uint64_t got = 0;
  return ReadAllAt(fd, data->data(), data->size(), 0, &got) == 0 && got == data->size();
}

bool ReadFileBytes(const std::string& path, std::string* data) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ReadWhole(fd, data);
  close(fd);
  return read;
}

// The hive hivex would commit, taken in memory: hivex writes to a file
// name, here a memory file's.
bool CommitToMemory(hive_h* hive, std::string* image) {
  const int fd = memfd_create("hive", MFD_CLOEXEC);
  if (fd < 0) return false;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const bool done = hivex_commit(hive, path.c_str(), 0) == 0 && ReadWhole(fd, image);
  const int saved = errno;
  close(fd);
  errno = saved;
  return done;
}

// What a commit writes: the hive's new base block and size, the pages that
// differ from the file, in file order, and their bytes in the file now.
struct ChangedPages {
  std::string baseBlock;
  uint64_t size = 0;
  std::vector<HivePage> pages;
  std::vector<std::string> oldPages;  // as far as the file reaches
};

// The pages of a new hive image that differ from the hive file, found while
// the image streams past in chunks: neither the image nor the file is held
// whole in memory (a real SYSTEM hive is tens of MB, and each large buffer
// costs a page fault per 4 KiB it touches).
class PageDiff : public ChangedPages {
 public:
  static constexpr size_t kChunk = size_t{1} << 20;  // a multiple of the page size
  static_assert(kChunk % kHivePageSize == 0 && kBaseBlockSize == kHivePageSize);

  // `fd` is the hive file now, `fileSize` its size.
  PageDiff(int fd, uint64_t fileSize) : fd_(fd), fileSize_(fileSize), chunk_(kChunk, '\0'), file_(kChunk, '\0') {}

  // Where the next bytes of the image go (at least one byte), and how many
  // fit; Advance then takes them.
  char* Room() { return chunk_.data() + filled_; }
  size_t RoomSize() const { return kChunk - filled_; }
  // False when the file could not be read.
  bool Advance(size_t n) {
    filled_ += n;
    return filled_ < kChunk || Compare();
  }
  bool Feed(const char* data, size_t size) {
    while (size > 0) {
      const size_t take = std::min(size, RoomSize());
      std::memcpy(Room(), data, take);
      data += take;
      size -= take;
      if (!Advance(take)) return false;
    }
    return true;
  }
  // Ends the image; false when it is shorter than a base block or a read
  // of the file failed.
  bool Finish() {
    if (filled_ > 0 && !Compare()) return false;
    pages.clear();
    for (size_t i = 0; i < offsets_.size(); ++i) pages.push_back(HivePage{offsets_[i], newPages_[i]});
    return size >= kBaseBlockSize;
  }

 private:
  // Compares the filled part of the chunk with the file at the same place.
  bool Compare() {
    const size_t inFile = size < fileSize_ ? static_cast<size_t>(std::min<uint64_t>(filled_, fileSize_ - size)) : 0;
    if (inFile > 0 && !ReadExactlyAt(fd_, file_.data(), inFile, size)) return false;
    for (size_t p = 0; p < filled_; p += kHivePageSize) {
      const uint64_t at = size + p;
      const size_t length = std::min(kHivePageSize, filled_ - p);
      if (at == 0) {
        baseBlock.assign(chunk_.data(), length);
        continue;
      }
      if (p + length <= inFile && std::memcmp(chunk_.data() + p, file_.data() + p, length) == 0) continue;
      newPages_.emplace_back(chunk_.data() + p, length);
      oldPages.emplace_back(file_.data() + p, p < inFile ? std::min(length, inFile - p) : 0);
      offsets_.push_back(static_cast<uint32_t>(at - kBaseBlockSize));
    }
    size += filled_;
    filled_ = 0;
    return true;
  }

  int fd_;
  uint64_t fileSize_;
  std::string chunk_;  // the image's bytes not compared yet
  std::string file_;   // the file's bytes at the same place
  size_t filled_ = 0;
  std::deque<std::string> newPages_;  // stable addresses for `pages`
  std::vector<uint32_t> offsets_;
};

// hivex writes its commit to a file name: here the write end of a pipe,
// whose bytes a second thread hands to `diff` as they come. SIGPIPE is held
// back on this thread meanwhile: the reader drains the pipe to its end, and
// a write the reader could not take fails instead of ending the process.
bool CommitThroughPipe(hive_h* hive, PageDiff* diff) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(PageDiff::kChunk));  // fewer hand-overs; not needed
  sigset_t pipeSignal, previous, pendingBefore;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pendingBefore);
  bool fed = true;
  std::thread reader([&] {
    for (;;) {
      const ssize_t n = read(fds[0], diff->Room(), diff->RoomSize());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fed = fed && n == 0;
        break;
      }
      if (!diff->Advance(static_cast<size_t>(n))) {
        fed = false;
        break;
      }
    }
    close(fds[0]);  // a writer still writing gets EPIPE
  });
  const std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
  const bool committed = hivex_commit(hive, path.c_str(), 0) == 0;
  const int saved = errno;
  close(fds[1]);
  reader.join();
  if (!sigismember(&pendingBefore, SIGPIPE)) {
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return committed && fed && diff->Finish();
}

// Appends the line of a commit that gives the hive `sequence` to the
// hive's record of pages not yet written back, when it keeps one: the
// sequence number, a colon and the bins offsets of `pages`. Not synced: a
// record that lacks a line of a commit the hive shows is not trusted.
bool RecordPages(const std::string& path, uint32_t sequence, const std::vector<HivePage>& pages) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  std::string line = std::to_string(sequence) + ":";
  for (const HivePage& page : pages) {
    line += ' ';
    line += std::to_string(page.offset);
  }
  line += "\n";
  const int failed = WriteAll(fd, line.data(), line.size());
  close(fd);
  if (failed != 0) errno = failed == kWroteNothing ? ENOSPC : failed;
  return failed == 0;
}

// Writes a commit's log `data` at `path`. The log is read only while its
// hive is not clean, so the log of a clean hive is written in place, cut to
// its new size and synced: a cut in between leaves a clean hive beside a
// damaged log that is never read. A missing log, or one beside a hive that
// is not clean, goes through WriteFileSynced. Returns a Windows error.
DWORD WriteCommitLog(const std::string& path, const std::string& data, bool hiveClean) {
  const int fd = hiveClean ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (fd < 0) return WriteFileSynced(path, data);
  int failed = WriteAllAt(fd, data.data(), data.size(), 0);
  if (failed == kWroteNothing) failed = ENOSPC;
  if (failed == 0 && ftruncate(fd, static_cast<off_t>(data.size())) != 0) failed = errno;
  if (failed == 0 && fdatasync(fd) != 0) failed = errno;
  close(fd);
  if (failed == 0) return ERROR_SUCCESS;
  errno = failed;
  SetLastErrorFromErrno();
  return GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : GetLastError();
}

// The hive file `file`, open for writing: its base block and size.
struct OpenHiveFile {
  int fd = -1;
  std::string baseBlock;
  uint64_t size = 0;
};

// Opens `file` for a commit; a Windows error, 0 on success.
DWORD OpenForCommit(const std::string& file, OpenHiveFile* out) {
  out->fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  struct stat info;
  out->baseBlock.resize(kBaseBlockSize);
  if (out->fd < 0 || fstat(out->fd, &info) != 0 || static_cast<uint64_t>(info.st_size) < kBaseBlockSize ||
      !ReadExactlyAt(out->fd, out->baseBlock.data(), kBaseBlockSize, 0)) {
    SetLastErrorFromErrno();
    if (out->fd >= 0) close(out->fd);
    out->fd = -1;
    return GetLastError() == ERROR_SUCCESS ? kErrorBadHive : GetLastError();
  }
  out->size = static_cast<uint64_t>(info.st_size);
  return ERROR_SUCCESS;
}

// Writes the pages of a new image that differ from the hive file (`diff`,
// taken against `current`) into it, as a commit does (Commit), the file's
// sequence numbers raised by one. Closes the file. Returns a Windows error.
DWORD WriteChangedPages(const std::string& file, OpenHiveFile& current, ChangedPages& diff) {
  const int fd = current.fd;
  const std::vector<HivePage>& pages = diff.pages;
  std::string& image = diff.baseBlock;
  // Windows' order: the pages reach the log first; the file is marked as
  // being written (its sequence numbers differ), then gets the pages, then
  // its new base block. A file cut anywhere in between is replayed from
  // the log when it is next opened (RecoverHiveFile).
  const uint32_t sequence = byteorder::GetLe32(current.baseBlock.data() + kSecondarySequenceOffset);
  const uint32_t binsSize = static_cast<uint32_t>(diff.size - kBaseBlockSize);
  byteorder::PutLe32(image.data() + kPrimarySequenceOffset, sequence + 1);
  byteorder::PutLe32(image.data() + kSecondarySequenceOffset, sequence + 1);
  byteorder::PutLe32(image.data() + kChecksumOffset, HiveBaseBlockChecksum(reinterpret_cast<const uint8_t*>(image.data())));
  std::string marked = image;
  byteorder::PutLe32(marked.data() + kPrimarySequenceOffset, sequence + 1);
  byteorder::PutLe32(marked.data() + kSecondarySequenceOffset, sequence);
  byteorder::PutLe32(marked.data() + kChecksumOffset,
                     HiveBaseBlockChecksum(reinterpret_cast<const uint8_t*>(marked.data())));
  const bool logged =
      RecordPages(file + kHivePagesSuffix, sequence + 1, pages) &&
      WriteCommitLog(file + kHiveLogSuffix, HiveLogStart(current.baseBlock) + HiveLogEntry(sequence, binsSize, pages),
                     IsCleanHive(current.baseBlock)) == ERROR_SUCCESS;
  bool done = logged && WriteAllAt(fd, marked.data(), marked.size(), 0) == 0 && fdatasync(fd) == 0;
  for (size_t i = 0; done && i < pages.size(); ++i)
    done = WriteAllAt(fd, pages[i].data.data(), pages[i].data.size(), kBaseBlockSize + pages[i].offset) == 0;
  done = done && fdatasync(fd) == 0 && WriteAllAt(fd, image.data(), kBaseBlockSize, 0) == 0 && fdatasync(fd) == 0;
  if (!done) SetLastErrorFromErrno();
  const DWORD error = done ? ERROR_SUCCESS : (GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : GetLastError());
  if (logged && !done) {
    // A failed write (a full disk) keeps the old hive: its pages and base
    // block go back; were that to fail too, the log completes the commit.
    bool restored = ftruncate(fd, static_cast<off_t>(current.size)) == 0;
    for (size_t i = 0; restored && i < pages.size(); ++i) {
      const std::string& old = diff.oldPages[i];
      if (!old.empty()) restored = WriteAllAt(fd, old.data(), old.size(), kBaseBlockSize + pages[i].offset) == 0;
    }
    if (restored && fdatasync(fd) == 0 && WriteAllAt(fd, current.baseBlock.data(), kBaseBlockSize, 0) == 0) fdatasync(fd);
  }
  close(fd);
  current.fd = -1;
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error;
}

}  // namespace

// A hive this process keeps open, by file.
struct KeptHive {
  std::unique_ptr<HiveReader> reader;  // always open
  hive_h* hive = nullptr;              // opened when needed (HiveSession::hive)
  FileIdentity identity;
  uint64_t generation = 0;
  bool writable = false;  // opened for writing (read into memory, not mapped)
  std::unordered_map<size_t, SubkeyIndex> subkeys;  // by key node
  // Sub-keys found by their hash (HiveReader::FindChildByHash), by key node
  // and upper-cased UTF-16 name.
  std::unordered_map<size_t, std::unordered_map<std::u16string, size_t>> found;
  size_t indexedNames = 0;  // in `subkeys` and `found`
  // The readable values of the keys listed while the copy is held for
  // reads (HiveSession::ReadableValues), by key node; dropped when the hold
  // ends.
  std::unordered_map<size_t, std::vector<size_t>> heldValues;

  void ForgetNames() {
    subkeys.clear();
    found.clear();
    indexedNames = 0;
  }
};

namespace {

std::atomic<uint64_t> g_fileReads{0};
std::atomic<uint64_t> g_opens{0};

std::mutex& KeptHivesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by KeptHivesMutex(). Never destroyed: sessions may run while the
// process exits.
std::map<std::string, KeptHive>& KeptHives() {
  static auto* hives = new std::map<std::string, KeptHive>();
  return *hives;
}

// The file of the hive this process holds for its reads (HiveReadHold),
// null when none. Guarded by KeptHivesMutex().
std::unique_ptr<std::string>& HeldHive() {
  static auto* held = new std::unique_ptr<std::string>();
  return *held;
}

void Drop(const std::string& file) {
  auto& hives = KeptHives();
  const auto it = hives.find(file);
  if (it == hives.end()) return;
  if (it->second.hive != nullptr) hivex_close(it->second.hive);
  hives.erase(it);
}

}  // namespace

uint64_t HiveFileReads() { return g_fileReads; }

uint64_t HiveOpens() { return g_opens; }

HiveLock::HiveLock(const std::string& lockName, bool exclusive) {
  fd_ = OpenStateLockFile(lockName);
  if (fd_ < 0) return;
  while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      return;
    }
  }
  held_ = true;
}

void HiveLock::Retake(bool exclusive) {
  if (!held_) return;
  while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
}

HiveLock::~HiveLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

std::string HiveLockName(const std::string& mountName) {
  std::string name = "hive-";
  for (char c : mountName) name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

DWORD WriteFileSynced(const std::string& path, const std::string& data) {
  const std::string temp = path + ".new";
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool done = out >= 0 && WriteAll(out, data.data(), data.size()) == 0 && fsync(out) == 0;
  if (!done) SetLastErrorFromErrno();
  if (out >= 0 && close(out) != 0 && done) {
    done = false;
    SetLastErrorFromErrno();
  }
  // The rename reaches the disk with the folder.
  if (done && (std::rename(temp.c_str(), path.c_str()) != 0 || !SyncFolderOf(path))) {
    done = false;
    SetLastErrorFromErrno();
  }
  if (done) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  unlink(temp.c_str());
  return error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error;
}

HiveSession::HiveSession(const std::string& file, const std::string& lockName, uint64_t generation, bool write)
    : guard_(KeptHivesMutex()), file_(file) {
  if (HeldHive() != nullptr && *HeldHive() == file_) {
    // Held for this process's reads (HiveReadHold): the copy is current and
    // no other process can change the file meanwhile.
    const auto it = KeptHives().find(file_);
    if (write || it == KeptHives().end()) {
      error_ = kErrorBusy;
      SetLastError(error_);
      return;
    }
    kept_ = &it->second;
    held_ = true;
    return;
  }
  ++g_opens;
  lock_.emplace(lockName, write);
  if (!lock_->held()) {
    error_ = GetLastError();
    return;
  }
  FileIdentity identity;
  if ((write && access(file.c_str(), R_OK | W_OK) != 0) || !IdentityOf(file, &identity)) {
    SetLastErrorFromErrno();
    error_ = GetLastError();
    Drop(file_);
    return;
  }
  if (!identity.clean) {
    // A commit cut short: the file gets its last commit from the log, under
    // the exclusive lock, before anyone reads it.
    Drop(file_);
    if (!write) lock_->Retake(true);
    const bool recovered = RecoverHiveFile(file_) && IdentityOf(file, &identity);
    if (!write) lock_->Retake(false);
    if (!recovered) {
      error_ = kErrorBadHive;
      SetLastError(error_);
      return;
    }
  }
  auto& hives = KeptHives();
  auto it = hives.find(file_);
  if (it != hives.end() && (!(it->second.identity == identity) || it->second.generation != generation)) {
    Drop(file_);
    it = hives.end();
  }
  if (it == hives.end()) {
    // The reader reads the pages a lookup touches. hivex walks every cell
    // of the file when it opens it (and reads a writable copy into memory):
    // it is opened only when a caller needs it (hive(), MakeWritable).
    std::unique_ptr<HiveReader> reader = HiveReader::Open(file);
    ++g_fileReads;
    if (reader == nullptr) {
      error_ = kErrorBadHive;
      SetLastError(error_);
      return;
    }
    KeptHive kept;
    kept.reader = std::move(reader);
    kept.identity = identity;
    kept.generation = generation;
    it = hives.emplace(file_, std::move(kept)).first;
  }
  kept_ = &it->second;
}

HiveSession::~HiveSession() = default;

HiveReadHold::HiveReadHold(const std::string& file, const std::string& lockName, uint64_t generation) {
  {
    // An ordinary read first: the copy is read, or found current, and a
    // file cut in a commit is completed.
    HiveSession session(file, lockName, generation, false);
    if (!session.ok()) return;
  }
  auto lock = std::make_unique<HiveLock>(lockName, false);
  std::lock_guard<std::mutex> guard(KeptHivesMutex());
  if (!lock->held() || HeldHive() != nullptr) return;
  // Held only when no commit came between that read and the lock.
  const auto it = KeptHives().find(file);
  FileIdentity identity;
  if (it == KeptHives().end() || !IdentityOf(file, &identity) || !identity.clean || !(identity == it->second.identity))
    return;
  lock_ = std::move(lock);
  HeldHive() = std::make_unique<std::string>(file);
}

HiveReadHold::~HiveReadHold() {
  if (!lock_) return;
  std::lock_guard<std::mutex> guard(KeptHivesMutex());
  const auto it = KeptHives().find(*HeldHive());
  if (it != KeptHives().end()) it->second.heldValues.clear();
  HeldHive().reset();
  lock_.reset();
}

void HiveSession::Discard() {
  if (kept_ == nullptr) return;
  Drop(file_);
  kept_ = nullptr;
  throughHivex_ = false;
}

namespace {

// Appends the handles of hivex's zero-ended `array` to `out` and frees it;
// false when hivex gave none (it failed).
bool TakeHandles(size_t* array, std::vector<size_t>* out) {
  std::unique_ptr<size_t, decltype(&std::free)> owned(array, &std::free);
  if (!owned) return false;
  for (size_t i = 0; array[i] != 0; ++i) out->push_back(array[i]);
  return true;
}

}  // namespace

hive_h* HiveSession::hive() {
  if (kept_ == nullptr) return nullptr;
  if (kept_->hive == nullptr) {
    kept_->hive = hivex_open(file_.c_str(), 0);
    ++g_fileReads;
    if (kept_->hive == nullptr) SetLastError(kErrorBadHive);
  }
  return kept_->hive;
}

size_t HiveSession::Root() const { return kept_ == nullptr ? 0 : kept_->reader->Root(); }

bool HiveSession::Children(size_t node, std::vector<size_t>* out) {
  out->clear();
  if (kept_ == nullptr) return false;
  if (!throughHivex_) return kept_->reader->Children(node, out);
  return TakeHandles(hivex_node_children(kept_->hive, node), out);
}

bool HiveSession::NodeName(size_t node, std::string* out) {
  if (kept_ == nullptr) return false;
  if (!throughHivex_) return kept_->reader->NodeName(node, out);
  std::unique_ptr<char, decltype(&std::free)> stored(hivex_node_name(kept_->hive, node), &std::free);
  if (!stored || *stored == '\0' || std::strchr(stored.get(), '\\') != nullptr) return false;
  *out = stored.get();
  return true;
}

int64_t HiveSession::NodeTimestamp(size_t node) {
  if (kept_ == nullptr) return -1;
  return throughHivex_ ? hivex_node_timestamp(kept_->hive, node) : kept_->reader->NodeTimestamp(node);
}

bool HiveSession::Values(size_t node, std::vector<size_t>* out) {
  out->clear();
  if (kept_ == nullptr) return false;
  if (!throughHivex_) return kept_->reader->Values(node, out);
  return TakeHandles(hivex_node_values(kept_->hive, node), out);
}

const std::vector<size_t>* HiveSession::ReadableValues(size_t node) {
  if (kept_ == nullptr) return nullptr;
  if (held_) {
    const auto kept = kept_->heldValues.find(node);
    if (kept != kept_->heldValues.end()) return &kept->second;
  }
  std::vector<size_t> all;
  if (!Values(node, &all)) return nullptr;
  readable_.clear();
  std::string name;
  std::string data;
  uint32_t type = 0;
  for (size_t value : all) {
    if (!ValueName(value, &name)) return nullptr;
    if (ValueData(value, &type, &data)) readable_.push_back(value);
  }
  if (!held_) return &readable_;
  return &(kept_->heldValues[node] = std::move(readable_));
}

size_t HiveSession::GetValue(size_t node, const std::string& name) {
  if (kept_ == nullptr) return 0;
  return throughHivex_ ? hivex_node_get_value(kept_->hive, node, name.c_str()) : kept_->reader->GetValue(node, name);
}

bool HiveSession::ValueName(size_t value, std::string* out) {
  if (kept_ == nullptr) return false;
  if (!throughHivex_) return kept_->reader->ValueName(value, out);
  std::unique_ptr<char, decltype(&std::free)> name(hivex_value_key(kept_->hive, value), &std::free);
  if (!name) return false;
  *out = name.get();
  return true;
}

bool HiveSession::ValueData(size_t value, uint32_t* type, std::string* out) {
  out->clear();
  if (kept_ == nullptr) return false;
  if (!throughHivex_) return kept_->reader->ValueData(value, type, out);
  hive_type stored;
  size_t length = 0;
  std::unique_ptr<char, decltype(&std::free)> data(hivex_value_value(kept_->hive, value, &stored, &length), &std::free);
  if (!data) return false;
  *type = static_cast<uint32_t>(stored);
  out->assign(data.get(), length);
  return true;
}

size_t HiveSession::Find(const std::vector<std::string>& components) {
  hive_node_h node = Root();
  for (const auto& name : components) {
    if (node == 0) return 0;
    node = FindChild(node, name);
  }
  return node;
}

const SubkeyIndex& HiveSession::Subkeys(size_t node) {
  static const SubkeyIndex kDamaged = [] {
    SubkeyIndex none;
    none.damaged = true;
    return none;
  }();
  if (kept_ == nullptr) return kDamaged;
  auto& kept = kept_->subkeys;
  const auto found = kept.find(node);
  if (found != kept.end()) return found->second;
  SubkeyIndex index;
  if (!Children(node, &index.nodes)) return kDamaged;
  index.names.resize(index.nodes.size());
  for (size_t i = 0; i < index.nodes.size(); ++i) {
    if (!NodeName(index.nodes[i], &index.names[i])) return kDamaged;
    std::u16string folded = KeyNameUnits(index.names[i]);
    for (char16_t& unit : folded) unit = UpcaseUnit(unit);
    if (!index.byName.emplace(std::move(folded), i).second) return kDamaged;
  }
  if (kept_->indexedNames + index.names.size() > kMaxIndexedNames) kept_->ForgetNames();
  kept_->indexedNames += index.names.size();
  return kept.emplace(node, std::move(index)).first->second;
}

size_t HiveSession::FindChild(size_t node, const std::string& name) {
  if (kept_ == nullptr) return 0;
  const std::u16string units = KeyNameUnits(name);
  std::u16string folded = units;
  for (char16_t& unit : folded) unit = UpcaseUnit(unit);
  if (!throughHivex_ && kept_->subkeys.count(node) == 0) {
    // Found by its hash, the key is read without the names of its siblings
    // (a key of a large hive has hundreds, in as many pages); only a name
    // not found that way needs them all.
    auto& found = kept_->found[node];
    const auto known = found.find(folded);
    if (known != found.end()) return known->second;
    const size_t child = kept_->reader->FindChildByHash(node, units);
    if (child != 0) {
      if (kept_->indexedNames >= kMaxIndexedNames) kept_->ForgetNames();
      ++kept_->indexedNames;
      kept_->found[node].emplace(std::move(folded), child);
      return child;
    }
  }
  const SubkeyIndex& index = Subkeys(node);
  const auto it = index.byName.find(folded);
  return it == index.byName.end() ? 0 : index.nodes[it->second];
}

bool HiveSession::MakeWritable() {
  if (kept_ == nullptr) return false;
  if (!kept_->writable) {
    hive_h* writable = hivex_open(file_.c_str(), HIVEX_OPEN_WRITE);
    ++g_fileReads;
    if (writable == nullptr) return false;
    if (kept_->hive != nullptr) hivex_close(kept_->hive);
    kept_->hive = writable;
    kept_->writable = true;
  }
  throughHivex_ = true;
  return true;
}

size_t HiveSession::AddChild(size_t parent, const std::string& name) {
  if (!MakeWritable()) return 0;
  const auto kept = kept_->subkeys.find(parent);
  if (kept != kept_->subkeys.end()) {
    kept_->indexedNames -= kept->second.names.size();
    kept_->subkeys.erase(kept);
  }
  const size_t child = hivex_node_add_child(kept_->hive, parent, name.c_str());
  if (child != 0 && SubkeyListNeedsRewrite(kept_->hive, parent) &&
      std::find(listsToRewrite_.begin(), listsToRewrite_.end(), parent) == listsToRewrite_.end())
    listsToRewrite_.push_back(parent);
  return child;
}

bool HiveSession::DeleteKey(size_t node) {
  if (!MakeWritable()) return false;
  // Cells of the deleted keys may hold new keys later: no list is kept.
  kept_->ForgetNames();
  return hivex_node_delete_child(kept_->hive, node) == 0;
}

DWORD HiveSession::Commit() {
  if (kept_ == nullptr) return ERROR_INVALID_HANDLE;
  if (hive() == nullptr) return kErrorBadHive;
  const DWORD error = CommitFile();
  // hivex's copy matches the file only after a plain commit: a rewritten
  // list exists in the file alone. The reader's pages are the file's
  // before the commit: it reads the file anew.
  if (error == ERROR_SUCCESS && listsToRewrite_.empty() && IdentityOf(file_, &kept_->identity)) {
    kept_->reader = HiveReader::Open(file_);
    ++g_fileReads;
  }
  if (error != ERROR_SUCCESS || !listsToRewrite_.empty() || kept_->reader == nullptr) Discard();
  listsToRewrite_.clear();
  return error;
}

DWORD HiveSession::ReadImage(bool pending, std::string* image) {
  if (kept_ == nullptr) return ERROR_INVALID_HANDLE;
  if (pending) {
    const DWORD error = Commit();
    if (error != ERROR_SUCCESS) return error;
  }
  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  bool read = fd >= 0 && fstat(fd, &info) == 0;
  if (read) {
    image->resize(static_cast<size_t>(info.st_size));
    read = pread(fd, image->data(), image->size(), 0) == static_cast<ssize_t>(image->size());
  }
  if (!read) SetLastErrorFromErrno();
  if (fd >= 0) close(fd);
  return read ? ERROR_SUCCESS : GetLastError();
}

DWORD HiveSession::CommitImage(const std::string& image) {
  OpenHiveFile current;
  DWORD error = image.size() < kBaseBlockSize ? kErrorBadHive : OpenForCommit(file_, &current);
  if (error == ERROR_SUCCESS) {
    PageDiff diff(current.fd, current.size);
    if (diff.Feed(image.data(), image.size()) && diff.Finish()) {
      error = WriteChangedPages(file_, current, diff);
    } else {
      SetLastErrorFromErrno();
      error = GetLastError() == ERROR_SUCCESS ? ERROR_READ_FAULT : GetLastError();
      close(current.fd);
    }
  }
  Discard();
  return error;
}

DWORD HiveSession::CommitPaged(const std::function<bool(PagedHive&)>& edit, bool* edited) {
  *edited = false;
  OpenHiveFile current;
  DWORD error = OpenForCommit(file_, &current);
  if (error != ERROR_SUCCESS) return error;
  const int fd = current.fd;
  PagedHive hive(current.size, [fd](uint64_t offset, char* out, size_t size) { return ReadExactlyAt(fd, out, size, offset); });
  // The pages written, the base block apart; `hive` keeps their bytes.
  ChangedPages changed;
  if (edit(hive) && !hive.failed()) {
    changed.size = hive.size();
    for (const auto& [offset, page] : hive.pages()) {
      if (!page.written || offset >= changed.size) continue;
      const std::string_view bytes = std::string_view(page.bytes).substr(0, changed.size - offset);
      if (offset == 0) {
        changed.baseBlock.assign(bytes);
        continue;
      }
      changed.pages.push_back(HivePage{static_cast<uint32_t>(offset - kBaseBlockSize), bytes});
      changed.oldPages.push_back(page.before);
    }
  }
  if (changed.baseBlock.size() != kBaseBlockSize) {
    close(current.fd);
    return hive.failed() ? ERROR_READ_FAULT : kErrorBadHive;
  }
  *edited = true;
  return WriteChangedPages(file_, current, changed);
}

DWORD HiveSession::CommitValueCells(size_t node, const std::vector<ValueCell>& values) {
  if (kept_ == nullptr) return ERROR_INVALID_HANDLE;
  bool edited = false;
  const DWORD error = CommitPaged([&](PagedHive& hive) { return WriteValueCells(&hive, node, values); }, &edited);
  Discard();
  return error;
}

DWORD HiveSession::CommitNewKeys(size_t parent, const std::vector<std::string>& names) {
  if (kept_ == nullptr) return ERROR_INVALID_HANDLE;
  bool edited = false;
  DWORD error = CommitPaged(
      [&](PagedHive& hive) {
        size_t node = parent;
        for (const auto& name : names) {
          node = node == 0 ? 0 : AddKeyCells(&hive, node, name);
        }
        return node != 0;
      },
      &edited);
  if (!edited && (error == kErrorBadHive || error == ERROR_READ_FAULT)) {
    // A list or cell of a shape not written there: hivex adds the keys.
    size_t node = parent;
    for (const auto& name : names) {
      node = AddChild(node, name);
      if (node == 0) {
        Discard();
        return kErrorBadHive;
      }
    }
    return Commit();
  }
  Discard();
  return error;
}

DWORD HiveSession::CommitFile() {
  if (!listsToRewrite_.empty()) {
    // A key added out of Windows' order (rare): its parent's list is
    // rewritten in the whole image, which is then committed.
    std::string image;
    if (!CommitToMemory(kept_->hive, &image)) {
      SetLastErrorFromErrno();
      return GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : GetLastError();
    }
    if (image.size() < kBaseBlockSize || !RewriteSubkeyLists(&image, listsToRewrite_)) return kErrorBadHive;
    return CommitImage(image);
  }
  OpenHiveFile current;
  DWORD error = OpenForCommit(file_, &current);
  if (error != ERROR_SUCCESS) return error;
  PageDiff diff(current.fd, current.size);
  if (!CommitThroughPipe(kept_->hive, &diff)) {
    SetLastErrorFromErrno();
    close(current.fd);
    return GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : GetLastError();
  }
  return WriteChangedPages(file_, current, diff);
}

bool RecoverHiveFile(const std::string& path) {
  std::string data;
  if (!ReadFileBytes(path, &data)) return false;
  if (IsCleanHive(data)) return true;
  std::string log;
  if (!ReadFileBytes(path + kHiveLogSuffix, &log) || !ReplayHiveLogs(&data, {log})) return false;
  return WriteFileSynced(path, data) == ERROR_SUCCESS;
}

}  // namespace platform
