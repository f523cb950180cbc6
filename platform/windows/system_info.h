// Windows side of the layer header: the module path, time, elevation.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

namespace platform {

// Our own: raises the process's limit on open descriptors as far as allowed
// and returns the limit then in force (UINT64_MAX for none). Windows has no
// such limit on sockets and files: a Windows build returns UINT64_MAX.
uint64_t RaiseOpenFileLimit();

}  // namespace platform
