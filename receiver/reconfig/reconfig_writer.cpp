/*
 * Counts a reconfiguration's disk writes and makes them durable: Write marks the volume's disk
 * unflushed after each successful write, and Flush syncs that disk only when such a write is
 * pending.
 */
#include "reconfig_writer.h"

#include "clone_volume.h"
#include "file_api.h"
#include "log_writer.h"

bool ReconfigWriter::Write(CloneVolume* volume, uint64_t startSector, uint32_t count, const uint8_t* buffer) {
  // A negative limit never stops a write; with limit 2, writes 0 and 1 go through and the third
  // fails before touching the disk.
  if (limit_ >= 0 && writes_ >= limit_) {
    LOG_ERROR("The reconfiguration stops before its write %d (test limit)", writes_ + 1);
    return false;
  }
  if (!volume->WriteDisk(startSector, count, buffer)) return false;
  ++writes_;
  unflushed_ = true;
  return true;
}

bool ReconfigWriter::Flush(CloneVolume* volume) {
  if (!unflushed_) return true;
  if (volume->pHardDisk == nullptr || !FlushFileBuffers(volume->pHardDisk->GetHandle())) {
    LOG_ERROR("FlushFileBuffers of the disk of volume %c error:%#lx", volume->GetVolPathName(), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  unflushed_ = false;
  return true;
}
