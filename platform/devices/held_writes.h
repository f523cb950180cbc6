// Writes held until flushed: a test mode of the layer that imitates a disk's
// volatile write cache, switched on by the machine description's test
// switch "holdUnflushedWrites" (machine.h). Without the switch nothing here
// acts.
//
// With the switch, every write of the layer's one write path (disk_writer.h:
// disk and volume handles, files on NTFS letters, new file systems, zeroed
// volumes) first saves the bytes it replaces as an undo record in the state
// folder, one undo file per disk. A flush of the disk (FlushFileBuffers on
// any handle of it, the end of a file operation on one of its NTFS letters)
// makes every earlier write of that disk durable, as syncing its image file
// does, and discards the disk's undo records. A simulated power loss puts
// back, newest first, what every write not yet flushed replaced: the disk is
// then as it was at its last flush. Writes that tools make themselves
// (partition tables by libfdisk, files on FAT letters by mtools) are not
// held.
//
// The undo records of a disk are guarded by a cross-process lock held from
// the saving of the old bytes to the end of the write, and across a flush,
// so records follow the order in which writes reached the disk.
//
// Only the layer and tests include this header.
#pragma once

#include <cstdint>

namespace platform {

// One write of `length` bytes at byte `offset` of disk `disk`, whose image
// or device is open at `fd`: with the switch on, saves the bytes it will
// replace and holds the disk's lock until destroyed (the write happens in
// between). ok() is false (last error set) when the old bytes could not be
// saved; the write must then not be made.
class HeldWrite {
 public:
  HeldWrite(unsigned disk, int fd, uint64_t offset, uint64_t length);
  ~HeldWrite();
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;
  bool ok() const { return ok_; }

 private:
  int lockFd_ = -1;
  bool ok_ = true;
};

// Syncs `fd` (the image or device of disk `disk`) with fdatasync; with the
// switch on, under the disk's lock, and on success the disk's held writes
// are durable. False (errno set) when the sync fails; the writes stay held.
bool SyncHeldWrites(unsigned disk, int fd);

// Tests: a power loss. Every disk of the machine gets back, newest first,
// the bytes its unflushed writes replaced. Call it while no process writes.
// False when an undo file or a disk cannot be read or written.
bool SimulatePowerLoss();

}  // namespace platform
