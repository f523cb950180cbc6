/*
 * Serves Windows file calls and the platform drive-file helpers over drive letters and native
 * paths. Each call turns its path into a Location with Locate, then runs one operation through
 * WithSession. WithSession opens a DriveSession, which takes the volume's lock files and picks an
 * NTFS or FAT back end from the boot sector (or opens a folder session), runs a lambda against it
 * and closes it. Inside the lambda, Resolve maps written names to stored ones ignoring case.
 * Write, WriteAt and Replace add read-only refusals, write-beside-then-swap replacement and
 * identity checks over the FileSystemSession. A FileStatus becomes the last error through ErrorOf,
 * and a few calls override that code afterwards.
 */
#include "drive_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "disk_device.h"
#include "fat_files.h"
#include "file_system.h"
#include "folder_files.h"
#include "handle.h"
#include "layer_state.h"
#include "machine.h"
#include "ntfs_files.h"
#include "security_descriptor.h"
#include "volume_naming.h"
#include "win_path.h"

namespace platform {
namespace {

// Only the first sector of a volume is read to choose its back end; Open refuses a window shorter
// than this.
constexpr size_t kBootSectorBytes = 512;
// Also the temporary name that a case-only rename in MoveFileA passes through.
constexpr const char* kReplaceSuffix = ".~new";  // the new contents, before they are swapped in

// Where a path lies: a folder (a folder drive or a native path) or a volume.
struct Location {
  bool volume = false;
  std::string root;     // folder
  VolumeWindow window;  // volume
  std::string guid;     // volume
  PathParts parts;      // below the root, as written
  // Two folders share a drive when their roots match, two volumes when their GUIDs match. A native
  // absolute path (root "/") and a relative one (root ".") count as different drives, so MoveFileA
  // between them copies and deletes instead of renaming.
  bool SameDrive(const Location& other) const {
    return volume == other.volume && root == other.root && guid == other.guid;
  }
};

// Rejects control characters and the reserved <>:"|?*; ':' is among them, so a component such as
// "a:b" fails. An empty name passes.
bool ValidName(const std::string& name) {
  for (unsigned char c : name)
    if (c < 0x20 || std::strchr("<>:\"|?*", c)) return false;
  return true;
}

// Sets the last error and returns false in one statement; with the comma operator it also ends
// functions that return a handle or a pointer.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Maps a back end's FileStatus to the Win32 error left for the caller. A hibernated volume reads
// as access denied, and any value outside the switch falls back to ERROR_IO_DEVICE.
DWORD ErrorOf(FileStatus status) {
  switch (status) {
    case FileStatus::kOk: return ERROR_SUCCESS;
    case FileStatus::kNotFound: return ERROR_FILE_NOT_FOUND;
    case FileStatus::kPathNotFound: return ERROR_PATH_NOT_FOUND;
    case FileStatus::kExists: return ERROR_ALREADY_EXISTS;
    case FileStatus::kAccessDenied: return ERROR_ACCESS_DENIED;
    case FileStatus::kNotEmpty: return ERROR_DIR_NOT_EMPTY;
    case FileStatus::kDiskFull: return ERROR_DISK_FULL;
    case FileStatus::kHibernated: return ERROR_ACCESS_DENIED;
    case FileStatus::kUnrecognized: return ERROR_UNRECOGNIZED_VOLUME;
    case FileStatus::kTooLarge: return ERROR_FILE_TOO_LARGE;
    case FileStatus::kChanged: return ERROR_FILE_INVALID;
    case FileStatus::kFailed: return ERROR_IO_DEVICE;
  }
  return ERROR_IO_DEVICE;
}

// `wildcards`: the last component may hold * and ? (a search pattern). A
// volume is found in `listing`, which an operation locating several paths
// shares, so each disk's table is read once per operation.
bool Locate(std::string_view path, Location* where, VolumeListing* listing, bool wildcards = false) {
  // A copy, so the long-form prefix can be stripped: "\\?\C:\x" becomes "C:\x".
  std::string text(path);
  if (text.rfind("\\\\?\\", 0) == 0) text = text.substr(4);  // long form
  if (text.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  std::string rest = text;
  // A letter and colon: the machine description's folder drives are checked first, and any other
  // letter is looked up as the device "\\.\X:" among the disks' volumes.
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    rest = text.substr(2);
    auto machine = CurrentMachine();
    if (machine && machine->drives.count(letter)) {
      where->root = machine->drives.at(letter);
    } else {
      const DeviceTarget target = ResolveDeviceName(std::string("\\\\.\\") + letter + ":", listing);
      if (target.kind == DeviceTarget::Kind::DynamicVolume) {
        // The dynamic volume's layout is read now. The window names the first of its disks, starts
        // at 0, spans the whole volume and carries the layout for DriveSession::Open to read
        // through.
        auto dynamic = std::make_shared<DynamicLayout>();
        std::string why;
        if (!ReadDynamicLayout(*target.dynamicVolume, dynamic.get(), &why)) {
          std::fprintf(stderr, "layer: dynamic volume %s cannot be served: %s\n", target.dynamicVolume->guid.c_str(),
                       why.c_str());
          return Fail(ERROR_UNRECOGNIZED_VOLUME);
        }
        where->volume = true;
        where->guid = dynamic->guid;
        where->window = {*dynamic->disks.begin(), "dynamic volume " + dynamic->guid, 0, dynamic->sizeBytes, dynamic};
      } else {
        // The listing that found the volume read its disk already.
        if (target.kind != DeviceTarget::Kind::Volume) return Fail(ERROR_PATH_NOT_FOUND);
        where->volume = true;
        where->guid = target.volume->guid;
        where->window = {target.diskNumber, target.volume->diskPath, target.volume->partition.startByte,
                         target.volume->partition.lengthBytes, nullptr};
      }
    }
  } else {
    where->root.assign(1, text[0] == '/' || text[0] == '\\' ? '/' : '.');
  }
  where->parts = PathComponents(rest);
  // Every component is checked. For a search pattern, * and ? are dropped from the last one first,
  // so "C:\logs\*.txt" checks ".txt" and passes, while a wildcard in a folder component fails with
  // ERROR_INVALID_NAME.
  for (size_t i = 0; i < where->parts.size(); ++i) {
    std::string name = where->parts[i];
    if (wildcards && i + 1 == where->parts.size()) std::erase_if(name, [](char c) { return c == '*' || c == '?'; });
    if (!ValidName(name)) return Fail(ERROR_INVALID_NAME);
  }
  return true;
}

// Holds an flock on a lock file of the state folder.
class StateLock {
 public:
  StateLock() = default;
  // Closing the descriptor releases the flock, so a lock lasts as long as its StateLock.
  ~StateLock() {
    if (fd_ >= 0) close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // False with the last error set; `wait` blocks until the lock is free.
  bool Take(const std::string& name, bool wait) {
    fd_ = OpenStateLockFile(name);
    if (fd_ < 0) return false;
    // An interrupted flock is retried. Any other failure, including EWOULDBLOCK when `wait` is
    // false and the lock is held, becomes ERROR_SHARING_VIOLATION and leaves fd_ at -1.
    for (;;) {
      if (flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
      if (errno != EINTR) break;
    }
    close(fd_);
    fd_ = -1;
    return Fail(ERROR_SHARING_VIOLATION);
  }

 private:
  int fd_ = -1;
};

// One opened file system, under the volume's locks.
class DriveSession {
 public:
  // Null with the last error set.
  static std::unique_ptr<DriveSession> Open(const Location& where, bool write) {
    auto session = std::make_unique<DriveSession>();
    // Folder drives and native paths take no lock and read no boot sector.
    if (!where.volume) {
      session->fs_ = OpenFolderSession(where.root);
      return session;
    }
    // Operations on a volume queue behind each other; a volume held for a
    // pass is refused rather than waited for.
    if (!session->filesLock_.Take("files-" + where.guid + ".lock", true)) return nullptr;
    // The files lock is taken first, so callers queue on it; only then is the volume lock tried
    // once. On failure the session is dropped, and its destructor closes the files lock.
    if (!session->volumeLock_.Take("volume-" + where.guid + ".lock", false)) {
      std::fprintf(stderr, "layer: volume %s is locked by another user\n", where.guid.c_str());
      return nullptr;
    }
    // The boot sector is read at the window's start. A dynamic volume is read through its own I/O;
    // a partition is read with pread at its byte offset on the disk device. A window under 512
    // bytes or a short read fails with ERROR_IO_DEVICE.
    uint8_t boot[kBootSectorBytes] = {};
    bool read = false;
    if (where.window.dynamic) {
      DynamicVolumeIo io;
      read = where.window.length >= sizeof boot && io.Open(*where.window.dynamic, false) && io.Read(0, boot, sizeof boot);
    } else {
      const int fd = open(where.window.device.c_str(), O_RDONLY | O_CLOEXEC);
      read = fd >= 0 && where.window.length >= sizeof boot &&
             pread(fd, boot, sizeof boot, static_cast<off_t>(where.window.offset)) == sizeof boot;
      if (fd >= 0) close(fd);
    }
    if (!read) return Fail(ERROR_IO_DEVICE), nullptr;
    FileStatus status = FileStatus::kUnrecognized;
    // The NTFS OEM name sits at byte 3; FAT32 writes its type label at 82 and FAT12/16 at 54. FAT
    // is only tried on plain partitions, so a dynamic volume that is not NTFS stays kUnrecognized.
    if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) {
      session->fs_ = OpenNtfsSession(where.window, write, &status);
    } else if (!where.window.dynamic && (std::memcmp(boot + 82, "FAT32", 5) == 0 || std::memcmp(boot + 54, "FAT", 3) == 0)) {
      session->fs_ = OpenFatSession(where.window, &status);
    }
    // status keeps kUnrecognized when no signature matched, which gives ERROR_UNRECOGNIZED_VOLUME;
    // otherwise it carries the back end's reason.
    if (!session->fs_) {
      if (status == FileStatus::kHibernated)
        std::fprintf(stderr, "layer: volume %s holds a hibernated system and is not written\n", where.guid.c_str());
      return Fail(ErrorOf(status)), nullptr;
    }
    return session;
  }

  FileSystemSession& fs() { return *fs_; }

  // Finds `parts` ignoring case. kOk: `resolved` holds the stored names and
  // `entry` the last one. kNotFound: only the last is missing; `resolved`
  // ends with it as written.
  FileStatus Resolve(const PathParts& parts, PathParts* resolved, DirEntry* entry) {
    // Starts at the root. With empty parts the result is kOk and entry is a nameless folder, which
    // callers use to refuse the root.
    resolved->clear();
    *entry = DirEntry{"", kAttrDirectory, 0};
    for (size_t i = 0; i < parts.size(); ++i) {
      // A name stored exactly as written is the one chosen, so it needs no
      // listing where the back end can look it up; others are matched in
      // the folder's list.
      std::vector<DirEntry> entries;
      const DirEntry* found = nullptr;
      DirEntry exact;
      // The candidate is pushed only for the lookup and then popped, so a failed lookup leaves
      // resolved naming the folder to list.
      resolved->push_back(parts[i]);
      const bool looked = fs_->Lookup(*resolved, &exact);
      resolved->pop_back();
      if (looked) {
        found = &exact;
      } else {
        const FileStatus listed = fs_->List(*resolved, &entries);
        // A missing parent folder reads as kPathNotFound, so kNotFound is kept for a missing last
        // component.
        if (listed != FileStatus::kOk) return listed == FileStatus::kNotFound ? FileStatus::kPathNotFound : listed;
        // An exact spelling wins and ends the scan; otherwise the first case-insensitive match is
        // kept. With "Log" and "LOG" listed and "log" written, "Log" is chosen.
        for (const auto& e : entries) {
          if (e.name == parts[i]) {
            found = &e;
            break;
          }
          if (!found && SameName(e.name, parts[i])) found = &e;
        }
      }
      const bool last = i + 1 == parts.size();
      if (!found) {
        if (!last) return FileStatus::kPathNotFound;
        resolved->push_back(parts[i]);
        return FileStatus::kNotFound;
      }
      // The stored spelling replaces the written one, so the next step's lookup and the back end
      // see the name as it is on disk.
      resolved->push_back(found->name);
      *entry = *found;
      // A link on the way is walked through, as Windows walks through links
      // in a path; one to a file fails at the next listing.
      if (!last && !(found->attributes & (kAttrDirectory | kAttrReparsePoint))) return FileStatus::kPathNotFound;
    }
    return FileStatus::kOk;
  }

  // The identity of the file at `parts` (FileIdentity); kAccessDenied for a folder.
  FileStatus Identify(const PathParts& parts, FileIdentity* identity) {
    PathParts resolved;
    DirEntry entry;
    const FileStatus status = Resolve(parts, &resolved, &entry);
    if (status != FileStatus::kOk) return status;
    // The root and folders have no identity here; both give kAccessDenied.
    if (parts.empty() || (entry.attributes & kAttrDirectory)) return FileStatus::kAccessDenied;
    return fs_->Identify(resolved, entry, identity);
  }

  // kOk when the file at `parts` is still `expected`, kChanged when it is
  // another file, or gone.
  FileStatus Expect(const PathParts& parts, const FileIdentity& expected) {
    FileIdentity now;
    const FileStatus status = Identify(parts, &now);
    // A vanished file is treated as replaced, so the caller's check fails with ERROR_FILE_INVALID
    // rather than ERROR_FILE_NOT_FOUND.
    if (status == FileStatus::kNotFound) return FileStatus::kChanged;
    if (status != FileStatus::kOk) return status;
    return now == expected ? FileStatus::kOk : FileStatus::kChanged;
  }

  // Creates or replaces a file; `attributes` (when not 0) are set on it.
  // With `identity`, only the file it names is replaced (kChanged, nothing
  // written, for another), and it then gets the new file's.
  FileStatus Write(const PathParts& parts, const std::string& data, bool replace, uint32_t attributes,
                   FileIdentity* identity = nullptr) {
    // The check runs first and in the same session, so a mismatch writes nothing.
    if (identity != nullptr) {
      const FileStatus same = Expect(parts, *identity);
      if (same != FileStatus::kOk) return same;
    }
    PathParts resolved;
    DirEntry entry;
    FileStatus status = Resolve(parts, &resolved, &entry);
    if (status == FileStatus::kNotFound) {
      // resolved holds the stored folder names and the new name as written, so the file is created
      // in the existing folder under the caller's spelling.
      status = fs_->Create(resolved, data);
    } else if (status == FileStatus::kOk) {
      if (!replace) return FileStatus::kExists;
      if (parts.empty() || (entry.attributes & (kAttrDirectory | kAttrReadOnly))) return FileStatus::kAccessDenied;
      // The old file's settable attributes are passed on so that the replacement keeps them.
      status = Replace(resolved, data, entry.attributes & kAttrSettable);
    }
    // Explicit attributes, as CopyFileA passes, are applied last, over those kept from a replaced
    // file.
    if (status == FileStatus::kOk && attributes != 0) status = fs_->SetAttributes(resolved, attributes & kAttrSettable);
    // On success the caller's identity is refreshed to the new file's, since a replace creates a
    // new file.
    if (status == FileStatus::kOk && identity != nullptr) status = Identify(parts, identity);
    return status;
  }

  // Writes `pieces` into an existing file: in place where the back end
  // can, else by replacing the file with its contents and the pieces. With
  // `identity` as Write.
  FileStatus WriteAt(const PathParts& parts, const std::vector<FilePiece>& pieces, FileIdentity* identity = nullptr) {
    if (identity != nullptr) {
      const FileStatus same = Expect(parts, *identity);
      if (same != FileStatus::kOk) return same;
    }
    FileStatus status = WriteAtUnchecked(parts, pieces);
    if (status == FileStatus::kOk && identity != nullptr) status = Identify(parts, identity);
    return status;
  }

 private:
  FileStatus WriteAtUnchecked(const PathParts& parts, const std::vector<FilePiece>& pieces) {
    PathParts resolved;
    DirEntry entry;
    const FileStatus status = Resolve(parts, &resolved, &entry);
    if (status != FileStatus::kOk) return status;
    if (parts.empty() || (entry.attributes & (kAttrDirectory | kAttrReadOnly))) return FileStatus::kAccessDenied;
    // Back ends that write in place change only the pieces' bytes; for the rest the file is read,
    // patched and replaced whole.
    if (fs_->WritesInPlace()) return fs_->WriteAt(resolved, pieces);
    std::string data;
    const FileStatus read = fs_->Read(resolved, &data);
    if (read != FileStatus::kOk) return read;
    // Pieces are applied in order, and later ones overwrite earlier overlaps. A 6-byte file given
    // a 4-byte piece at offset 10 grows to 14 bytes, with bytes 6 to 9 zero-filled.
    for (const auto& piece : pieces) {
      if (piece.offset + piece.data.size() > kMaxDriveFileBytes) return FileStatus::kTooLarge;
      if (data.size() < piece.offset + piece.data.size()) data.resize(piece.offset + piece.data.size(), '\0');
      data.replace(piece.offset, piece.data.size(), piece.data);
    }
    return Replace(resolved, data, entry.attributes & kAttrSettable);
  }

  // The new contents go beside the file first; only then is the old file
  // removed and the new one renamed in.
  FileStatus Replace(const PathParts& file, const std::string& data, uint32_t attributes) {
    // The temporary name is the file's stored name plus ".~new", in the same folder.
    PathParts temp = file;
    temp.back() += kReplaceSuffix;
    PathParts resolvedTemp;
    DirEntry tempEntry;
    // A leftover of that name, folder or file, is removed first so that Create can succeed.
    if (Resolve(temp, &resolvedTemp, &tempEntry) == FileStatus::kOk) {
      const FileStatus removed = fs_->Remove(resolvedTemp, (tempEntry.attributes & kAttrDirectory) != 0);
      if (removed != FileStatus::kOk) return removed;
    }
    FileStatus status = fs_->Create(temp, data);
    if (status != FileStatus::kOk) return status;
    // Attributes go on the new file before the swap so the renamed file carries them; a lone
    // archive bit is not written.
    if (attributes != kAttrArchive) status = fs_->SetAttributes(temp, attributes);
    // The old file is removed only after the new contents are written. If setting attributes or
    // removing fails, the temporary file is removed and the old file stays as it was.
    if (status == FileStatus::kOk) status = fs_->Remove(file, false);
    if (status != FileStatus::kOk) {
      fs_->Remove(temp, false);
      return status;
    }
    return fs_->Rename(temp, file);
  }

  // Declared before fs_, these are destroyed after it, so the file system is closed before the
  // locks are released; filesLock_ is released last.
  StateLock filesLock_;
  StateLock volumeLock_;
  std::unique_ptr<FileSystemSession> fs_;
};

// Runs `op` on an opened session of the path's drive and closes it; a close
// that fails (the volume not written back) fails the call.
template <class Op>
bool WithSession(const Location& where, bool write, Op op) {
  // Open returns null with the last error set, so the call fails with Open's error.
  auto session = DriveSession::Open(where, write);
  if (!session) return false;
  const FileStatus status = op(*session);
  // Close runs even when op failed. op's error wins over close's, so a failed close is reported
  // only after a successful op.
  const FileStatus closed = session->fs().Close();
  if (status != FileStatus::kOk) return Fail(ErrorOf(status));
  if (closed != FileStatus::kOk) return Fail(ErrorOf(closed));
  return true;
}

template <class Op>
bool WithPath(std::string_view path, bool write, Op op) {
  Location where;
  VolumeListing listing;
  if (!Locate(path, &where, &listing)) return false;
  // `where` outlives the session, so op receives its parts by reference.
  return WithSession(where, write, [&](DriveSession& s) { return op(s, where.parts); });
}

// Reads the whole file and its attributes in one read-only session. CopyFileA passes its own
// listing here and then to the target's Locate, so each disk's table is read once.
bool ReadWithAttributes(std::string_view path, std::string* data, uint32_t* attributes, VolumeListing* listing) {
  Location where;
  if (!Locate(path, &where, listing)) return false;
  return WithSession(where, false, [&](DriveSession& s) {
    const PathParts& parts = where.parts;
    PathParts resolved;
    DirEntry entry;
    const FileStatus status = s.Resolve(parts, &resolved, &entry);
    if (status != FileStatus::kOk) return status;
    if (entry.attributes & kAttrDirectory) return FileStatus::kAccessDenied;
    *attributes = entry.attributes;
    return s.fs().Read(resolved, data);
  });
}

// Compares component by component, ignoring case: {A,B} is a prefix of {a,b,C} and of itself.
bool IsPrefix(const PathParts& prefix, const PathParts& path) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (!SameName(prefix[i], path[i])) return false;
  return true;
}

// The search state behind a FindFirstFileA handle.
class FindObject : public KernelObject {
 public:
  // A snapshot of the matches taken at FindFirstFileA, so later changes to the folder are not
  // seen; `next` indexes the entry FindNextFileA returns.
  std::vector<DirEntry> entries;
  size_t next = 0;
};

// Times stay zero. Attributes of 0 report FILE_ATTRIBUTE_NORMAL, the 64-bit size is split into
// high and low halves, and a name longer than cFileName is cut to fit with its terminator.
void FillFindData(const DirEntry& entry, WIN32_FIND_DATAA* data) {
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = entry.attributes ? entry.attributes : FILE_ATTRIBUTE_NORMAL;
  data->nFileSizeHigh = static_cast<DWORD>(entry.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(entry.size);
  std::snprintf(data->cFileName, sizeof data->cFileName, "%s", entry.name.c_str());
}

}  // namespace

// Maps errno values to FileStatus. EISDIR and EROFS count as access denied, EDQUOT as a full disk,
// and any unlisted value as kFailed.
FileStatus StatusFromErrno(int err) {
  switch (err) {
    case ENOENT: return FileStatus::kNotFound;
    case ENOTDIR: return FileStatus::kPathNotFound;
    case EEXIST: return FileStatus::kExists;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return FileStatus::kAccessDenied;
    case ENOTEMPTY: return FileStatus::kNotEmpty;
    case ENOSPC:
    case EDQUOT: return FileStatus::kDiskFull;
    case EFBIG: return FileStatus::kTooLarge;
    default: return FileStatus::kFailed;
  }
}

// Compares ASCII case only, through tolower on unsigned bytes. Names of different lengths never
// match.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool WildcardMatch(std::string_view mask, std::string_view name) {
  // Both "*" and "*.*" match every name, including names without a dot such as "README".
  if (mask == "*.*" || mask == "*") return true;
  // Iterative match with one backtrack point for the last '*'.
  size_t m = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || std::tolower(static_cast<unsigned char>(mask[m])) ==
                                                  std::tolower(static_cast<unsigned char>(name[n])))) {
      ++m;
      ++n;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      mark = n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

bool ReadDriveFile(std::string_view path, std::string* data) {
  // The attributes are read but not returned; the listing is local to this call.
  uint32_t attributes = 0;
  VolumeListing listing;
  return ReadWithAttributes(path, data, &attributes, &listing);
}

bool ReadDriveFilePieces(std::string_view path, size_t pieceBytes, const std::function<bool(std::string_view)>& take,
                         FileIdentity* identity) {
  // A zero size would hand out no bytes, so it is refused with ERROR_INVALID_PARAMETER.
  if (pieceBytes == 0) return Fail(ERROR_INVALID_PARAMETER);
  return WithPath(path, false, [&](DriveSession& s, const PathParts& parts) {
    PathParts resolved;
    DirEntry entry;
    FileStatus status = s.Resolve(parts, &resolved, &entry);
    if (status != FileStatus::kOk) return status;
    if (entry.attributes & kAttrDirectory) return FileStatus::kAccessDenied;
    // The identity is taken in the same session as the read, before any byte is handed out.
    if (identity != nullptr) status = s.fs().Identify(resolved, entry, identity);
    if (status != FileStatus::kOk) return status;
    return s.fs().ReadPieces(resolved, pieceBytes, take);
  });
}

bool ReadDriveFileHead(std::string_view path, size_t headBytes, std::string* head, FileIdentity* identity) {
  // Cleared first, so head stays empty unless a piece arrives.
  head->clear();
  if (headBytes == 0) return Fail(ERROR_INVALID_PARAMETER);
  return ReadDriveFilePieces(
      path, headBytes,
      [&](std::string_view piece) {
        // Only the first piece, at most headBytes long, is kept; returning false ends the read.
        head->assign(piece);
        return false;
      },
      identity);
}

bool WriteDriveFile(std::string_view path, const std::string& data, bool replace, FileIdentity* identity) {
  Location where;
  VolumeListing listing;
  if (!Locate(path, &where, &listing)) return false;
  bool exists = false;
  const bool ok = WithSession(where, true, [&](DriveSession& s) {
    // Attributes of 0: a replaced file keeps its own, and a new one gets none set here.
    const FileStatus status = s.Write(where.parts, data, replace, 0, identity);
    exists = status == FileStatus::kExists;
    return status;
  });
  // WithSession set ERROR_ALREADY_EXISTS for kExists; this call reports ERROR_FILE_EXISTS instead.
  if (exists) SetLastError(ERROR_FILE_EXISTS);
  return ok;
}

bool WriteDriveFileAt(std::string_view path, const std::vector<FilePiece>& pieces, FileIdentity* identity) {
  return WithPath(path, true,
                  [&](DriveSession& s, const PathParts& parts) { return s.WriteAt(parts, pieces, identity); });
}

}  // namespace platform

using platform::DirEntry;
using platform::DriveSession;
using platform::FileStatus;
using platform::PathParts;

BOOL DeleteFileA(LPCSTR path) {
  if (!path) return platform::Fail(ERROR_PATH_NOT_FOUND);
  return platform::WithPath(path, true, [](DriveSession& s, const PathParts& parts) {
    PathParts resolved;
    DirEntry entry;
    const FileStatus status = s.Resolve(parts, &resolved, &entry);
    if (status != FileStatus::kOk) return status;
    // Windows refuses to delete a read-only file; the file systems would not.
    if (parts.empty() || (entry.attributes & (platform::kAttrDirectory | platform::kAttrReadOnly)))
      return FileStatus::kAccessDenied;
    // Passing false removes a file; folders were refused above.
    return s.fs().Remove(resolved, false);
  });
}

BOOL CreateDirectoryA(LPCSTR path, SECURITY_ATTRIBUTES* security) {
  if (!path) return platform::Fail(ERROR_PATH_NOT_FOUND);
  // Only the permission bits matter. A mode with no group or other bits, such as 0700, asks for an
  // owner-only folder; the default 0755 does not.
  const bool ownerAlone = (platform::NewFolderMode(security, 0755) & 077) == 0;
  return platform::WithPath(path, true, [&](DriveSession& s, const PathParts& parts) {
    PathParts resolved;
    DirEntry entry;
    const FileStatus status = s.Resolve(parts, &resolved, &entry);
    // An existing name in any case, file or folder, gives ERROR_ALREADY_EXISTS, and a missing
    // parent stays kPathNotFound.
    if (status == FileStatus::kOk) return FileStatus::kExists;
    if (status != FileStatus::kNotFound) return status;
    return s.fs().MakeFolder(resolved, ownerAlone);
  });
}

BOOL RemoveDirectoryA(LPCSTR path) {
  if (!path) return platform::Fail(ERROR_PATH_NOT_FOUND);
  bool notFolder = false;
  const bool ok = platform::WithPath(path, true, [&](DriveSession& s, const PathParts& parts) {
    PathParts resolved;
    DirEntry entry;
    const FileStatus status = s.Resolve(parts, &resolved, &entry);
    if (status != FileStatus::kOk) return status;
    // The root and read-only folders are refused before the folder check.
    if (parts.empty() || (entry.attributes & platform::kAttrReadOnly)) return FileStatus::kAccessDenied;
    // A file is failed with kFailed only to make WithSession return false; the error is then
    // replaced by ERROR_DIRECTORY.
    if (!(entry.attributes & platform::kAttrDirectory)) {
      notFolder = true;
      return FileStatus::kFailed;
    }
    return s.fs().Remove(resolved, true);
  });
  if (notFolder) SetLastError(ERROR_DIRECTORY);
  return ok;
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
  if (!from || !to) return platform::Fail(ERROR_PATH_NOT_FOUND);
  platform::Location source, target;
  platform::VolumeListing listing;
  // Both paths are located against one listing.
  if (!platform::Locate(from, &source, &listing) || !platform::Locate(to, &target, &listing)) return FALSE;
  // Across drives, folders are refused with ERROR_NOT_SAME_DEVICE. A file is copied, never over an
  // existing target, and then deleted; each of these calls is its own operation.
  if (!source.SameDrive(target)) {
    const DWORD attributes = GetFileAttributesA(from);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return platform::Fail(ERROR_NOT_SAME_DEVICE);
    if (!CopyFileA(from, to, TRUE)) {
      // A move never replaces, so the copy's ERROR_FILE_EXISTS is reported as
      // ERROR_ALREADY_EXISTS.
      if (GetLastError() == ERROR_FILE_EXISTS) SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    // DeleteFileA refuses read-only files, so the source's read-only bit is cleared first; the
    // copy already carries it.
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(from, attributes & ~FILE_ATTRIBUTE_READONLY);
    return DeleteFileA(from);
  }
  // Same drive: one session opened on the source serves both paths.
  return platform::WithSession(source, true, [&](DriveSession& s) {
    PathParts old, fresh;
    DirEntry entry, other;
    FileStatus status = s.Resolve(source.parts, &old, &entry);
    if (status != FileStatus::kOk) return status;
    if (source.parts.empty() || target.parts.empty()) return FileStatus::kAccessDenied;
    status = s.Resolve(target.parts, &fresh, &other);
    // Both names resolve to the same stored file, but the written last name differs from the
    // stored one, as when "Readme.TXT" is moved to "README.txt". The rename passes through the
    // temporary name and then takes the written spelling.
    if (status == FileStatus::kOk && old == fresh && old.back() != target.parts.back()) {
      // A change of case only: through a temporary name.
      PathParts temp = old;
      temp.back() += platform::kReplaceSuffix;
      status = s.fs().Rename(old, temp);
      fresh.back() = target.parts.back();
      return status == FileStatus::kOk ? s.fs().Rename(temp, fresh) : status;
    }
    // Any other existing target, including the same file under the same spelling, gives
    // ERROR_ALREADY_EXISTS.
    if (status == FileStatus::kOk) return FileStatus::kExists;
    if (status != FileStatus::kNotFound) return status;
    // fresh is the stored folders plus the new name, so moving "A" to "a\B" matches the prefix
    // check and is refused.
    if ((entry.attributes & platform::kAttrDirectory) && platform::IsPrefix(old, fresh))
      return FileStatus::kAccessDenied;  // a folder into itself
    return s.fs().Rename(old, fresh);
  });
}

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  if (!from || !to) return platform::Fail(ERROR_PATH_NOT_FOUND);
  std::string data;
  uint32_t attributes = 0;
  platform::VolumeListing listing;
  if (!platform::ReadWithAttributes(from, &data, &attributes, &listing)) return FALSE;
  platform::Location target;
  if (!platform::Locate(to, &target, &listing)) return FALSE;
  bool exists = false;
  const bool ok = platform::WithSession(target, true, [&](DriveSession& s) {
    // Only the read-only, hidden and system bits are copied. When any is present the archive bit
    // is added; otherwise 0 leaves attributes to Write.
    const uint32_t kept = attributes & (platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem);
    const FileStatus status = s.Write(target.parts, data, !failIfExists, kept ? kept | platform::kAttrArchive : 0);
    exists = status == FileStatus::kExists;
    return status;
  });
  // As in WriteDriveFile, kExists is reported as ERROR_FILE_EXISTS.
  if (exists) SetLastError(ERROR_FILE_EXISTS);
  return ok;
}

DWORD GetFileAttributesA(LPCSTR path) {
  if (!path) return platform::Fail(ERROR_PATH_NOT_FOUND), INVALID_FILE_ATTRIBUTES;
  uint32_t attributes = 0;
  const bool ok = platform::WithPath(path, false, [&](DriveSession& s, const PathParts& parts) {
    PathParts resolved;
    DirEntry entry;
    const FileStatus status = s.Resolve(parts, &resolved, &entry);
    // entry is copied even when Resolve fails, and a failure makes WithSession return false so the
    // value is discarded. The root resolves to kOk with the directory bit.
    attributes = entry.attributes;
    return status;
  });
  if (!ok) return INVALID_FILE_ATTRIBUTES;
  // A file with no attributes reports FILE_ATTRIBUTE_NORMAL.
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
  if (!path) return platform::Fail(ERROR_PATH_NOT_FOUND);
  return platform::WithPath(path, true, [&](DriveSession& s, const PathParts& parts) {
    PathParts resolved;
    DirEntry entry;
    const FileStatus status = s.Resolve(parts, &resolved, &entry);
    if (status != FileStatus::kOk) return status;
    // The root's attributes cannot be set; other files and folders can, limited to kAttrSettable.
    if (parts.empty()) return FileStatus::kAccessDenied;
    return s.fs().SetAttributes(resolved, attributes & platform::kAttrSettable);
  });
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (!pattern || !data) return platform::Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  platform::Location where;
  platform::VolumeListing listing;
  // Wildcards pass the name check only in the last component, which becomes the mask; the rest
  // name the folder to list.
  if (!platform::Locate(pattern, &where, &listing, true)) return INVALID_HANDLE_VALUE;
  // A pattern with no components, such as "C:", has no mask and finds nothing.
  if (where.parts.empty()) return platform::Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  const std::string mask = where.parts.back();
  where.parts.pop_back();
  auto find = std::make_shared<platform::FindObject>();
  const bool ok = platform::WithSession(where, false, [&](DriveSession& s) {
    PathParts folder;
    DirEntry entry;
    FileStatus status = s.Resolve(where.parts, &folder, &entry);
    // A missing folder is reported as a path error, not a file one.
    if (status == FileStatus::kNotFound) return FileStatus::kPathNotFound;
    if (status != FileStatus::kOk) return status;
    if (!(entry.attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint))) return FileStatus::kPathNotFound;
    std::vector<DirEntry> entries;
    status = s.fs().List(folder, &entries);
    if (status != FileStatus::kOk) return status;
    // Only folders below the root get "." and ".." at the front. They are matched like any name,
    // so "*" returns them and "*.txt" does not.
    if (!folder.empty()) {
      entries.insert(entries.begin(), {DirEntry{".", platform::kAttrDirectory, 0}, DirEntry{"..", platform::kAttrDirectory, 0}});
    }
    for (const auto& e : entries)
      if (platform::WildcardMatch(mask, e.name)) find->entries.push_back(e);
    // With no match the call fails with ERROR_FILE_NOT_FOUND and no handle is made.
    return find->entries.empty() ? FileStatus::kNotFound : FileStatus::kOk;
  });
  if (!ok) return INVALID_HANDLE_VALUE;
  // Entry 0 is returned here, so FindNextFileA starts at 1.
  platform::FillFindData(find->entries[0], data);
  find->next = 1;
  return platform::RegisterHandle(find);
}

BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* data) {
  auto find = platform::LookupHandleAs<platform::FindObject>(handle);
  if (!find) return FALSE;
  if (!data) return platform::Fail(ERROR_INVALID_PARAMETER);
  // Past the last entry each call fails with ERROR_NO_MORE_FILES, and the handle stays valid until
  // FindClose.
  if (find->next >= find->entries.size()) return platform::Fail(ERROR_NO_MORE_FILES);
  platform::FillFindData(find->entries[find->next++], data);
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  // Only a handle to a search is closed here; other kinds of handle fail.
  if (!platform::LookupHandleAs<platform::FindObject>(handle)) return FALSE;
  return CloseHandle(handle);
}
