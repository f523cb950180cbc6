// Windows side of the layer header: security descriptors from their text
// form (sddl.h) and LocalFree.
#pragma once

#include <windows.h>
#include <sddl.h>

namespace platform {
// True when `path` is a folder itself (not a link to one), owned by this
// process's user, that no other user may write (a Windows build reads its
// owner and access list with GetNamedSecurityInfoA).
bool IsPrivateFolder(const char* path);
}  // namespace platform
