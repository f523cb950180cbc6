// The one way bytes reach a disk of the machine. Every writer of the layer
// (disk and volume handles, files on drive letters through libntfs-3g, the
// file-system maker, partition tables) writes through here while it holds
// the disk's write lock (disk_write_lock.h), shared; so a snapshot, which
// holds it exclusively, sees each write whole or not at all.
//
// The write journal (write_journal.h) records each write before a byte of
// it is written: a record that cannot be stored fails the write and nothing
// is written, so the write monitor never misses a change. The test mode
// that holds unflushed writes (held_writes.h) saves what each write
// replaces here too; a flush of the disk (SyncHeldWrites) makes it durable.
#pragma once

#include <cstdint>

#include "disk_write_lock.h"

namespace platform {

// Writes `length` bytes at byte `offset` of disk `disk`, whose image file or
// block device is open for writing at `fd`. `held` is the caller's shared
// write lock of that disk. *written receives the bytes written. False with
// the last error and errno set: ERROR_IO_DEVICE (EIO) when the lock is not
// held or the journal could not record the write (nothing written), else
// the error of the failed write.
bool WriteDisk(const DiskWriteLock& held, unsigned disk, int fd, uint64_t offset, const void* data, uint64_t length,
               uint64_t* written);

// Zeroes `length` bytes at `offset` of disk `disk`: holes punched in an
// image file, zeroed blocks on a block device. Recorded first, as above.
bool ZeroDisk(const DiskWriteLock& held, unsigned disk, int fd, bool blockDevice, uint64_t offset, uint64_t length);

// Records that the bytes [offset, offset + length) of disk `disk` may change
// by a write the layer cannot route through here (libfdisk writes the
// partition tables itself). The caller holds the lock across the write.
bool RecordDiskRange(const DiskWriteLock& held, unsigned disk, uint64_t offset, uint64_t length);

}  // namespace platform
