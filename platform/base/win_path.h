// Windows file paths on this machine. A drive-letter path ("C:\Windows\x")
// resolves under the folder the machine description gives for the letter,
// component by component and case-insensitively, as Windows matches names.
// Paths that already are native ("/opt/x") only have their backslashes
// turned into slashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win_types.h"

// The full path of `name` on this machine, as the C library and the other
// calls of the layer open it: a drive-letter path resolves as
// ResolveWindowsPath does, a native path keeps its components with its
// backslashes turned into slashes (a trailing one included), and a relative
// path is taken from the current folder. As on Windows: returns the length
// without the terminator when it fits in `size` bytes of `buffer`, else the
// size needed (terminator included) with `buffer` untouched; 0 with the last
// error set (ERROR_PATH_NOT_FOUND for a letter without a folder,
// ERROR_INVALID_PARAMETER for a null or empty name). `filePart`, when given,
// points at the last component in `buffer`, or is null when the path ends
// in a separator.
DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);

namespace platform {

// Resolves `path` to a native path. ".." never climbs above the drive's
// folder. Components that do not exist yet are kept as written, so the result
// can name a file to create. Returns false (last error ERROR_PATH_NOT_FOUND)
// when the path names a letter that has no folder, or is empty.
bool ResolveWindowsPath(std::string_view path, std::string* native);

// The same, returning an empty string on failure.
std::string NativePath(std::string_view path);

// The components of a path below its root: split at "\\" and "/", with "."
// dropped and ".." applied, never above the root.
std::vector<std::string> PathComponents(std::string_view rest);

// True for "X:" followed by nothing, "\" or "/".
bool IsDriveLetterPath(std::string_view path);

}  // namespace platform
