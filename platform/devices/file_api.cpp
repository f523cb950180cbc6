#include "file_api.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "code_page.h"
#include "crash_dump.h"
#include "disk_device.h"
#include "disk_table.h"
#include "disk_write_lock.h"
#include "disk_writer.h"
#include "dynamic_volume.h"
#include "held_writes.h"
#include "ioctl.h"
#include "layer_state.h"
#include "pipe.h"
#include "read_write_all.h"
#include "rurazoduv.h"
#include "security_descriptor.h"
#include "volume_arrival.h"
#include "volume_naming.h"
#include "vss.h"
#include "win_path.h"

namespace platform {
namespace {

constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr uint64_t kGptEntryArrayBytes = 16384;  // 128 entries of 128 bytes
constexpr uint64_t kMbrEntriesOffset = 446;     // the MBR's four entries, then its signature
constexpr uint64_t kBootRecordBytes = 512;      // the MBR, whatever the sector size

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Syncs a folder, so that a file created or renamed in it stays after a
// crash. False with the last error set.
bool SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  const bool synced = fsync(fd) == 0;
  if (!synced) SetLastErrorFromErrno();
  close(fd);
  return synced;
}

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
  for (std::filesystem::directory_iterator it(sys, ec), end; !ec && it != end; it.increment(ec)) {
    std::string number;
    if (!std::filesystem::exists(it->path() / "partition", ec) || !ReadSmallFile(it->path() / "dev", &number))
      continue;
    const std::string node = "/dev/" + it->path().filename().string();
    const int part = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (part < 0) continue;
    struct stat ps {};
    if (fstat(part, &ps) == 0 && S_ISBLK(ps.st_mode) &&
        number == std::to_string(major(ps.st_rdev)) + ":" + std::to_string(minor(ps.st_rdev)))
      ioctl(part, BLKFLSBUF, 0);
    close(part);
  }
}

// A file, a disk or a volume behind a HANDLE. Disks and volumes are windows
// [base, base + length) of the disk's image file or block device; a dynamic
// volume's bytes go through its disks' layout (dynamicIo), or through `fd`
// for a snapshot's view of one.
class FileObject : public KernelObject {
 public:
  enum class Kind { File, Disk, Volume, DynamicVolume };

  ~FileObject() override {
    if (dirty_ && blockDevice) FlushDevice();
    if (lockFd_ >= 0) close(lockFd_);
    if (fd >= 0) close(fd);
  }

  int fd = -1;
  Kind kind = Kind::File;
  bool writable = false;
  bool append = false;        // files: every write goes to the end
  std::string createdFolder;  // files: set at open when it created the file; its folder is synced at the first flush
  bool blockDevice = false;
  uint64_t base = 0;
  uint64_t length = 0;
  DiskLayout layout;                 // the disk as it was at open (disks and volumes)
  std::optional<VolumeRef> volume;  // volumes
  std::optional<DynamicVolume> dynamicVolume;  // dynamic volumes: as the machine description gives them
  std::optional<DynamicLayout> dynamicLayout;  // dynamic volumes: unset when the volume cannot be served
  std::shared_ptr<DynamicVolumeIo> dynamicIo;  // dynamic volumes but snapshot views

  bool IsDevice() const { return kind != Kind::File; }
  // A dynamic volume's data is served only when its layout is whole;
  // otherwise ERROR_UNRECOGNIZED_VOLUME.
  bool ServedWhole() const {
    if (dynamicLayout) return true;
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    return false;
  }

  // Current size: the window for devices, the file's size otherwise.
  bool Size(uint64_t* size) const {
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

  BOOL Read(void* buffer, DWORD toRead, DWORD* done, const OVERLAPPED* ov) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    uint64_t offset = ov ? Offset(*ov) : 0;
    if (!ov) {
      lock.lock();
      offset = position_;
    }
    uint64_t n = toRead;
    if (IsDevice()) n = offset >= length ? 0 : std::min<uint64_t>(n, length - offset);
    uint64_t got = 0;
    if (kind == Kind::DynamicVolume && !ServedWhole()) {
      if (done) *done = 0;
      return FALSE;
    }
    if (dynamicIo) {
      if (n > 0 && !dynamicIo->Read(offset, buffer, n)) {
        if (done) *done = 0;
        return FALSE;
      }
      got = n;
    }
    if (got < n) {
      uint64_t more = 0;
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
    if (!ov) position_ = offset + got;
    if (done) *done = static_cast<DWORD>(got);
    return TRUE;
  }

  BOOL Write(const void* buffer, DWORD toWrite, DWORD* done, const OVERLAPPED* ov) {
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
      ok = WriteDisk(writeLock, layout.diskNumber, fd, base + offset, buffer, toWrite, &put);
    } else {
      ok = WriteFileBytes(buffer, toWrite, offset, &put);
      if (append) offset = CurrentSize() - put;
    }
    if (put > 0) dirty_ = true;
    if (!ok) {
      if (done) *done = static_cast<DWORD>(put);
      return FALSE;
    }
    if (!ov) position_ = offset + put;
    if (done) *done = static_cast<DWORD>(put);
    return TRUE;
  }

  // Moves the pointer; a target below 0 or above `limit` fails and leaves
  // it where it was.
  bool Seek(int64_t distance, DWORD method, uint64_t* newPosition, uint64_t limit = INT64_MAX) {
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

  bool Flush() {
    const bool synced = dynamicIo ? dynamicIo->Sync()
                        : IsDevice() ? SyncHeldWrites(layout.diskNumber, fd)
                                     : fdatasync(fd) == 0 || errno == EINVAL;
    if (!synced) {
      SetLastErrorFromErrno();
      return false;
    }
    if (blockDevice) FlushDevice();
    // No lock: a flush never waits for a write another thread has under way.
    if (!createdFolder.empty() && !folderSynced_.load()) {
      if (!SyncFolder(createdFolder)) return false;  // the next flush tries again
      folderSynced_.store(true);
    }
    return true;
  }

  // A byte-range lock of a file (LockFileEx). The range is recorded before
  // the wait, so two threads of one handle never both wait for it.
  bool LockRange(uint64_t start, uint64_t count, bool exclusive, bool wait) {
    if (IsDevice()) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return false;
    }
    if (count == 0 || start > static_cast<uint64_t>(INT64_MAX)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& held : ranges_) {
        if (start < RangeEnd(held.first, held.second) && held.first < RangeEnd(start, count)) {
          SetLastError(ERROR_LOCK_VIOLATION);
          return false;
        }
      }
      ranges_.emplace_back(start, count);
    }
    struct flock range = RangeLock(start, count, exclusive ? F_WRLCK : F_RDLCK);
    int rc = 0;
    while ((rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return true;
    const int err = errno;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ranges_.erase(std::find(ranges_.begin(), ranges_.end(), std::make_pair(start, count)));
    }
    SetLastError(err == EAGAIN || err == EACCES ? ERROR_LOCK_VIOLATION
                 : err == EBADF                 ? ERROR_ACCESS_DENIED
                                                : ErrorFromErrno(err));
    return false;
  }

  // Releases exactly a range LockRange took.
  bool UnlockRange(uint64_t start, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = std::find(ranges_.begin(), ranges_.end(), std::make_pair(start, count));
    if (IsDevice() || held == ranges_.end()) {
      SetLastError(ERROR_NOT_LOCKED);
      return false;
    }
    struct flock range = RangeLock(start, count, F_UNLCK);
    if (fcntl(fd, F_OFD_SETLK, &range) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
    ranges_.erase(held);
    return true;
  }

  // Takes the cross-process volume lock; false when another handle has it.
  bool Lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lockFd_ >= 0) return true;
    const std::string name = volume           ? "volume-" + volume->guid + ".lock"
                             : dynamicVolume ? "volume-" + dynamicVolume->guid + ".lock"
                                             : "disk-" + std::to_string(layout.diskNumber) + ".lock";
    const int fd = OpenStateLockFile(name);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    lockFd_ = fd;
    return true;
  }
  bool Unlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lockFd_ < 0) {
      SetLastError(ERROR_NOT_LOCKED);
      return false;
    }
    close(lockFd_);
    lockFd_ = -1;
    return true;
  }

 private:
  static uint64_t Offset(const OVERLAPPED& ov) { return (static_cast<uint64_t>(ov.OffsetHigh) << 32) | ov.Offset; }
  static uint64_t RangeEnd(uint64_t start, uint64_t count) {
    return count > UINT64_MAX - start ? UINT64_MAX : start + count;
  }
  // The fcntl form of a range; one that reaches past the largest offset
  // runs to the end of every file (length 0).
  static struct flock RangeLock(uint64_t start, uint64_t count, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(start);
    range.l_len = count > static_cast<uint64_t>(INT64_MAX) - start ? 0 : static_cast<off_t>(count);
    return range;
  }
  uint64_t CurrentSize() const {
    uint64_t size = 0;
    return Size(&size) ? size : 0;
  }
  // A plain file's write (no disk: no lock, no journal). An append handle's
  // descriptor is in append mode: each write lands at the end.
  bool WriteFileBytes(const void* buffer, uint64_t length, uint64_t offset, uint64_t* put) {
    const int failed = append ? WriteAll(fd, buffer, length, put) : WriteAllAt(fd, buffer, length, offset, put);
    if (failed == 0) return true;
    SetLastError(failed == kWroteNothing ? ERROR_WRITE_FAULT : platform::ErrorFromErrno(failed));
    return false;
  }
  // Writes through the disk and drops the page caches that would otherwise
  // serve stale data: the disk's own and its partition nodes', which Linux
  // keeps apart from the disk's (a write through the disk does not reach
  // them).
  void FlushDevice() {
    fsync(fd);
    ioctl(fd, BLKFLSBUF, 0);
    FlushPartitionNodes(fd);
  }

  std::mutex mutex_;  // guards position_, lockFd_ and ranges_
  uint64_t position_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // byte ranges locked through this handle: start, count
  std::atomic<bool> dirty_{false};  // set by writers that may not hold mutex_
  std::atomic<bool> folderSynced_{false};  // createdFolder synced once
  int lockFd_ = -1;
};

bool StartsWithCi(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// True for names that CreateFile takes as devices rather than files.
bool IsDeviceName(const std::string& name) {
  std::string rest;
  if (StartsWithCi(name, "\\\\.\\") || StartsWithCi(name, "\\\\?\\") || StartsWithCi(name, "\\??\\")) {
    rest = name.substr(4);
  } else if (StartsWithCi(name, "\\Device\\")) {
    return true;
  } else {
    return false;
  }
  // "\\?\C:\dir\file" is a file path in long form; "\\.\C:" is the volume.
  if (IsDriveLetterPath(rest)) return rest.size() == 2;
  return true;
}

// A snapshot's read-only view: a window onto its copy that answers like the
// volume it was taken of.
HANDLE OpenShadow(const ShadowCopyView& view, bool write) {
  auto object = std::make_shared<FileObject>();
  object->fd = view.fd;
  if (write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;  // the object closes the descriptor
  }
  const DeviceTarget original = ResolveDeviceName(view.originalVolume);
  if (original.kind == DeviceTarget::Kind::DynamicVolume) {
    DynamicLayout dynamic;
    std::string why;
    if (!ReadDynamicLayout(*original.dynamicVolume, &dynamic, &why) ||
        !ReadDiskLayout(*dynamic.disks.begin(), &object->layout)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    object->kind = FileObject::Kind::DynamicVolume;
    object->dynamicVolume = original.dynamicVolume;
    object->dynamicLayout = dynamic;
    object->length = view.length;
    return RegisterHandle(object);
  }
  if (original.kind != DeviceTarget::Kind::Volume || !ReadDiskLayout(original.diskNumber, &object->layout)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  object->kind = FileObject::Kind::Volume;
  object->volume = original.volume;
  object->length = view.length;
  return RegisterHandle(object);
}

// FILE_FLAG_NO_BUFFERING on a disk or volume: transfers bypass the page
// cache (O_DIRECT), so buffers, offsets and lengths must be aligned as the
// device requires (a misaligned transfer fails with ERROR_INVALID_PARAMETER,
// as on Windows). Where the file system behind an image refuses O_DIRECT the
// handle is cached: the flag only concerns speed, and a flush makes writes
// durable either way.
int OpenDeviceFile(const std::string& path, bool write, bool unbuffered) {
  const int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (unbuffered) {
    const int fd = open(path.c_str(), flags | O_DIRECT);
    if (fd >= 0 || errno != EINVAL) return fd;
  }
  return open(path.c_str(), flags);
}

// A dynamic volume opens as on Windows; when its layout cannot be served
// whole, the handle still answers the volume's disk extents, and its data
// and other controls fail with ERROR_UNRECOGNIZED_VOLUME (the reason is on
// standard error).
HANDLE OpenDynamicVolume(const DynamicVolume& described, bool write) {
  auto object = std::make_shared<FileObject>();
  object->kind = FileObject::Kind::DynamicVolume;
  object->dynamicVolume = described;
  object->writable = write;
  DynamicLayout dynamic;
  std::string why;
  if (!ReadDynamicLayout(described, &dynamic, &why)) {
    std::fprintf(stderr, "layer: dynamic volume %s cannot be served: %s\n", described.guid.c_str(), why.c_str());
    return RegisterHandle(object);
  }
  auto io = std::make_shared<DynamicVolumeIo>();
  if (!io->Open(dynamic, write) || !ReadDiskLayout(*dynamic.disks.begin(), &object->layout)) return INVALID_HANDLE_VALUE;
  object->dynamicLayout = dynamic;
  object->dynamicIo = io;
  object->length = dynamic.sizeBytes;
  return RegisterHandle(object);
}

HANDLE OpenDevice(const std::string& name, bool write, DWORD creation, DWORD flags) {
  if (creation != OPEN_EXISTING && creation != OPEN_ALWAYS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (ShadowCopyView view; OpenShadowCopy(name, &view)) return OpenShadow(view, write);
  const DeviceTarget target = ResolveDeviceName(name);
  if (target.kind == DeviceTarget::Kind::DynamicVolume) return OpenDynamicVolume(*target.dynamicVolume, write);
  if (target.kind != DeviceTarget::Kind::Disk && target.kind != DeviceTarget::Kind::Volume) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<FileObject>();
  if (!ReadDiskLayout(target.diskNumber, &object->layout)) return INVALID_HANDLE_VALUE;
  object->fd = OpenDeviceFile(object->layout.path, write, (flags & FILE_FLAG_NO_BUFFERING) != 0);
  if (object->fd < 0) {
    SetLastError(errno == EACCES || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  object->writable = write;
  object->blockDevice = object->layout.blockDevice;
  if (target.kind == DeviceTarget::Kind::Disk) {
    object->kind = FileObject::Kind::Disk;
    object->length = object->layout.sizeBytes;
  } else {
    object->kind = FileObject::Kind::Volume;
    object->volume = target.volume;
    object->base = target.volume->partition.startByte;
    object->length = target.volume->partition.lengthBytes;
  }
  return RegisterHandle(object);
}

// The open(2) flags of a file's access and creation. False with
// ERROR_INVALID_PARAMETER for an unknown creation, or one that truncates
// without write access.
bool OpenFlags(bool read, bool write, bool append, DWORD creation, int* flags) {
  *flags = (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY) | (append ? O_APPEND : 0);
  switch (creation) {
    case CREATE_NEW: *flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: *flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: *flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: *flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
  }
  if ((*flags & O_TRUNC) && !write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

HANDLE OpenFile(const std::string& name, bool read, bool write, bool append, DWORD creation, DWORD attributes,
                const SECURITY_ATTRIBUTES* security) {
  std::string native;
  if (!ResolveWindowsPath(name, &native)) return INVALID_HANDLE_VALUE;
  int flags = 0;
  if (!OpenFlags(read, write, append, creation, &flags)) return INVALID_HANDLE_VALUE;
  // Non-blocking while opening, so a pipe is refused rather than waited on.
  flags |= O_CLOEXEC | O_NONBLOCK;
  if (attributes & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
  const bool existed = access(native.c_str(), F_OK) == 0;
  mode_t mode = NewFileMode(security, 0644);
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= 0444;
  auto object = std::make_shared<FileObject>();
  object->fd = open(native.c_str(), flags, mode);
  if (object->fd < 0) {
    const int err = errno;
    SetLastError(err == EEXIST ? ERROR_FILE_EXISTS
                 : err == EISDIR ? ERROR_ACCESS_DENIED
                 : err == ELOOP && (attributes & FILE_FLAG_OPEN_REPARSE_POINT) ? ERROR_CANT_ACCESS_FILE
                                                                              : ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (fstat(object->fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
      fcntl(object->fd, F_SETFL, fcntl(object->fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  object->writable = write;
  object->append = append;
  if (!existed && (flags & O_CREAT)) object->createdFolder = FolderOf(native);
  HANDLE handle = RegisterHandle(object);
  SetLastError((existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                  : ERROR_SUCCESS);
  return handle;
}

// Output helpers for DeviceIoControl.
template <class T>
bool Answer(const T& value, void* out, DWORD outSize, DWORD* returned) {
  if (out == nullptr || outSize < sizeof(T)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(out, &value, sizeof(T));
  if (returned) *returned = sizeof(T);
  return true;
}

// Sectors a GPT's header and entry array take at each end of the disk (the
// front also has the protective MBR before them).
uint64_t GptTableSectors(const DiskLayout& layout) {
  return 1 + (kGptEntryArrayBytes + layout.sectorBytes - 1) / layout.sectorBytes;
}

DISK_GEOMETRY Geometry(const DiskLayout& layout) {
  DISK_GEOMETRY g{};
  g.MediaType = FixedMedia;
  g.TracksPerCylinder = kTracksPerCylinder;
  g.SectorsPerTrack = kSectorsPerTrack;
  g.BytesPerSector = layout.sectorBytes;
  g.Cylinders.QuadPart =
      static_cast<LONGLONG>(layout.sizeBytes / (uint64_t{kTracksPerCylinder} * kSectorsPerTrack * layout.sectorBytes));
  return g;
}

PARTITION_INFORMATION_EX PartitionInfo(const DiskLayout& layout, const PartitionEntry& p) {
  PARTITION_INFORMATION_EX info{};
  info.PartitionStyle = layout.style == PARTITION_STYLE_GPT ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
  info.StartingOffset.QuadPart = static_cast<LONGLONG>(p.startByte);
  info.PartitionLength.QuadPart = static_cast<LONGLONG>(p.lengthBytes);
  info.PartitionNumber = p.number;
  if (info.PartitionStyle == PARTITION_STYLE_GPT) {
    info.Gpt.PartitionType = p.gptType;
    info.Gpt.PartitionId = p.gptId;
    info.Gpt.Attributes = p.gptAttributes;
    for (size_t i = 0; i < p.gptName.size() && i < 36; ++i) info.Gpt.Name[i] = p.gptName[i];
  } else {
    info.Mbr.PartitionType = p.mbrType;
    info.Mbr.BootIndicator = p.bootable;
    info.Mbr.RecognizedPartition = p.mbrType != PARTITION_ENTRY_UNUSED && p.number != 0;
    info.Mbr.HiddenSectors = static_cast<DWORD>(p.startByte / layout.sectorBytes);
  }
  return info;
}

// The whole disk as a partition (what a disk handle answers).
PartitionEntry WholeDisk(const DiskLayout& layout) {
  PartitionEntry whole;
  whole.lengthBytes = layout.sizeBytes;
  return whole;
}

bool DriveLayout(const FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  DiskLayout layout;
  if (!ReadDiskLayout(object.layout.diskNumber, &layout)) return false;
  std::vector<PARTITION_INFORMATION_EX> entries;
  if (layout.style == PARTITION_STYLE_MBR) {
    for (uint32_t slot = 0; slot < 4; ++slot) {
      PARTITION_INFORMATION_EX e{};
      e.PartitionStyle = PARTITION_STYLE_MBR;
      for (const auto& p : layout.partitions)
        if (p.slot == slot) e = PartitionInfo(layout, p);
      for (const auto& c : layout.containers)
        if (c.slot == slot) e = PartitionInfo(layout, c);
      entries.push_back(e);
    }
    for (const auto& p : layout.partitions)
      if (p.slot >= 4) entries.push_back(PartitionInfo(layout, p));
  } else {
    for (const auto& p : layout.partitions) entries.push_back(PartitionInfo(layout, p));
  }
  const size_t needed = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                        std::max<size_t>(entries.size(), 1) * sizeof(PARTITION_INFORMATION_EX);
  if (out == nullptr || outSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memset(out, 0, needed);
  auto* d = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(out);
  d->PartitionStyle = static_cast<DWORD>(layout.style);
  d->PartitionCount = static_cast<DWORD>(entries.size());
  if (layout.style == PARTITION_STYLE_MBR) {
    d->Mbr.Signature = layout.mbrSignature;
  } else if (layout.style == PARTITION_STYLE_GPT) {
    d->Gpt.DiskId = layout.gptDiskId;
    const uint64_t tableBytes = GptTableSectors(layout) * layout.sectorBytes;
    const uint64_t usableStart = tableBytes + layout.sectorBytes;
    d->Gpt.StartingUsableOffset.QuadPart = static_cast<LONGLONG>(usableStart);
    const uint64_t usableEnd = layout.sizeBytes > tableBytes ? layout.sizeBytes - tableBytes : 0;
    d->Gpt.UsableLength.QuadPart = usableEnd > usableStart ? static_cast<LONGLONG>(usableEnd - usableStart) : 0;
    d->Gpt.MaxPartitionCount = 128;
  }
  std::memcpy(d->PartitionEntry, entries.data(), entries.size() * sizeof(PARTITION_INFORMATION_EX));
  if (returned) *returned = static_cast<DWORD>(needed);
  return true;
}

bool ZeroRange(const FileObject& object, const DiskWriteLock& held, uint64_t offset, uint64_t length) {
  const std::vector<uint8_t> zeros(length, 0);
  uint64_t put = 0;
  return WriteDisk(held, object.layout.diskNumber, object.fd, offset, zeros.data(), length, &put);
}

// Removes the partition table: the MBR's entries and signature, and for GPT
// also the primary and backup headers and entry arrays.
bool DeleteLayout(FileObject& object) {
  if (!object.writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const unsigned disk = object.layout.diskNumber;
  DiskTableLock lock(disk);
  DiskLayout layout;
  if (!ReadDiskLayout(disk, &layout)) return false;
  const uint64_t sector = layout.sectorBytes;
  if (layout.sizeBytes < sector) return true;
  const std::vector<VolumeRef> before = DiskVolumes(disk);
  const DiskWriteLock held(disk, DiskWriteLock::Mode::Shared);
  if (!ZeroRange(object, held, kMbrEntriesOffset, kBootRecordBytes - kMbrEntriesOffset)) return false;
  if (layout.style == PARTITION_STYLE_GPT) {
    const uint64_t tail = GptTableSectors(layout) * sector;
    if (layout.sizeBytes >= tail + sector && !ZeroRange(object, held, sector, tail)) return false;
    if (layout.sizeBytes >= 2 * tail + sector && !ZeroRange(object, held, layout.sizeBytes - tail, tail)) return false;
  }
  if (!object.Flush()) return false;
  RebindVolumeNames(disk, before);  // the removed volumes' letters are free again
  return true;
}

bool UpdateProperties(FileObject& object) {
  // Image files: tables are read afresh on every query.
  if (object.blockDevice) {
    object.Flush();
    if (ioctl(object.fd, BLKRRPART, 0) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
  }
  return NoteDiskRescan(object.layout.diskNumber);
}

// The extents of a dynamic volume; as many as fit, with ERROR_MORE_DATA when
// not all do.
bool DynamicExtents(const DynamicVolume& volume, void* out, DWORD outSize, DWORD* returned) {
  if (out == nullptr || outSize < sizeof(VOLUME_DISK_EXTENTS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  auto* answer = static_cast<VOLUME_DISK_EXTENTS*>(out);
  const size_t room = (outSize - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
  const size_t count = std::min(room, volume.extents.size());
  answer->NumberOfDiskExtents = static_cast<DWORD>(volume.extents.size());
  for (size_t i = 0; i < count; ++i) {
    DISK_EXTENT extent{};
    extent.DiskNumber = volume.extents[i].disk;
    extent.StartingOffset.QuadPart = static_cast<LONGLONG>(volume.extents[i].offset);
    extent.ExtentLength.QuadPart = static_cast<LONGLONG>(volume.extents[i].length);
    std::memcpy(static_cast<uint8_t*>(out) + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT), &extent,
                sizeof extent);
  }
  if (returned) *returned = static_cast<DWORD>(offsetof(VOLUME_DISK_EXTENTS, Extents) + count * sizeof(DISK_EXTENT));
  if (count < volume.extents.size()) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  return true;
}

// A dynamic volume answers as one partition of the volume's length at
// offset 0 of its own, with the file-system type of the database.
PARTITION_INFORMATION_EX DynamicPartitionInfo(const DynamicLayout& dynamic) {
  PARTITION_INFORMATION_EX info{};
  info.PartitionStyle = PARTITION_STYLE_MBR;
  info.PartitionLength.QuadPart = static_cast<LONGLONG>(dynamic.sizeBytes);
  info.Mbr.PartitionType = dynamic.partitionType;
  info.Mbr.RecognizedPartition = true;
  return info;
}

// The controls a dynamic volume served whole answers beyond those of every handle.
bool DynamicControl(FileObject& object, DWORD code, void* out, DWORD outSize, DWORD* returned) {
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
      return Answer(Geometry(object.layout), out, outSize, returned);
    case IOCTL_DISK_GET_LENGTH_INFO: {
      GET_LENGTH_INFORMATION info{};
      info.Length.QuadPart = static_cast<LONGLONG>(object.length);
      return Answer(info, out, outSize, returned);
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
      return Answer(DynamicPartitionInfo(*object.dynamicLayout), out, outSize, returned);
    case IOCTL_DISK_GET_PARTITION_INFO: {
      const PARTITION_INFORMATION_EX ex = DynamicPartitionInfo(*object.dynamicLayout);
      PARTITION_INFORMATION info{};
      info.PartitionLength = ex.PartitionLength;
      info.PartitionType = ex.Mbr.PartitionType;
      info.RecognizedPartition = ex.Mbr.RecognizedPartition;
      return Answer(info, out, outSize, returned);
    }
    default:
      break;
  }
  SetLastError(ERROR_INVALID_FUNCTION);
  return false;
}

bool Control(FileObject& object, DWORD code, void* out, DWORD outSize, DWORD* returned) {
  const bool isDynamic = object.kind == FileObject::Kind::DynamicVolume;
  if (isDynamic) {
    // A dynamic volume that cannot be served whole answers its extents alone.
    if (code == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)
      return DynamicExtents(*object.dynamicVolume, out, outSize, returned);
    if (!object.ServedWhole()) return false;
  }
  // Controls every disk and volume handle answers alike.
  switch (code) {
    case IOCTL_DISK_IS_WRITABLE:
      if (!object.writable) SetLastError(ERROR_WRITE_PROTECT);
      return object.writable;
    case FSCTL_LOCK_VOLUME:
      return object.Lock();
    case FSCTL_UNLOCK_VOLUME:
      return object.Unlock();
    case FSCTL_DISMOUNT_VOLUME:
      return true;
    default:
      break;
  }
  if (isDynamic) return DynamicControl(object, code, out, outSize, returned);
  const bool isVolume = object.kind == FileObject::Kind::Volume;
  const DiskLayout& layout = object.layout;
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
      return Answer(Geometry(layout), out, outSize, returned);
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
      struct {
        DISK_GEOMETRY geometry;
        LARGE_INTEGER size;
      } answer{Geometry(layout), {}};
      answer.size.QuadPart = static_cast<LONGLONG>(layout.sizeBytes);
      return Answer(answer, out, outSize, returned);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      GET_LENGTH_INFORMATION info{};
      info.Length.QuadPart = static_cast<LONGLONG>(object.length);
      return Answer(info, out, outSize, returned);
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
      return Answer(PartitionInfo(layout, isVolume ? object.volume->partition : WholeDisk(layout)), out, outSize,
                    returned);
    case IOCTL_DISK_GET_PARTITION_INFO: {
      const PARTITION_INFORMATION_EX ex = PartitionInfo(layout, isVolume ? object.volume->partition : WholeDisk(layout));
      PARTITION_INFORMATION info{};
      info.StartingOffset = ex.StartingOffset;
      info.PartitionLength = ex.PartitionLength;
      info.PartitionNumber = ex.PartitionNumber;
      if (ex.PartitionStyle == PARTITION_STYLE_MBR) {
        info.HiddenSectors = ex.Mbr.HiddenSectors;
        info.PartitionType = ex.Mbr.PartitionType;
        info.BootIndicator = ex.Mbr.BootIndicator;
        info.RecognizedPartition = ex.Mbr.RecognizedPartition;
      }
      return Answer(info, out, outSize, returned);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
      if (isVolume) break;
      return DriveLayout(object, out, outSize, returned);
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
      if (!isVolume) break;
      VOLUME_DISK_EXTENTS extents{};
      extents.NumberOfDiskExtents = 1;
      extents.Extents[0].DiskNumber = object.volume->diskNumber;
      extents.Extents[0].StartingOffset.QuadPart = static_cast<LONGLONG>(object.volume->partition.startByte);
      extents.Extents[0].ExtentLength.QuadPart = static_cast<LONGLONG>(object.volume->partition.lengthBytes);
      return Answer(extents, out, outSize, returned);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      STORAGE_DEVICE_NUMBER number{FILE_DEVICE_DISK, layout.diskNumber, isVolume ? object.volume->partition.number : 0};
      return Answer(number, out, outSize, returned);
    }
    case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
      if (isVolume) break;
      return DeleteLayout(object);
    case IOCTL_DISK_UPDATE_PROPERTIES:
      return UpdateProperties(object);
    default:
      break;
  }
  SetLastError(ERROR_INVALID_FUNCTION);
  return false;
}

}  // namespace
}  // namespace platform

using platform::FileObject;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, SECURITY_ATTRIBUTES* security, DWORD creation, DWORD flags,
                   HANDLE) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool write = (access & platform::kWriteAccess) != 0;
  const bool read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0 || !write;
  const bool append = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0 && (access & FILE_APPEND_DATA) != 0;
  if (platform::OnCrashThread()) {
    // Inside an unhandled-exception filter: nothing that allocates or locks.
    int openFlags = 0;
    if (!platform::OpenFlags(read, write, append, creation, &openFlags)) return INVALID_HANDLE_VALUE;
    return platform::OpenCrashFile(name, openFlags);
  }
  const std::string text(name);
  if (HANDLE driver; platform::OpenDriverDevice(text, &driver)) return driver;
  if (platform::IsDeviceName(text)) return platform::OpenDevice(text, write, creation, flags);
  return platform::OpenFile(text, read, write, append, creation, flags, security);
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD creation,
                   DWORD flags, HANDLE templateFile) {
  if (name == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string narrow = platform::Narrow(name);
  return CreateFileA(narrow.c_str(), access, share, security, creation, flags, templateFile);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  if (read) *read = 0;
  if (auto pipe = std::dynamic_pointer_cast<platform::PipeEnd>(platform::LookupHandle(file))) {
    if (overlapped != nullptr || (buffer == nullptr && toRead != 0)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return pipe->Read(buffer, toRead, read);
  }
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (buffer == nullptr && toRead != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->Read(buffer, toRead, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
  if (platform::IsCrashFile(file)) return platform::WriteCrashFile(file, buffer, toWrite, written);
  if (written) *written = 0;
  if (auto pipe = std::dynamic_pointer_cast<platform::PipeEnd>(platform::LookupHandle(file))) {
    if (overlapped != nullptr || (buffer == nullptr && toWrite != 0)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return pipe->Write(buffer, toWrite, written);
  }
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (buffer == nullptr && toWrite != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->Write(buffer, toWrite, written, overlapped);
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return INVALID_SET_FILE_POINTER;
  const int64_t move = distanceHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                           static_cast<uint32_t>(distance))
                                    : distance;
  // Without a high part the new position must fit in 32 bits; otherwise the
  // call fails and the pointer stays.
  const uint64_t limit = distanceHigh ? static_cast<uint64_t>(INT64_MAX) : 0xFFFFFFFFull;
  uint64_t position = 0;
  if (!object->Seek(move, method, &position, limit)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = static_cast<LONG>(position >> 32);
  SetLastError(ERROR_SUCCESS);  // tells a position of 0xFFFFFFFF from a failure
  return static_cast<DWORD>(position);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  uint64_t position = 0;
  if (!object->Seek(distance.QuadPart, method, &position)) return FALSE;
  if (newPosition) newPosition->QuadPart = static_cast<LONGLONG>(position);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t bytes = 0;
  if (!object->Size(&bytes)) return FALSE;
  size->QuadPart = static_cast<LONGLONG>(bytes);
  return TRUE;
}

DWORD GetFinalPathNameByHandleA(HANDLE file, LPSTR path, DWORD size, DWORD) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return 0;
  if (object->IsDevice()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
  }
  std::error_code error;
  const std::string resolved =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(object->fd), error).string();
  if (error || resolved.empty() || resolved.front() != '/') {
    SetLastError(error ? platform::ErrorFromErrno(error.value()) : ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (resolved.size() >= size || path == nullptr) return static_cast<DWORD>(resolved.size() + 1);
  std::memcpy(path, resolved.c_str(), resolved.size() + 1);
  return static_cast<DWORD>(resolved.size());
}

BOOL FlushFileBuffers(HANDLE file) {
  if (platform::IsCrashFile(file)) return platform::FlushCrashFile(file);
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (!object->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return object->Flush();
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPOVERLAPPED) {
  if (returned) *returned = 0;
  auto any = platform::LookupHandle(device);
  if (auto driver = std::dynamic_pointer_cast<platform::ControlDevice>(any))
    return driver->Control(code, in, inSize, out, outSize, returned) ? TRUE : FALSE;
  auto object = std::dynamic_pointer_cast<FileObject>(any);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!object->IsDevice()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  return platform::Control(*object, code, out, outSize, returned) ? TRUE : FALSE;
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (overlapped == nullptr || overlapped->hEvent != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t start = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const uint64_t count = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  return object->LockRange(start, count, (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0,
                           (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0)
             ? TRUE
             : FALSE;
}

BOOL UnlockFileEx(HANDLE file, DWORD, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t start = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const uint64_t count = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  return object->UnlockRange(start, count) ? TRUE : FALSE;
}

BOOL ReplaceFileA(LPCSTR replaced, LPCSTR replacement, LPCSTR backup, DWORD, LPVOID exclude, LPVOID reserved) {
  if (replaced == nullptr || replacement == nullptr || exclude != nullptr || reserved != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (backup != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::string oldPath, newPath;
  if (!platform::ResolveWindowsPath(replaced, &oldPath) || !platform::ResolveWindowsPath(replacement, &newPath))
    return FALSE;
  struct stat old {};
  if (stat(oldPath.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The replacement itself, never a file a link points to.
  const int fd = open(newPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  struct stat fresh {};
  // Synced with its new permissions before it takes the old file's place.
  const bool moded =
      fstat(fd, &fresh) == 0 && S_ISREG(fresh.st_mode) && fchmod(fd, old.st_mode & 07777) == 0 && fsync(fd) == 0;
  close(fd);
  if (!moded) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (rename(newPath.c_str(), oldPath.c_str()) != 0) {
    SetLastError(errno == EXDEV ? ERROR_NOT_SAME_DEVICE : ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    return FALSE;
  }
  const std::string folder = platform::FolderOf(oldPath);
  bool synced = platform::SyncFolder(folder);
  if (platform::FolderOf(newPath) != folder) synced = platform::SyncFolder(platform::FolderOf(newPath)) && synced;
  if (!synced) return FALSE;  // swapped, but not known to be on the disk
  return TRUE;
}
