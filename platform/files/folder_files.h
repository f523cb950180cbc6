// Files in a plain folder (a drive letter the machine description maps to a
// folder, or a native path). The Windows attribute bits live in an extended
// attribute of each file ("user.windows.attributes"); a file without it has
// only the archive bit.
#pragma once

#include <memory>

#include "file_system.h"

namespace platform {

std::unique_ptr<FileSystemSession> OpenFolderSession(const std::string& root);

}  // namespace platform
