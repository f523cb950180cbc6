// Opening a file for CreateFile (file_api.h): the open(2) flags of an access
// and a creation, and the FileObject a file opens as.
#pragma once

#include <string>

#include "file_api.h"
#include "win_types.h"

namespace platform {

// The open(2) flags of a file's access and creation. False with
// ERROR_INVALID_PARAMETER for an unknown creation, or one that truncates
// without write access.
bool OpenFlags(bool read, bool write, bool append, DWORD creation, int* flags);

// Opens the file `name` (a Windows path, resolved under the machine's drive
// folders) as CreateFile does: no pipe, socket or folder; a new file gets
// its mode from `security` and FILE_ATTRIBUTE_READONLY in `attributes`.
// INVALID_HANDLE_VALUE with the last error set when it cannot be opened;
// otherwise the last error tells whether the file already existed.
HANDLE OpenFile(const std::string& name, bool read, bool write, bool append, DWORD creation, DWORD attributes,
                const SECURITY_ATTRIBUTES* security);

}  // namespace platform
