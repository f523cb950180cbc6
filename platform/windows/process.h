// Windows side of the layer header: processes.
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace platform {

// Our own: keeps the process out of crash dumps and other users' debuggers
// once it holds secrets; false when the system refuses. A Windows build
// implements it with WerAddExcludedApplication for the program's image (no
// error report takes its memory); the process's default access list already
// keeps other users' debuggers out.
bool ExcludeFromCrashDumps();

}  // namespace platform
