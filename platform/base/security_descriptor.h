// Security descriptors from their text form (SDDL), for files created with
// CreateFileA and folders made with CreateDirectoryA. Only what the system asks for is served: a protected access
// list whose entries allow the object's owner ("OW") alone; a file created
// with such a descriptor is open to its owner only (mode 0600 here).
// Descriptors are freed with LocalFree.
#pragma once

#include <sys/types.h>

#include "handle.h"
#include "win_types.h"

using PSECURITY_DESCRIPTOR = void*;
using HLOCAL = void*;

constexpr DWORD SDDL_REVISION_1 = 1;

// TRUE with *descriptor set (and *size, when given); FALSE with
// ERROR_INVALID_PARAMETER for another revision or a text that is not served,
// *descriptor untouched.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                         PSECURITY_DESCRIPTOR* descriptor, ULONG* size);
// Frees a descriptor made above; returns null. Null is ignored.
HLOCAL LocalFree(HLOCAL memory);

namespace platform {

// The permission bits of a file created with `security` (CreateFileA):
// what its descriptor grants, or `otherwise` when it carries none.
mode_t NewFileMode(const SECURITY_ATTRIBUTES* security, mode_t otherwise);
// The same for a folder made with `security` (CreateDirectoryA): read
// access includes searching it (0600 gives 0700).
mode_t NewFolderMode(const SECURITY_ATTRIBUTES* security, mode_t otherwise);

// True when `path` is a folder itself (not a link to one), owned by this
// process's user, that no other user may write. A helper of our own on both
// sides: no single Windows call answers it.
bool IsPrivateFolder(const char* path);

}  // namespace platform
