/*
 * Looks up a system message text by error code in a fixed table and copies it into the caller's
 * buffer, with a "\r\n" line ending unless a width limit is set. Flags outside the served set, a
 * missing FROM_SYSTEM or a null buffer are rejected before any lookup.
 */
#include "format_message.h"

#include <cstring>
#include <string>

namespace {

struct Message {
  DWORD code;
  const char* text;
};

// Searched front to back; the first entry whose code matches wins, and a code not listed ends in
// ERROR_MR_MID_NOT_FOUND.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {21, "The device is not ready."},
    {32, "The process cannot access the file because it is being used by another process."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {183, "Cannot create a file when that file already exists."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {1006, "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1313, "A specified privilege does not exist."},
    {1314, "A required privilege is not held by the client."},
};

}  // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*) {
  constexpr DWORD kServed = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // Any bit outside kServed makes the call fail with ERROR_INVALID_PARAMETER, even when
  // FROM_SYSTEM is also set.
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~kServed) != 0 || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (const auto& m : kMessages) {
    if (m.code != messageId) continue;
    // A width limit drops the text's own line break.
    const bool oneLine = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
    const std::string text = std::string(m.text) + (oneLine ? "" : "\r\n");
    // The terminator must fit too: code 2's text is 42 characters, 44 with "\r\n", so `size` must
    // be at least 45.
    if (text.size() + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    // The count leaves out the terminator, so a caller can build a string of exactly the returned
    // length.
    return static_cast<DWORD>(text.size());
  }
  SetLastError(ERROR_MR_MID_NOT_FOUND);
  return 0;
}
