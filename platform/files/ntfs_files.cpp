/*
 * Mounts an NTFS volume with libntfs-3g through a device whose callbacks confine every read and
 * write to the partition's window, or route them through a dynamic volume's layout.
 * OpenNtfsSession takes a process-wide mutex and, when writing, the disk write locks. It then
 * allocates the device around a Window and mounts it, and the NtfsSession keeps the mutex, the
 * Window and the volume until Close unmounts them. Paths are resolved name by name from the root
 * by reading each folder's index. Every operation opens the records it needs and closes them
 * before it returns.
 */
#include "ntfs_files.h"

// libntfs-3g's headers declare BOOL, TRUE and FALSE of their own, so this
// file includes no Windows header.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "disk_writer.h"
#include "held_writes.h"
#include "read_write_all.h"

// After the C++ headers: libntfs-3g defines min and max as macros.
extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace platform {
namespace {

// The sector size reported to the library through BLKSSZGET.
constexpr int kSectorSize = 512;

// One mutex for the whole library, held by each session from mount to unmount, so this code mounts
// at most one NTFS volume at a time in the process.
std::mutex& LibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

// The device the library reads: the window of the disk image or block device,
// or a dynamic volume through its layout. A session that writes holds the
// write lock of the disk (of every disk of a dynamic volume) from before the
// mount to after the unmount, so a snapshot falls between file operations,
// never inside one.
struct Window {
  // The disk number passed to WriteDisk and SyncHeldWrites.
  unsigned disk = 0;
  // Taken only for writing sessions on plain windows; DevPwrite writes nothing without it.
  std::optional<DiskWriteLock> writeLock;
  std::shared_ptr<const DynamicLayout> dynamic;
  std::optional<DynamicWriteLocks> dynamicLocks;  // dynamic volumes, writing sessions
  std::unique_ptr<DynamicVolumeIo> dynamicIo;     // dynamic volumes, while open
  std::string path;
  // Where the partition starts on the device; positions the library gives are relative to it.
  uint64_t offset = 0;
  // Bounds every read and write and is reported as the device's size.
  uint64_t length = 0;
  int fd = -1;
  // The current position for DevRead, DevWrite and DevSeek, relative to the window.
  int64_t position = 0;
};

// d_private carries the Window handed to ntfs_device_alloc.
Window* WindowOf(ntfs_device* dev) { return static_cast<Window*>(dev->d_private); }

// Opens the image or device, or the dynamic volume's I/O, with the access the library asks for; a
// second open of the same device fails with EBUSY. A read-only open marks the device read-only,
// which DevPwrite and DevSync then honour.
int DevOpen(ntfs_device* dev, int flags) {
  Window* w = WindowOf(dev);
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  const bool readOnly = (flags & O_ACCMODE) == O_RDONLY;
  if (w->dynamic) {
    w->dynamicIo = std::make_unique<DynamicVolumeIo>();
    if (!w->dynamicIo->Open(*w->dynamic, !readOnly)) {
      w->dynamicIo.reset();
      errno = EIO;
      return -1;
    }
  } else {
    w->fd = open(w->path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (w->fd < 0) return -1;
  }
  if (readOnly) NDevSetReadOnly(dev);
  NDevSetOpen(dev);
  w->position = 0;
  return 0;
}

// A writing device syncs before closing. A failed sync or close still closes the device and clears
// the open flag, but returns -1.
int DevClose(ntfs_device* dev) {
  Window* w = WindowOf(dev);
  if (!NDevOpen(dev)) {
    errno = EBADF;
    return -1;
  }
  int result = 0;
  if (w->dynamicIo) {
    if (!NDevReadOnly(dev) && !w->dynamicIo->Sync()) result = -1;
    w->dynamicIo.reset();
  } else {
    if (!NDevReadOnly(dev) && !SyncHeldWrites(w->disk, w->fd)) result = -1;
    if (close(w->fd) != 0) result = -1;
    w->fd = -1;
  }
  NDevClearOpen(dev);
  return result;
}

s64 DevPread(ntfs_device* dev, void* buffer, s64 count, s64 offset) {
  Window* w = WindowOf(dev);
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // A read that starts at or past the window's end returns 0 bytes, as at end of file. A read
  // crossing the end is cut short: with length 1000, offset 900 and count 512 it reads 100 bytes.
  if (static_cast<uint64_t>(offset) >= w->length) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), w->length - static_cast<uint64_t>(offset));
  if (w->dynamicIo) {
    if (!w->dynamicIo->Read(static_cast<uint64_t>(offset), buffer, n)) {
      errno = EIO;
      return -1;
    }
    return static_cast<s64>(n);
  }
  uint64_t got = 0;
  const int failed = ReadAllAt(w->fd, buffer, n, w->offset + static_cast<uint64_t>(offset), &got);
  // A partial read succeeds with the bytes obtained; only a read that got nothing reports the
  // error.
  if (failed != 0 && got == 0) {
    errno = failed;
    return -1;
  }
  return static_cast<s64>(got);
}

s64 DevPwrite(ntfs_device* dev, const void* buffer, s64 count, s64 offset) {
  Window* w = WindowOf(dev);
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (NDevReadOnly(dev)) {
    errno = EROFS;
    return -1;
  }
  // The write must lie wholly inside the window; comparing count with length minus offset avoids
  // overflowing offset plus count. With length 1000, offset 900 and count 200 the write is
  // refused, not cut short.
  if (static_cast<uint64_t>(offset) > w->length || static_cast<uint64_t>(count) > w->length - static_cast<uint64_t>(offset)) {
    errno = ENOSPC;  // never outside the partition
    return -1;
  }
  if (w->dynamicIo) {
    if (!w->dynamicLocks) {
      errno = EROFS;
      return -1;
    }
    if (!w->dynamicIo->Write(*w->dynamicLocks, static_cast<uint64_t>(offset), buffer, static_cast<uint64_t>(count))) {
      errno = EIO;
      return -1;
    }
    NDevSetDirty(dev);
    return count;
  }
  if (!w->writeLock) {
    errno = EROFS;
    return -1;
  }
  // Recorded in the write journal, then written.
  uint64_t put = 0;
  const bool ok = WriteDisk(*w->writeLock, w->disk, w->fd, w->offset + static_cast<uint64_t>(offset), buffer,
                            static_cast<uint64_t>(count), &put);
  // The device is marked dirty once any byte has landed, even if the write then fails.
  if (put > 0) NDevSetDirty(dev);
  // A partial write returns the bytes written; only a write that put nothing returns -1.
  if (!ok && put == 0) return -1;
  return static_cast<s64>(put);
}

// A position may lie past the window's end, where DevPread returns 0 and DevPwrite refuses. An
// overflowing or negative target gives EINVAL and leaves the position unchanged.
s64 DevSeek(ntfs_device* dev, s64 offset, int whence) {
  Window* w = WindowOf(dev);
  int64_t origin = 0;
  if (whence == SEEK_CUR) origin = w->position;
  else if (whence == SEEK_END) origin = static_cast<int64_t>(w->length);
  else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(origin, offset, &target) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  w->position = target;
  return target;
}

// Reading or writing at the current position moves it by the bytes actually transferred.
s64 DevRead(ntfs_device* dev, void* buffer, s64 count) {
  const s64 r = DevPread(dev, buffer, count, WindowOf(dev)->position);
  if (r > 0) WindowOf(dev)->position += r;
  return r;
}

s64 DevWrite(ntfs_device* dev, const void* buffer, s64 count) {
  const s64 r = DevPwrite(dev, buffer, count, WindowOf(dev)->position);
  if (r > 0) WindowOf(dev)->position += r;
  return r;
}

// A read-only device has nothing to flush.
int DevSync(ntfs_device* dev) {
  if (NDevReadOnly(dev)) return 0;
  if (WindowOf(dev)->dynamicIo) return WindowOf(dev)->dynamicIo->Sync() ? 0 : -1;
  return SyncHeldWrites(WindowOf(dev)->disk, WindowOf(dev)->fd) ? 0 : -1;
}

// Reports a regular file of the window's length whatever the underlying device is, keeping only
// the permission bits of the image or block device; a dynamic volume gets 0600.
int DevStat(ntfs_device* dev, struct stat* st) {
  if (WindowOf(dev)->dynamicIo) {
    *st = {};
    st->st_mode = S_IFREG | 0600;
  } else if (fstat(WindowOf(dev)->fd, st) != 0) {
    return -1;
  }
  st->st_mode = S_IFREG | (st->st_mode & 07777);
  st->st_size = static_cast<off_t>(WindowOf(dev)->length);
  return 0;
}

// Answers only the size and sector-size queries, both from the window; any other request fails
// with ENOTTY.
int DevIoctl(ntfs_device* dev, unsigned long request, void* arg) {
  switch (request) {
    case BLKGETSIZE64:
      *static_cast<uint64_t*>(arg) = WindowOf(dev)->length;
      return 0;
    case BLKSSZGET:
      *static_cast<int*>(arg) = kSectorSize;
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

ntfs_device_operations g_windowOps = {DevOpen,  DevClose, DevSeek, DevRead,  DevWrite,
                                      DevPread, DevPwrite, DevSync, DevStat, DevIoctl};

// The library's errors go to standard error, without the notice that a
// deleted path was not in its path cache (the layer does not use that cache).
int LogHandler(const char*, const char*, int, u32 level, void*, const char* format, va_list args) {
  // Prints only error, error-with-errno and critical messages; every lower level is dropped.
  if (!(level & (NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR | NTFS_LOG_LEVEL_CRITICAL))) return 0;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  // 34 is the length of the compared prefix.
  if (std::strncmp(text, "Could not delete inode cache entry", 34) == 0) return 0;
  const size_t length = std::strlen(text);
  // Adds a newline only when the message lacks one.
  return std::fprintf(stderr, "layer: libntfs-3g: %s%s", text, length && text[length - 1] == '\n' ? "" : "\n");
}

// A name in the library's UTF-16; empty on a conversion failure.
class Utf16Name {
 public:
  // ntfs_mbstoucs allocates the buffer that the destructor frees, and returns the length, negative
  // on failure.
  explicit Utf16Name(const std::string& name) { length_ = ntfs_mbstoucs(name.c_str(), &text_); }
  ~Utf16Name() { free(text_); }
  Utf16Name(const Utf16Name&) = delete;
  Utf16Name& operator=(const Utf16Name&) = delete;
  // Accepts 1 to 255 UTF-16 units, which fits the u8 length the library's calls take.
  bool ok() const { return text_ != nullptr && length_ > 0 && length_ <= 255; }
  ntfschar* text() const { return text_; }
  int length() const { return length_; }

 private:
  ntfschar* text_ = nullptr;
  int length_ = -1;
};

// The path text ntfs_delete takes next to the inodes: {"a","b"} gives "/a/b", an empty list "/".
std::string JoinPath(const PathParts& parts) {
  std::string path;
  for (const auto& p : parts) path += "/" + p;
  return path.empty() ? "/" : path;
}

// Drops the last name; each caller here checks first that the list is not empty.
PathParts Parent(const PathParts& parts) { return PathParts(parts.begin(), parts.end() - 1); }

// A name read from a folder's index, with the full reference, sequence number included, of its
// record.
struct RawEntry {
  std::string name;
  MFT_REF mref;
};

// Called by ntfs_readdir for each index entry, and appends the name and reference to the vector in
// context. It returns 0 in every case, so a name that fails to convert is skipped rather than
// ending the listing.
int CollectEntry(void* context, const ntfschar* name, const int nameLength, const int nameType, const s64,
                 const MFT_REF mref, const unsigned) {
  if (nameType == FILE_NAME_DOS) return 0;  // the short alias of a long name
  if (MREF(mref) < FILE_first_user) return 0;  // the volume's own system files and "."
  char* text = nullptr;
  if (ntfs_ucstombs(name, nameLength, &text, 0) < 0) return 0;
  std::string entry(text);
  free(text);
  if (entry == "." || entry == "..") return 0;
  static_cast<std::vector<RawEntry>*>(context)->push_back({entry, mref});
  return 0;
}

// Tests the record's directory flag, not the Windows attribute bits.
bool IsFolder(const ntfs_inode* ni) { return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

// Owns the library lock, the Window and the mounted volume. The destructor calls Close, so a
// session dropped without it still unmounts and unlocks.
class NtfsSession : public FileSystemSession {
 public:
  NtfsSession(std::unique_lock<std::mutex> lock, std::unique_ptr<Window> window, ntfs_volume* volume)
      : lock_(std::move(lock)), window_(std::move(window)), volume_(volume) {}
  ~NtfsSession() override { Close(); }
  NtfsSession(const NtfsSession&) = delete;
  NtfsSession& operator=(const NtfsSession&) = delete;

  FileStatus List(const PathParts& folder, std::vector<DirEntry>* entries) override {
    entries->clear();
    FileStatus status = FileStatus::kOk;
    ntfs_inode* dir = OpenPath(folder, &status);
    // A missing listed folder is a folder on the way, so kNotFound becomes kPathNotFound; a file
    // named as a folder is treated the same way.
    if (!dir) return status == FileStatus::kNotFound ? FileStatus::kPathNotFound : status;
    if (!IsFolder(dir)) {
      ntfs_inode_close(dir);
      return FileStatus::kPathNotFound;
    }
    std::vector<RawEntry> raw;
    s64 position = 0;
    // One call enumerates the whole index through CollectEntry; errno is saved before closing the
    // folder can change it.
    const int r = ntfs_readdir(dir, &position, &raw, CollectEntry);
    const int err = errno;
    ntfs_inode_close(dir);
    if (r != 0) return StatusFromErrno(err);
    for (const auto& e : raw) {
      // The index entries carry only names and references, so each entry's record is opened for
      // its flags and size.
      ntfs_inode* ni = ntfs_inode_open(volume_, MREF(e.mref));
      if (!ni) continue;  // an entry the library cannot open is not listed
      DirEntry entry;
      entry.name = e.name;
      // The record's Windows flags limited to the settable bits; the directory bit comes from the
      // record flag.
      entry.attributes = le32_to_cpu(ni->flags) & kAttrSettable;
      if (IsFolder(ni)) {
        entry.attributes |= kAttrDirectory;
      } else {
        entry.size = static_cast<uint64_t>(ni->data_size);
      }
      ntfs_inode_close(ni);
      entries->push_back(entry);
    }
    return FileStatus::kOk;
  }

  FileStatus Read(const PathParts& file, std::string* data) override {
    FileStatus status = FileStatus::kOk;
    ntfs_inode* ni = OpenFile(file, &status);
    if (!ni) return status;
    status = ReadData(ni, data);
    ntfs_inode_close(ni);
    return status;
  }

  // Reads the unnamed data attribute piece by piece up to the size measured at open. 10 bytes with
  // pieceBytes 4 give 4, 4 and 2, and an empty file never calls take.
  FileStatus ReadPieces(const PathParts& file, size_t pieceBytes,
                        const std::function<bool(std::string_view)>& take) override {
    FileStatus status = FileStatus::kOk;
    ntfs_inode* ni = OpenFile(file, &status);
    if (!ni) return status;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) {
      status = StatusFromErrno(errno);
    } else if (na->data_size < 0 || static_cast<uint64_t>(na->data_size) > kMaxDriveFileBytes) {
      status = FileStatus::kTooLarge;
    } else {
      std::string buffer(pieceBytes, '\0');
      for (s64 offset = 0; offset < na->data_size; offset += static_cast<s64>(pieceBytes)) {
        const s64 size = std::min(static_cast<s64>(pieceBytes), na->data_size - offset);
        if (!ReadBytes(na, offset, size, buffer.data())) {
          // A piece that cannot be read whole ends the read with kFailed.
          status = FileStatus::kFailed;
          break;
        }
        if (!take(std::string_view(buffer.data(), static_cast<size_t>(size)))) break;
      }
    }
    if (na) ntfs_attr_close(na);
    ntfs_inode_close(ni);
    return status;
  }

  FileStatus Create(const PathParts& file, const std::string& data) override {
    if (file.empty()) return FileStatus::kAccessDenied;
    FileStatus status = FileStatus::kOk;
    ntfs_inode* dir = OpenPath(Parent(file), &status);
    if (!dir) return status == FileStatus::kNotFound ? FileStatus::kPathNotFound : status;
    Utf16Name name(file.back());
    // A name that fails to convert, is empty or is over 255 UTF-16 units gives kFailed.
    if (!name.ok()) {
      ntfs_inode_close(dir);
      return FileStatus::kFailed;
    }
    // Flags 0 leave the new file with no Windows attribute bits; S_IFREG makes a file record.
    ntfs_inode* ni = ntfs_create(dir, const_cpu_to_le32(0), name.text(), static_cast<u8>(name.length()), S_IFREG);
    if (!ni) {
      status = StatusFromErrno(errno);
      ntfs_inode_close(dir);
      return status;
    }
    status = WriteData(ni, data);
    if (status != FileStatus::kOk) {
      // Take the half-written file away again; ntfs_delete closes both inodes.
      ntfs_delete(volume_, JoinPath(file).c_str(), ni, dir, name.text(), static_cast<u8>(name.length()));
      return status;
    }
    if (ntfs_inode_close_in_dir(ni, dir) != 0) status = StatusFromErrno(errno);  // the name's copy in the folder's index
    if (ntfs_inode_close(dir) != 0 && status == FileStatus::kOk) status = StatusFromErrno(errno);
    return status;
  }

  // The inode joins the record number with its sequence number, so a record reused for another
  // file gives a different identity; device stays 0.
  FileStatus Identify(const PathParts& file, const DirEntry&, FileIdentity* identity) override {
    FileStatus status = FileStatus::kOk;
    ntfs_inode* ni = OpenFile(file, &status);
    if (!ni) return status;
    *identity = FileIdentity{};
    identity->inode = MK_MREF(ni->mft_no, le16_to_cpu(ni->mrec->sequence_number));
    identity->size = ni->data_size < 0 ? 0 : static_cast<uint64_t>(ni->data_size);
    identity->modified = sle64_to_cpu(ni->last_data_change_time);
    identity->changed = sle64_to_cpu(ni->last_mft_change_time);
    ntfs_inode_close(ni);
    return FileStatus::kOk;
  }

  // Writes each piece at its offset in the unnamed data attribute and stops at the first failure.
  // A close error is reported only when every write succeeded.
  FileStatus WriteAt(const PathParts& file, const std::vector<FilePiece>& pieces) override {
    FileStatus status = FileStatus::kOk;
    ntfs_inode* ni = OpenFile(file, &status);
    if (!ni) return status;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) status = StatusFromErrno(errno);
    for (size_t i = 0; na && i < pieces.size() && status == FileStatus::kOk; ++i)
      status = WriteBytes(na, pieces[i].offset, pieces[i].data);
    if (na) ntfs_attr_close(na);
    if (ntfs_inode_close(ni) != 0 && status == FileStatus::kOk) status = StatusFromErrno(errno);
    return status;
  }

  FileStatus MakeFolder(const PathParts& folder, bool) override {
    // The root always exists, so an empty path is kExists.
    if (folder.empty()) return FileStatus::kExists;
    FileStatus status = FileStatus::kOk;
    ntfs_inode* dir = OpenPath(Parent(folder), &status);
    if (!dir) return status == FileStatus::kNotFound ? FileStatus::kPathNotFound : status;
    Utf16Name name(folder.back());
    ntfs_inode* ni = name.ok() ? ntfs_create(dir, const_cpu_to_le32(0), name.text(), static_cast<u8>(name.length()), S_IFDIR)
                               : nullptr;
    status = ni ? FileStatus::kOk : StatusFromErrno(errno);
    if (ni && ntfs_inode_close_in_dir(ni, dir) != 0) status = StatusFromErrno(errno);
    if (ntfs_inode_close(dir) != 0 && status == FileStatus::kOk) status = StatusFromErrno(errno);
    return status;
  }

  // Resolves the parent and the entry to references first, then opens both records and hands them
  // to ntfs_delete; the folder flag is not used.
  FileStatus Remove(const PathParts& path, bool) override {
    if (path.empty()) return FileStatus::kAccessDenied;
    MFT_REF dirRef = 0, ref = 0;
    FileStatus status = LookupRef(Parent(path), &dirRef);
    if (status == FileStatus::kOk) status = LookupRef(path, &ref);
    if (status != FileStatus::kOk) return status;
    Utf16Name name(path.back());
    if (!name.ok()) return FileStatus::kFailed;
    ntfs_inode* dir = ntfs_inode_open(volume_, dirRef);
    ntfs_inode* ni = dir ? ntfs_inode_open(volume_, ref) : nullptr;
    if (!ni) {
      status = StatusFromErrno(errno);
      if (dir) ntfs_inode_close(dir);
      return status;
    }
    // ntfs_delete closes `ni` and `dir` in every case.
    if (ntfs_delete(volume_, JoinPath(path).c_str(), ni, dir, name.text(), static_cast<u8>(name.length())) != 0)
      status = StatusFromErrno(errno);
    return status;
  }

  // A new link under the new name, then the old name's removal.
  FileStatus Rename(const PathParts& from, const PathParts& to) override {
    if (from.empty() || to.empty()) return FileStatus::kAccessDenied;
    MFT_REF ref = 0, fromDirRef = 0, toDirRef = 0;
    FileStatus status = LookupRef(from, &ref);
    if (status == FileStatus::kOk) status = LookupRef(Parent(from), &fromDirRef);
    if (status == FileStatus::kOk) status = LookupRef(Parent(to), &toDirRef);
    // A missing source is reported as kPathNotFound as well, not only a missing folder.
    if (status != FileStatus::kOk) return status == FileStatus::kNotFound ? FileStatus::kPathNotFound : status;
    Utf16Name oldName(from.back());
    Utf16Name newName(to.back());
    if (!oldName.ok() || !newName.ok()) return FileStatus::kFailed;
    // Each inode is opened once: the library keeps no shared in-memory copy.
    ntfs_inode* ni = ntfs_inode_open(volume_, ref);
    ntfs_inode* fromDir = ni ? ntfs_inode_open(volume_, fromDirRef) : nullptr;
    // In a rename inside one folder, e.g. {"a","x"} to {"a","y"}, fromDir serves both roles. The
    // MREF comparison ignores sequence numbers.
    ntfs_inode* toDir = MREF(toDirRef) == MREF(fromDirRef) ? fromDir : (fromDir ? ntfs_inode_open(volume_, toDirRef) : nullptr);
    if (!ni || !fromDir || !toDir) {
      status = StatusFromErrno(errno);
      if (toDir && toDir != fromDir) ntfs_inode_close(toDir);
      if (fromDir) ntfs_inode_close(fromDir);
      if (ni) ntfs_inode_close(ni);
      return status;
    }
    // The new name is linked first, so a failure here leaves the file under its old name with
    // every inode closed.
    if (ntfs_link(ni, toDir, newName.text(), static_cast<u8>(newName.length())) != 0) {
      status = StatusFromErrno(errno);
      if (toDir != fromDir) ntfs_inode_close(toDir);
      ntfs_inode_close(fromDir);
      ntfs_inode_close(ni);
      return status;
    }
    // The target folder is closed before the delete, which takes over ni and fromDir.
    if (toDir != fromDir && ntfs_inode_close(toDir) != 0) status = StatusFromErrno(errno);
    // ntfs_delete closes `ni` and `fromDir` in every case.
    if (ntfs_delete(volume_, JoinPath(from).c_str(), ni, fromDir, oldName.text(), static_cast<u8>(oldName.length())) != 0 &&
        status == FileStatus::kOk)
      status = StatusFromErrno(errno);
    return status;
  }

  // Stores the settable bits as the little-endian 32-bit value the setter takes. OpenPath rather
  // than OpenFile is used, so folders are accepted too.
  FileStatus SetAttributes(const PathParts& path, uint32_t attributes) override {
    FileStatus status = FileStatus::kOk;
    ntfs_inode* ni = OpenPath(path, &status);
    if (!ni) return status;
    const le32 value = cpu_to_le32(attributes & kAttrSettable);
    if (ntfs_set_ntfs_attrib(ni, reinterpret_cast<const char*>(&value), sizeof value, 0) != 0)
      status = StatusFromErrno(errno);
    if (ntfs_inode_close(ni) != 0 && status == FileStatus::kOk) status = StatusFromErrno(errno);
    return status;
  }

  // A second call returns kOk at once because volume_ is cleared. The Window is freed only after
  // the unmount, since the device callbacks use it up to the last sync and close, and the library
  // lock is released last.
  FileStatus Close() override {
    if (!volume_) return FileStatus::kOk;
    const int r = ntfs_umount(volume_, FALSE);  // also frees the device
    volume_ = nullptr;
    window_.reset();
    if (lock_.owns_lock()) lock_.unlock();
    if (r != 0) {
      std::fprintf(stderr, "layer: NTFS unmount failed: %s\n", std::strerror(errno));
      return FileStatus::kFailed;
    }
    return FileStatus::kOk;
  }

 private:
  // The MFT reference of a path (the root for an empty one).
  FileStatus LookupRef(const PathParts& path, MFT_REF* ref) {
    // Starts at the root record and reads each folder's whole index to find the next name, so
    // every path component costs one listing.
    MFT_REF current = FILE_root;
    for (size_t i = 0; i < path.size(); ++i) {
      ntfs_inode* dir = ntfs_inode_open(volume_, current);
      if (!dir) return StatusFromErrno(errno);
      const bool folder = IsFolder(dir);
      std::vector<RawEntry> raw;
      s64 position = 0;
      // A file met before the last name is not read, so the next name cannot be found and the
      // result is kPathNotFound.
      const int r = folder ? ntfs_readdir(dir, &position, &raw, CollectEntry) : 0;
      const int err = errno;
      ntfs_inode_close(dir);
      if (r != 0) return StatusFromErrno(err);
      // The names come resolved, so they match exactly.
      const RawEntry* found = nullptr;
      for (const auto& e : raw)
        if (e.name == path[i]) found = &e;
      // Only a missing last name in an existing folder is kNotFound. For {"a","b"}, a missing "a"
      // gives kPathNotFound, and "a" present but "b" missing gives kNotFound.
      if (!found) return (i + 1 == path.size() && folder) ? FileStatus::kNotFound : FileStatus::kPathNotFound;
      current = MREF(found->mref);
    }
    *ref = current;
    return FileStatus::kOk;
  }

  // OpenPath for a file: a folder is refused with kAccessDenied.
  ntfs_inode* OpenFile(const PathParts& file, FileStatus* status) {
    ntfs_inode* ni = OpenPath(file, status);
    if (ni && IsFolder(ni)) {
      ntfs_inode_close(ni);
      *status = FileStatus::kAccessDenied;
      return nullptr;
    }
    return ni;
  }

  ntfs_inode* OpenPath(const PathParts& path, FileStatus* status) {
    MFT_REF ref = 0;
    *status = LookupRef(path, &ref);
    if (*status != FileStatus::kOk) return nullptr;
    // MREF strips the sequence number before the record is opened.
    ntfs_inode* ni = ntfs_inode_open(volume_, MREF(ref));
    if (!ni) *status = StatusFromErrno(errno);
    return ni;
  }

  // Checks the data attribute's length against kMaxDriveFileBytes before sizing the string, then
  // fills it through ReadBytes.
  FileStatus ReadData(ntfs_inode* ni, std::string* data) {
    data->clear();
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) return StatusFromErrno(errno);
    if (na->data_size < 0 || static_cast<uint64_t>(na->data_size) > kMaxDriveFileBytes) {
      ntfs_attr_close(na);
      return FileStatus::kTooLarge;
    }
    data->resize(static_cast<size_t>(na->data_size));
    const bool read = ReadBytes(na, 0, na->data_size, data->data());
    ntfs_attr_close(na);
    return read ? FileStatus::kOk : FileStatus::kFailed;
  }

  // Reads `size` bytes at `offset` of the open data attribute `na` into `out`.
  static bool ReadBytes(ntfs_attr* na, s64 offset, s64 size, char* out) {
    // ntfs_attr_pread may return fewer bytes than asked, so the loop repeats until all have
    // arrived; a return of 0 or less is a failure.
    for (s64 done = 0; done < size;) {
      const s64 r = ntfs_attr_pread(na, offset + done, size - done, out + done);
      if (r <= 0) return false;
      done += r;
    }
    return true;
  }

  FileStatus WriteData(ntfs_inode* ni, const std::string& data) {
    // An empty string needs no data attribute opened.
    if (data.empty()) return FileStatus::kOk;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) return StatusFromErrno(errno);
    const FileStatus status = WriteBytes(na, 0, data);
    ntfs_attr_close(na);
    return status;
  }

  // Writes all of `data` at `offset` of the open data attribute `na`.
  static FileStatus WriteBytes(ntfs_attr* na, uint64_t offset, const std::string& data) {
    s64 done = 0;
    const s64 size = static_cast<s64>(data.size());
    while (done < size) {
      const s64 r = ntfs_attr_pwrite(na, static_cast<s64>(offset) + done, size - done, data.data() + done);
      // A write that puts zero bytes without an error is taken as a full volume.
      if (r <= 0) return r < 0 ? StatusFromErrno(errno) : FileStatus::kDiskFull;
      done += r;
    }
    return FileStatus::kOk;
  }

  // Locked on LibraryMutex from OpenNtfsSession until Close.
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<Window> window_;
  // Null once Close has run.
  ntfs_volume* volume_;
};

}  // namespace

// Takes the library lock first and keeps it on success. On each failure it is released when lock
// leaves scope, and the locks already taken are released with w.
std::unique_ptr<FileSystemSession> OpenNtfsSession(const VolumeWindow& window, bool write, FileStatus* status) {
  std::unique_lock<std::mutex> lock(LibraryMutex());
  static std::once_flag logging;
  // The log handler is installed once per process.
  std::call_once(logging, [] { ntfs_log_set_handler(LogHandler); });
  auto w = std::make_unique<Window>();
  w->disk = window.disk;
  w->dynamic = window.dynamic;
  if (write && window.dynamic) {
    // A writing session on a dynamic volume locks every disk of the layout; on a plain window it
    // takes its disk's lock in shared mode.
    w->dynamicLocks.emplace(window.dynamic->disks);
    if (!w->dynamicLocks->held()) {
      *status = FileStatus::kFailed;
      return nullptr;
    }
  } else if (write) {
    w->writeLock.emplace(window.disk, DiskWriteLock::Mode::Shared);
    if (!w->writeLock->held()) {
      *status = FileStatus::kFailed;
      return nullptr;
    }
  }
  w->path = window.device;
  w->offset = window.offset;
  w->length = window.length;
  // The device keeps only a pointer to the Window, which stays at the same address when w later
  // moves into the session.
  ntfs_device* dev = ntfs_device_alloc(window.device.c_str(), 0, &g_windowOps, w.get());
  if (!dev) {
    *status = FileStatus::kFailed;
    return nullptr;
  }
  const unsigned long flags = write ? NTFS_MNT_RECOVER : NTFS_MNT_RDONLY;
  ntfs_volume* volume = ntfs_device_mount(dev, flags);
  if (!volume) {
    const int err = errno;
    // A failed mount leaves the device to be freed here. EPERM on a writing mount is then taken as
    // a hibernated volume, and EINVAL or EIO as no NTFS at all.
    ntfs_device_free(dev);
    *status = (write && err == EPERM) ? FileStatus::kHibernated
              : (err == EINVAL || err == EIO) ? FileStatus::kUnrecognized
                                              : StatusFromErrno(err);
    std::fprintf(stderr, "layer: cannot mount the NTFS volume at %llu of %s: %s\n",
                 static_cast<unsigned long long>(window.offset), window.device.c_str(), std::strerror(err));
    return nullptr;
  }
  *status = FileStatus::kOk;
  // The session takes over the lock, the Window and the volume.
  return std::make_unique<NtfsSession>(std::move(lock), std::move(w), volume);
}

}  // namespace platform
