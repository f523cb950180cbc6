/*
 * Serves a plain folder as a file-system session. Each resolved path is joined under the root and
 * handled with POSIX calls, and the Windows attribute bits are kept as decimal text in an extended
 * attribute. List and Lookup describe entries with lstat plus that attribute, so a link reports
 * itself rather than its target. Reads open the file and check its fstat size against
 * kMaxDriveFileBytes before reading it whole or piece by piece. Writes fsync before closing, and
 * the session keeps no descriptor open between calls, so Close has nothing to write back.
 */
#include "folder_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "read_write_all.h"

namespace platform {
namespace {

// Holds the settable bits as decimal text, e.g. "33" for read-only plus archive (0x1 | 0x20).
constexpr const char* kAttributeName = "user.windows.attributes";

// The errno of a failed write; one that wrote nothing counts as a full disk.
int WrittenError(int failed) { return failed == kWroteNothing ? ENOSPC : failed; }

// Every method builds its native path anew through Native, so the only state is the root.
class FolderSession : public FileSystemSession {
 public:
  explicit FolderSession(std::string root) : root_(std::move(root)) {}

  FileStatus List(const PathParts& folder, std::vector<DirEntry>* entries) override {
    entries->clear();
    const std::string path = Native(folder);
    DIR* dir = opendir(path.c_str());
    // A missing folder and a file standing where a folder should be (ENOTDIR) both mean a folder
    // on the way is missing.
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? FileStatus::kPathNotFound : StatusFromErrno(errno);
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = name;
      if (!Describe(path + "/" + name, &entry)) continue;  // gone meanwhile
      entries->push_back(entry);
    }
    closedir(dir);
    return FileStatus::kOk;
  }

  // An lstat of the exact name, without listing. On a case-sensitive folder a name that differs
  // only in case is not found here. Size is zeroed first because Describe sets it only for
  // non-folders.
  bool Lookup(const PathParts& path, DirEntry* entry) override {
    if (path.empty()) return false;
    entry->name = path.back();
    entry->size = 0;
    return Describe(Native(path), entry);
  }

  FileStatus Read(const PathParts& file, std::string* data) override {
    int fd = -1;
    uint64_t size = 0;
    const FileStatus opened = OpenBounded(file, &fd, &size);
    if (opened != FileStatus::kOk) return opened;
    data->clear();
    data->reserve(static_cast<size_t>(size));  // one buffer, not a doubling copy per growth
    char buffer[65536];
    // got starts at the buffer size so the loop runs at least once, and it stops after the first
    // read shorter than 65536 bytes. A 100000-byte file reads 65536 and then 34464 bytes; a file
    // of exactly 65536 bytes needs a last read of 0 bytes.
    for (uint64_t got = sizeof buffer; got == sizeof buffer;) {
      const int failed = ReadAll(fd, buffer, sizeof buffer, &got);
      if (failed != 0) {
        close(fd);
        return StatusFromErrno(failed);
      }
      // Checked on every buffer because the file may have grown after OpenBounded measured it.
      if (data->size() + got > kMaxDriveFileBytes) {
        close(fd);
        return FileStatus::kTooLarge;
      }
      data->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return FileStatus::kOk;
  }

  // Reads at explicit offsets through one buffer. The loop ends on a zero-byte read, when take
  // declines, or after a short piece. A 10-byte file with pieceBytes 4 gives pieces of 4, 4 and 2;
  // an 8-byte file ends on a further read of 0; an empty file calls take never.
  FileStatus ReadPieces(const PathParts& file, size_t pieceBytes,
                        const std::function<bool(std::string_view)>& take) override {
    int fd = -1;
    uint64_t size = 0;
    const FileStatus opened = OpenBounded(file, &fd, &size);
    if (opened != FileStatus::kOk) return opened;
    FileStatus status = FileStatus::kOk;
    std::string buffer(pieceBytes, '\0');
    for (uint64_t offset = 0;; offset += pieceBytes) {
      uint64_t got = 0;
      const int failed = ReadAllAt(fd, buffer.data(), pieceBytes, offset, &got);
      if (failed != 0) {
        status = StatusFromErrno(failed);
        break;
      }
      if (offset + got > kMaxDriveFileBytes) {  // grown since it was measured
        status = FileStatus::kTooLarge;
        break;
      }
      if (got == 0 || !take(std::string_view(buffer.data(), static_cast<size_t>(got))) || got < pieceBytes) break;
    }
    close(fd);
    return status;
  }

  // Uses stat, not lstat, so a link yields its target's identity; the directory entry is not
  // consulted.
  FileStatus Identify(const PathParts& file, const DirEntry&, FileIdentity* identity) override {
    struct stat st {};
    if (stat(Native(file).c_str(), &st) != 0) return StatusFromErrno(errno);
    *identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                             static_cast<uint64_t>(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
    return FileStatus::kOk;
  }

  FileStatus Create(const PathParts& file, const std::string& data) override {
    const std::string path = Native(file);
    // O_EXCL makes the open fail when the name exists, so no file is replaced. A missing parent
    // folder gives ENOENT, reported as kPathNotFound.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == ENOENT ? FileStatus::kPathNotFound : StatusFromErrno(errno);
    int err = WrittenError(WriteAll(fd, data.data(), data.size()));
    // The first error wins: fsync and close errors count only when everything before them
    // succeeded.
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      // Any failure removes the partly written file, so a failed Create leaves no name behind.
      unlink(path.c_str());
      return StatusFromErrno(err);
    }
    return FileStatus::kOk;
  }

  FileStatus WriteAt(const PathParts& file, const std::vector<FilePiece>& pieces) override {
    const int fd = open(Native(file).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno);
    int err = 0;
    for (const auto& piece : pieces) {
      // After a failed piece the remaining ones are skipped, and the descriptor is still closed.
      if (err == 0) err = WrittenError(WriteAllAt(fd, piece.data.data(), piece.data.size(), piece.offset));
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    return err == 0 ? FileStatus::kOk : StatusFromErrno(err);
  }

  FileStatus MakeFolder(const PathParts& folder, bool ownerAlone) override {
    // 0700 keeps the folder to its owner; 0755 otherwise, both before the process umask.
    if (mkdir(Native(folder).c_str(), ownerAlone ? 0700 : 0755) != 0) return errno == ENOENT ? FileStatus::kPathNotFound : StatusFromErrno(errno);
    return FileStatus::kOk;
  }

  FileStatus Remove(const PathParts& path, bool folder) override {
    const int r = folder ? rmdir(Native(path).c_str()) : unlink(Native(path).c_str());
    // rmdir may report a non-empty folder as EEXIST instead of ENOTEMPTY; both end as the same
    // status.
    return r == 0 ? FileStatus::kOk : StatusFromErrno(errno == EEXIST ? ENOTEMPTY : errno);
  }

  FileStatus Rename(const PathParts& from, const PathParts& to) override {
    // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the rename,
    // with no separate check beforehand.
    if (renameat2(AT_FDCWD, Native(from).c_str(), AT_FDCWD, Native(to).c_str(), RENAME_NOREPLACE) != 0)
      return StatusFromErrno(errno);
    return FileStatus::kOk;
  }

  FileStatus SetAttributes(const PathParts& path, uint32_t attributes) override {
    // Only settable bits are stored; directory and link bits are dropped because Describe derives
    // them from the file type.
    const std::string value = std::to_string(attributes & kAttrSettable);
    if (setxattr(Native(path).c_str(), kAttributeName, value.data(), value.size(), 0) != 0) {
      const int err = errno;
      // Names the root so the folder whose file system lacks user extended attributes can be
      // found.
      if (err == ENOTSUP) std::fprintf(stderr, "layer: %s keeps no extended attributes\n", root_.c_str());
      return StatusFromErrno(err);
    }
    return FileStatus::kOk;
  }

  FileStatus Close() override { return FileStatus::kOk; }

 private:
  // Opens `file` for reading; `size` gets its size. kTooLarge (nothing
  // left open) when it cannot be measured or is above kMaxDriveFileBytes.
  FileStatus OpenBounded(const PathParts& file, int* fd, uint64_t* size) {
    *fd = open(Native(file).c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0) return StatusFromErrno(errno);
    struct stat st {};
    if (fstat(*fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxDriveFileBytes) {
      close(*fd);
      *fd = -1;
      return FileStatus::kTooLarge;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return FileStatus::kOk;
  }

  // Seconds and nanoseconds folded into one count, e.g. 2 s and 500 ns give 2000000500.
  static int64_t Nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

  // Joins components with single slashes; a root ending in '/' gets no second one. Root "/srv/c/"
  // with {"Windows","win.ini"} gives "/srv/c/Windows/win.ini", and an empty list gives the root
  // itself.
  std::string Native(const PathParts& parts) const {
    std::string path = root_;
    for (const auto& p : parts) {
      if (path.empty() || path.back() != '/') path.push_back('/');
      path += p;
    }
    return path;
  }

  // Attributes come from the extended attribute when it is present; otherwise a folder gets none
  // and a file only archive. The folder and link bits are then added from the file type, and size
  // is set only for non-folders.
  static bool Describe(const std::string& path, DirEntry* entry) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    char value[16] = {};
    // Reads one byte less than the buffer so the text stays terminated for strtoul.
    const ssize_t n = getxattr(path.c_str(), kAttributeName, value, sizeof value - 1);
    if (n > 0) {
      entry->attributes = static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) & kAttrSettable;
    } else {
      entry->attributes = S_ISDIR(st.st_mode) ? 0 : kAttrArchive;
    }
    // lstat reports a link to a folder as a link, so it gets the reparse bit and no directory bit.
    if (S_ISLNK(st.st_mode)) entry->attributes |= kAttrReparsePoint;
    if (S_ISDIR(st.st_mode)) {
      entry->attributes |= kAttrDirectory;
    } else {
      entry->size = static_cast<uint64_t>(st.st_size);
    }
    return true;
  }

  std::string root_;
};

}  // namespace

// Nothing is opened or checked here; a missing root shows up on the first call.
std::unique_ptr<FileSystemSession> OpenFolderSession(const std::string& root) {
  return std::make_unique<FolderSession>(root);
}

}  // namespace platform
