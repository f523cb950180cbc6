// Files on drive letters, with Windows semantics. A letter names a plain
// folder of the machine description or a volume of a disk: NTFS volumes are
// served by libntfs-3g in-process, FAT volumes by mtools, both over the
// partition's window. Native paths ("/srv/x", "conf.ini") are served like a
// folder drive.
//
// Every call is one operation: it opens the volume, works and closes it
// under the volume's cross-process lock (a lock file in the state folder),
// so the agent, the stand-in tools and the receiver never see a half-written
// file system. A volume locked for a pass (FSCTL_LOCK_VOLUME) is not opened:
// the call fails with ERROR_SHARING_VIOLATION. Names resolve ignoring ASCII
// case; a name that exists in another case is the same file.
//
// Windows rules kept here, whatever the file system allows: a read-only file
// is not deleted, replaced or written (ERROR_ACCESS_DENIED); a rename never
// replaces (ERROR_ALREADY_EXISTS); a file's contents are replaced by writing a
// new file beside it and swapping it in, so a failed write (a full volume)
// keeps the old contents. Files are read whole, up to 512 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "file_api.h"
#include "file_system.h"
#include "win_types.h"

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_FILE_INVALID = 1006;  // the file is no longer the one the caller named
constexpr DWORD ERROR_DIRECTORY = 267;


struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;  // times are not kept: zero
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};

BOOL DeleteFileA(LPCSTR path);
// A folder that only its owner may use when `security` carries an
// owner-only descriptor (security_descriptor.h; plain folders only).
BOOL CreateDirectoryA(LPCSTR path, SECURITY_ATTRIBUTES* security);
// Only an empty folder; ERROR_DIR_NOT_EMPTY otherwise.
BOOL RemoveDirectoryA(LPCSTR path);
// Within one drive a rename (a case-only rename included); across drives
// files are copied and then deleted.
BOOL MoveFileA(LPCSTR from, LPCSTR to);
// Copies contents and the read-only, hidden and system bits. An existing
// target fails with ERROR_FILE_EXISTS when failIfExists is set.
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
DWORD GetFileAttributesA(LPCSTR path);
// Sets the read-only, hidden, system and archive bits; others are ignored.
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);
// `pattern` is a folder followed by a name that may hold * and ?. Lists "."
// and ".." in folders other than a drive's root, as Windows does.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);

namespace platform {

// The whole file. False with the last error set.
bool ReadDriveFile(std::string_view path, std::string* data);
// The file's bytes handed to `take` in order, in pieces of `pieceBytes` (the
// last may be shorter), as one operation; NTFS volumes and folders are read
// through one buffer of that size. `take` returns false to stop early, which
// is no failure. `identity`, when given, gets the file's (FileIdentity) in
// the same operation. False with the last error set.
bool ReadDriveFilePieces(std::string_view path, size_t pieceBytes, const std::function<bool(std::string_view)>& take,
                         FileIdentity* identity = nullptr);
// The file's first `headBytes` bytes (all of a shorter file) and its
// identity, as one operation. False with the last error set.
bool ReadDriveFileHead(std::string_view path, size_t headBytes, std::string* head, FileIdentity* identity);
// Creates the file holding `data`, or, with `replace`, replaces the contents
// of an existing one (its attributes kept). False with the last error set;
// an existing file without `replace` gives ERROR_FILE_EXISTS.
// With `identity`: only while the file is still the one it names (else
// ERROR_FILE_INVALID, and nothing is written; a missing file counts as
// another), checked in the same operation; it then gets the new file's.
bool WriteDriveFile(std::string_view path, const std::string& data, bool replace, FileIdentity* identity = nullptr);

// Writes `pieces`, in order, into an existing file in place (it grows when a
// piece ends past its end), as one operation: only those bytes change. On a
// FAT volume the file is replaced by its contents with the pieces in them.
// False with the last error set (ERROR_FILE_NOT_FOUND for a missing file,
// ERROR_ACCESS_DENIED for a read-only one). With `identity` as
// WriteDriveFile.
bool WriteDriveFileAt(std::string_view path, const std::vector<FilePiece>& pieces, FileIdentity* identity = nullptr);

// Windows' wildcard match of a name against a mask of * and ?, ignoring
// ASCII case; "*.*" matches every name.
bool WildcardMatch(std::string_view mask, std::string_view name);

}  // namespace platform
