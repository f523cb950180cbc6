// The file-system back ends behind drive letters: a plain folder, an NTFS
// volume (libntfs-3g) or a FAT volume (mtools). A session is one opened file
// system; drive_files.cpp opens one per file operation under the volume's
// lock and applies the Windows rules (read-only files, no silent replace) on
// top, so the back ends only do what they are told.
//
// Paths are lists of components (UTF-8) below the root, already resolved
// case-insensitively where the caller says "resolved". Windows types stay out
// of this header: libntfs-3g declares its own BOOL, TRUE and FALSE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dynamic_volume.h"

namespace platform {

enum class FileStatus {
  kOk,
  kNotFound,      // the last component is missing
  kPathNotFound,  // a folder on the way is missing
  kExists,
  kAccessDenied,
  kNotEmpty,
  kDiskFull,
  kHibernated,    // an NTFS volume of a hibernated system: refused for writing
  kUnrecognized,  // no file system the layer reads
  kTooLarge,      // a file above kMaxDriveFileBytes
  kChanged,       // the file is no longer the one the caller names (FileIdentity)
  kFailed,
};

// The attribute bits the layer keeps; Windows' values.
constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrSystem = 0x4;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrReparsePoint = 0x400;  // a link (plain folders only); never followed as a folder
constexpr uint32_t kAttrSettable = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

// Files are read whole; larger ones are refused (a SYSTEM hive is some tens
// of MiB).
constexpr uint64_t kMaxDriveFileBytes = 512ull << 20;

using PathParts = std::vector<std::string>;

// Where a volume lies: its disk's image file or block device and the
// partition's window on it. Nothing outside the window is read or written,
// and every write goes through the disk's one write path (disk_writer.h).
struct VolumeWindow {
  unsigned disk = 0;  // the machine's number of the disk
  std::string device;
  uint64_t offset = 0;
  uint64_t length = 0;
  // A dynamic volume: its bytes go through this layout (offset 0, its
  // length; `device` names the volume for messages only). NTFS only.
  std::shared_ptr<const DynamicLayout> dynamic;
};

// Bytes to put at a place of a file.
struct FilePiece {
  uint64_t offset = 0;
  std::string data;
};

// What tells a file from another one put in its place, or from itself
// rewritten, as far as its file system keeps it; what it does not keep is
// 0. A folder drive gives all five; an NTFS volume the file record's
// reference (its number and sequence number), its size and its times in
// 100 ns units; a FAT volume (through mtools, whose listing shows times to
// the minute and no clusters) only the size.
struct FileIdentity {
  uint64_t device = 0;     // st_dev; 0 on volumes, which are found by their GUID
  uint64_t inode = 0;      // st_ino; NTFS: the file record's reference
  uint64_t size = 0;
  int64_t modified = 0;    // the last change of the data: ns (st_mtim); NTFS: 100 ns units
  int64_t changed = 0;     // the last change of the file's record (st_ctim, NTFS's record change time):
                           // also moves when a time is set back or the file is renamed
  bool operator==(const FileIdentity&) const = default;
};

struct DirEntry {
  std::string name;  // as stored
  uint32_t attributes = 0;
  uint64_t size = 0;  // 0 for folders
};

class FileSystemSession {
 public:
  virtual ~FileSystemSession() = default;
  // The entries of a folder, without "." and "..".
  virtual FileStatus List(const PathParts& folder, std::vector<DirEntry>* entries) = 0;
  // The entry stored under exactly the last name of `path` (its folder
  // resolved), looked up without listing the folder. False when there is
  // none, or when the back end finds names only by listing: the caller then
  // lists the folder.
  virtual bool Lookup(const PathParts& /*path*/, DirEntry* /*entry*/) { return false; }
  // The following take resolved paths.
  virtual FileStatus Read(const PathParts& file, std::string* data) = 0;
  // Hands the file's bytes to `take` in order, in pieces of `pieceBytes`
  // (the last may be shorter; an empty file gives none). A file above
  // kMaxDriveFileBytes is kTooLarge. `take` returns false to stop the read,
  // which then returns kOk: the taker knows why it stopped. Back ends that
  // can read at an offset read through one buffer of `pieceBytes`; this
  // default reads the file whole first.
  virtual FileStatus ReadPieces(const PathParts& file, size_t pieceBytes,
                                const std::function<bool(std::string_view)>& take) {
    std::string data;
    const FileStatus status = Read(file, &data);
    if (status != FileStatus::kOk) return status;
    for (size_t at = 0; at < data.size(); at += pieceBytes)
      if (!take(std::string_view(data).substr(at, pieceBytes))) break;
    return FileStatus::kOk;
  }
  // The identity of the resolved file `file`, whose directory entry is
  // `entry`; this default knows only the size.
  virtual FileStatus Identify(const PathParts& /*file*/, const DirEntry& entry, FileIdentity* identity) {
    *identity = FileIdentity{};
    identity->size = entry.size;
    return FileStatus::kOk;
  }
  // Creates a new file (its name must not exist) holding `data`.
  virtual FileStatus Create(const PathParts& file, const std::string& data) = 0;
  // `ownerAlone`: only the owner may use it, where the file system keeps
  // owners (a plain folder); the volumes' file systems keep none.
  virtual FileStatus MakeFolder(const PathParts& folder, bool ownerAlone) = 0;
  // Removes a file or an empty folder.
  virtual FileStatus Remove(const PathParts& path, bool folder) = 0;
  // `to` must not exist; its folder must.
  virtual FileStatus Rename(const PathParts& from, const PathParts& to) = 0;
  virtual FileStatus SetAttributes(const PathParts& path, uint32_t attributes) = 0;
  // Whether WriteAt changes a file in place; a back end that cannot (FAT
  // through mtools) is never asked to, and the file is replaced instead.
  virtual bool WritesInPlace() const { return true; }
  // Writes `pieces`, in order, into the existing file in place; the file
  // grows when a piece ends past its end. Only the pieces' bytes change.
  virtual FileStatus WriteAt(const PathParts& file, const std::vector<FilePiece>& pieces) = 0;
  // Writes everything back; a session closed without it may lose changes.
  virtual FileStatus Close() = 0;
};

// Case-insensitive name comparison as Windows matches names here (ASCII
// letters fold; other characters compare exactly).
bool SameName(const std::string& a, const std::string& b);

// The status for a C library or libntfs-3g error number.
FileStatus StatusFromErrno(int err);

}  // namespace platform
