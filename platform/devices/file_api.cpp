// The file API over the layer's handles: CreateFile picks a driver device, a
// disk or volume (device_open.h) or a file (file_open.h); reads, writes,
// pointers, sizes, flushes and byte-range locks go to the handle's
// FileObject (file_object.h), controls to device_control.h.
#include "file_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "code_page.h"
#include "crash_dump.h"
#include "device_control.h"
#include "device_open.h"
#include "file_object.h"
#include "file_open.h"
#include "locked_file.h"
#include "pipe.h"
#include "rurazoduv.h"
#include "win_path.h"

namespace {
constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
}  // namespace

using platform::FileObject;

// Returns INVALID_HANDLE_VALUE with the last error set, or a handle from the first opener that
// takes the name, in this order: the crash-thread opener, a driver device, a disk or volume
// device, then a file. The share mode and template are ignored, and only the file opener gets
// `security`.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, SECURITY_ATTRIBUTES* security, DWORD creation, DWORD flags,
                   HANDLE) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Any one bit of kWriteAccess makes this a writing open, and GENERIC_ALL counts as both a read
  // and a write right.
  const bool write = (access & kWriteAccess) != 0;
  // An access with no write right always reads, so access 0 still opens for reading, while
  // FILE_APPEND_DATA alone gives write true and read false.
  const bool read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0 || !write;
  // Append holds only when FILE_APPEND_DATA is the sole write right: GENERIC_WRITE |
  // FILE_APPEND_DATA gives write true and append false.
  const bool append = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0 && (access & FILE_APPEND_DATA) != 0;
  if (platform::OnCrashThread()) {
    // Inside an unhandled-exception filter: nothing that allocates or locks.
    int openFlags = 0;
    // On this path the name is used exactly as given. Driver devices and device names are not
    // recognised, and the access and creation values must still translate to open flags.
    if (!platform::OpenFlags(read, write, append, creation, &openFlags)) return INVALID_HANDLE_VALUE;
    return platform::OpenCrashFile(name, openFlags);
  }
  const std::string text(name);
  // Driver devices are tried before device names, so a name that both would accept opens the
  // driver.
  if (HANDLE driver; platform::OpenDriverDevice(text, &driver)) return driver;
  if (platform::IsDeviceName(text)) return platform::OpenDevice(text, write, creation, flags);
  return platform::OpenFile(text, read, write, append, creation, flags, security);
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD creation,
                   DWORD flags, HANDLE templateFile) {
  // Only a null pointer is refused here. An empty wide name narrows to an empty string and fails
  // in CreateFileA with the same error.
  if (name == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string narrow = platform::Narrow(name);
  return CreateFileA(narrow.c_str(), access, share, security, creation, flags, templateFile);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  // The count is cleared before anything else, so it reads 0 after every failure.
  if (read) *read = 0;
  if (auto pipe = std::dynamic_pointer_cast<platform::PipeEnd>(platform::LookupHandle(file))) {
    // Pipes take no overlapped reads at all, while file objects pass `overlapped` on to their own
    // Read. For both, a null buffer is accepted only with a zero length.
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
  // Crash files are answered before `written` is cleared, so WriteCrashFile alone sets the count
  // for them.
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
  // With a high part, the two halves form one signed 64-bit move. For example, high -1 and low -16
  // give -16. Without a high part the LONG is sign-extended, so -16 also gives -16.
  const int64_t move = distanceHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                           static_cast<uint32_t>(distance))
                                    : distance;
  // Without a high part the new position must fit in 32 bits; otherwise the
  // call fails and the pointer stays.
  const uint64_t limit = distanceHigh ? static_cast<uint64_t>(INT64_MAX) : 0xFFFFFFFFull;
  uint64_t position = 0;
  if (!object->Seek(move, method, &position, limit)) return INVALID_SET_FILE_POINTER;
  // The high part is written back only on success. After a failure it keeps the caller's value.
  if (distanceHigh) *distanceHigh = static_cast<LONG>(position >> 32);
  SetLastError(ERROR_SUCCESS);  // tells a position of 0xFFFFFFFF from a failure
  return static_cast<DWORD>(position);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  uint64_t position = 0;
  // No limit is passed, so Seek's own default bound applies, not the 32-bit one of SetFilePointer.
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

// The answer is the host path the descriptor resolves to, in its absolute form. A link that is not
// an absolute path, as for a pipe or socket, fails as not found. The flags are ignored.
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
  // A buffer that is too small gets the size needed, counting the terminator. For example, "/a/b"
  // with size 4 returns 5, while size 5 copies the string and returns 4.
  if (resolved.size() >= size || path == nullptr) return static_cast<DWORD>(resolved.size() + 1);
  std::memcpy(path, resolved.c_str(), resolved.size() + 1);
  return static_cast<DWORD>(resolved.size());
}

BOOL FlushFileBuffers(HANDLE file) {
  if (platform::IsCrashFile(file)) return platform::FlushCrashFile(file);
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  // A handle opened without write rights cannot be flushed.
  if (!object->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return object->Flush();
}

// Control devices receive both the input and output buffers. Disk and volume FileObjects get only
// the output buffer, so their controls take no input. Overlapped is ignored.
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
  // A plain file handle is a FileObject too, but it answers no controls.
  if (!object->IsDevice()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  return platform::Control(*object, code, out, outSize, returned) ? TRUE : FALSE;
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  // Only synchronous locks are served: an OVERLAPPED must give the start, and it must carry no
  // event.
  if (overlapped == nullptr || overlapped->hEvent != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The start is assembled from OffsetHigh and Offset. For example, high 1 and low 0 give byte 4
  // GiB.
  const uint64_t start = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const uint64_t count = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  // The lock is shared unless LOCKFILE_EXCLUSIVE_LOCK is set. It waits for a conflicting lock
  // unless LOCKFILE_FAIL_IMMEDIATELY is set.
  return object->LockRange(start, count, (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0,
                           (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0)
             ? TRUE
             : FALSE;
}

BOOL UnlockFileEx(HANDLE file, DWORD, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  // Unlike LockFileEx, the event handle is not checked here.
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t start = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const uint64_t count = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  return object->UnlockRange(start, count) ? TRUE : FALSE;
}

// Replaces `replaced` with `replacement` by renaming over it. Backups are refused and the flags
// are ignored. The replaced file must already exist as a regular file.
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
  // Both paths must lie on one file system for the rename, and EXDEV reports as
  // ERROR_NOT_SAME_DEVICE.
  if (rename(newPath.c_str(), oldPath.c_str()) != 0) {
    SetLastError(errno == EXDEV ? ERROR_NOT_SAME_DEVICE : ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    return FALSE;
  }
  bool synced = platform::SyncFolderOf(oldPath);
  // The rename changed both folders' entries, so the replacement's folder is also synced when it
  // differs. That sync runs even after the first one failed, because it is evaluated before
  // `synced`.
  if (platform::FolderOf(newPath) != platform::FolderOf(oldPath)) synced = platform::SyncFolderOf(newPath) && synced;
  if (!synced) {
    platform::SetLastErrorFromErrno();
    return FALSE;  // swapped, but not known to be on the disk
  }
  return TRUE;
}
