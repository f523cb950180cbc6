// Writes a new, real file system into a volume's window, for the format
// stand-in: NTFS with mkntfs on a sparse temporary file that is then copied
// into the window (only the extents mkntfs wrote), FAT32 with mkfs.fat
// straight into the disk at the partition's offset. Both carry the
// partition's geometry in their boot sectors (hidden sectors = the
// partition's first sector, 255 heads, 63 sectors per track).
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
