// Windows side of the layer header: C stdio on Windows paths. On Windows
// OpenStream is the C run-time's fopen itself.
#pragma once

#include <cstdio>

namespace platform {

// fopen's modes ("r", "w", "a", with "+", "b", "t", "x"). Null with errno set.
FILE* OpenStream(const char* path, const char* mode);

}  // namespace platform
