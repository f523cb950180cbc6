// Opening a disk, a volume, a dynamic volume or a snapshot's view of one for
// CreateFile (file_api.h): the names CreateFile takes as devices, and the
// FileObject each one opens as.
#pragma once

#include <string>

#include "win_types.h"

namespace platform {

// True for names that CreateFile takes as devices rather than files.
bool IsDeviceName(const std::string& name);

// Opens the device `name` (OPEN_EXISTING or OPEN_ALWAYS); FILE_FLAG_NO_BUFFERING
// in `flags` asks for transfers past the page cache. INVALID_HANDLE_VALUE
// with the last error set when it cannot be opened.
HANDLE OpenDevice(const std::string& name, bool write, DWORD creation, DWORD flags);

}  // namespace platform
