// Files on NTFS volumes through libntfs-3g, in-process: the library reads and
// writes the volume's window of the disk through device operations of our
// own, so neither root nor FUSE is needed.
//
// libntfs-3g is not safe for concurrent use, so one process-wide mutex is
// held from the mount to the unmount of every session (a session lives for
// one file operation). A session that writes also holds the disk's write
// lock (shared) for as long, and every byte the library writes goes through
// the disk's one write path (disk_writer.h): recorded in the write journal,
// then written.
#pragma once

#include <memory>

#include "file_system.h"

namespace platform {

// Mounts the NTFS volume in `window`: read-only, or for writing. A volume
// whose journal is unclean is mounted with the library's recovery (its
// journal is reset, as ntfs-3g's own mount does); a hibernated volume is
// refused for writing (kHibernated). Null with *status set on failure.
std::unique_ptr<FileSystemSession> OpenNtfsSession(const VolumeWindow& window, bool write, FileStatus* status);

}  // namespace platform
