// Writes a new, real file system into a volume's window, for the format
// stand-in: mkntfs or mkfs.fat makes it on a sparse temporary file, and only
// after the tool has ended and its output was checked are the extents it
// wrote copied into the window through a volume handle (so through the
// disk's write lock and the write journal). Both carry the partition's
// geometry in their boot sectors (hidden sectors = the partition's first
// sector, 255 heads, 63 sectors per track).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "disk_device.h"

namespace platform {

enum class FileSystemKind { kNtfs, kFat32 };

struct FormatRequest {
  FileSystemKind kind = FileSystemKind::kNtfs;
  uint32_t clusterBytes = 0;  // 0: the tool's default; else a power of two, 512 to 65536
  std::string label;          // already checked by the caller
  bool quick = true;          // false: the window is zeroed first
  // Called while the window is zeroed (not quick), with 1 to 100 as it
  // goes; may be empty.
  std::function<void(unsigned percent)> progress;
};

// Formats `volume` under its disk's table lock (the partition is looked up
// again under the lock and must still be where `volume` says). False with a
// message (the tool's output or the reason) on failure.
bool MakeFileSystem(const VolumeRef& volume, const FormatRequest& request, std::string* message);

}  // namespace platform
