// Files on FAT volumes through mtools, run on the partition's window of the
// disk image or block device ("image@@offset"). The boot sector's size must
// fit the window, so the tools never reach past the partition. mtools itself
// keeps no state between runs; the caller holds the volume's lock.
#pragma once

#include <memory>

#include "file_system.h"

namespace platform {

// Checks the boot sector and opens a session (kUnrecognized when the boot
// sector is no FAT one or claims more sectors than the window holds).
std::unique_ptr<FileSystemSession> OpenFatSession(const VolumeWindow& window, FileStatus* status);

}  // namespace platform
