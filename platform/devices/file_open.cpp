/*
 * Opens a plain file for a Windows path the way CreateFile does and returns it as a registered
 * handle. Access and the creation disposition become open flags. The file is opened non-blocking,
 * and directories, FIFOs and sockets are refused before O_NONBLOCK is cleared. The last error then
 * tells whether an existing file was opened.
 */
#include "file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "file_object.h"
#include "handle.h"
#include "security_descriptor.h"
#include "win_path.h"

namespace platform {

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
  // Truncating needs write access: TRUNCATE_EXISTING on a read-only open fails with
  // ERROR_INVALID_PARAMETER.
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
  // A symbolic link as the final component then fails with ELOOP, which is mapped below.
  if (attributes & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
  // Checked before the open, to tell afterwards whether this call created the file.
  const bool existed = access(native.c_str(), F_OK) == 0;
  mode_t mode = NewFileMode(security, 0644);
  // Removes the write bits: 0644 becomes 0444.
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
  // On these failures the object is dropped, and its destructor closes the descriptor.
  if (fstat(object->fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
      fcntl(object->fd, F_SETFL, fcntl(object->fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  object->writable = write;
  object->append = append;
  // Recorded only when this open created the file, so its first Flush syncs the folder entry.
  if (!existed && (flags & O_CREAT)) object->createdFile = native;
  HANDLE handle = RegisterHandle(object);
  SetLastError((existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                  : ERROR_SUCCESS);
  return handle;
}

}  // namespace platform
