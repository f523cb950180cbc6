// The disk controls that change a disk's partition table or make the system
// read it again: IOCTL_DISK_DELETE_DRIVE_LAYOUT and
// IOCTL_DISK_UPDATE_PROPERTIES.
#pragma once

namespace platform {

class FileObject;

// Removes the partition table: the MBR's entries and signature, and for GPT
// also the primary and backup headers and entry arrays; the removed volumes'
// letters are free again. False with the last error set (ERROR_ACCESS_DENIED
// on a read-only handle).
bool DeleteLayout(FileObject& object);

// Makes the disk's table read again (a block device's partitions are
// re-read) and notes the rescan. False with the last error set.
bool UpdateProperties(FileObject& object);

}  // namespace platform
