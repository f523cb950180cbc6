// Windows file paths on this machine. A drive-letter path ("C:\Windows\x")
// resolves under the folder the machine description gives for the letter,
// component by component and case-insensitively, as Windows matches names.
// Paths that already are native ("/opt/x") only have their backslashes
// turned into slashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
