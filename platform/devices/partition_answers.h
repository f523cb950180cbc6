// What a disk or volume handle answers about its disk's layout, in the
// structures of the disk controls (ioctl.h): geometry, partition information,
// the drive layout, and a dynamic volume's partition and disk extents. Each
// answer is written to the caller's buffer with Answer().
#pragma once

#include <cstdint>
#include <cstring>

#include "disk_device.h"
#include "dynamic_volume.h"
#include "ioctl.h"
#include "machine.h"
#include "win_types.h"

namespace platform {

class FileObject;

// Writes `value` to the caller's buffer. False with ERROR_INSUFFICIENT_BUFFER
// when the buffer cannot hold it.
template <class T>
bool Answer(const T& value, void* out, DWORD outSize, DWORD* returned) {
  if (out == nullptr || outSize < sizeof(T)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(out, &value, sizeof(T));
  if (returned) *returned = sizeof(T);
  return true;
}

// Sectors a GPT's header and entry array take at each end of the disk (the
// front also has the protective MBR before them).
uint64_t GptTableSectors(const DiskLayout& layout);
DISK_GEOMETRY Geometry(const DiskLayout& layout);
PARTITION_INFORMATION_EX PartitionInfo(const DiskLayout& layout, const PartitionEntry& p);
// The whole disk as a partition (what a disk handle answers).
PartitionEntry WholeDisk(const DiskLayout& layout);
// The disk's partition table as it is now, read afresh. False with the last
// error set when it cannot be read or the buffer is too small.
bool DriveLayout(const FileObject& object, void* out, DWORD outSize, DWORD* returned);

// The extents of a dynamic volume; as many as fit, with ERROR_MORE_DATA when
// not all do.
bool DynamicExtents(const DynamicVolume& volume, void* out, DWORD outSize, DWORD* returned);
// A dynamic volume answers as one partition of the volume's length at
// offset 0 of its own, with the file-system type of the database.
PARTITION_INFORMATION_EX DynamicPartitionInfo(const DynamicLayout& dynamic);

}  // namespace platform
