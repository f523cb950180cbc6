// DeviceIoControl's answers on a disk, volume or dynamic volume handle: one
// small answer per control code, chosen from one table by the handle's kind.
#pragma once

#include "win_types.h"

namespace platform {

class FileObject;

// Answers control `code` on a device handle (never a file's). False with the
// last error set: ERROR_INVALID_FUNCTION for a code this kind of handle does
// not answer; ERROR_UNRECOGNIZED_VOLUME on a dynamic volume that cannot be
// served whole, which answers its disk extents alone; otherwise the answer's
// own error (ERROR_INSUFFICIENT_BUFFER for a buffer too small).
bool Control(FileObject& object, DWORD code, void* out, DWORD outSize, DWORD* returned);

}  // namespace platform
