/*
 * Implements two disk control operations. DeleteLayout wipes a writable disk's partition tables
 * under its table lock and a shared write lock. It clears the MBR's entries and signature, and for
 * GPT the table sectors after the first sector and as many at the disk's end, then flushes and
 * frees the letters of the vanished volumes. UpdateProperties makes the kernel reread a block
 * device's table and records a rescan.
 */
#include "layout_changes.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <vector>

#include "disk_table.h"
#include "disk_write_lock.h"
#include "disk_writer.h"
#include "file_object.h"
#include "partition_answers.h"
#include "volume_arrival.h"

namespace platform {
namespace {

// Zeroes bytes 446 to 511, 66 bytes in all, leaving the boot code before them intact.
constexpr uint64_t kMbrEntriesOffset = 446;  // the MBR's four entries, then its signature
constexpr uint64_t kBootRecordBytes = 512;   // the MBR, whatever the sector size

bool ZeroRange(const FileObject& object, const DiskWriteLock& held, uint64_t offset, uint64_t length) {
  const std::vector<uint8_t> zeros(length, 0);
  uint64_t put = 0;
  return WriteDisk(held, object.layout.diskNumber, object.fd, offset, zeros.data(), length, &put);
}

}  // namespace

bool DeleteLayout(FileObject& object) {
  if (!object.writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const unsigned disk = object.layout.diskNumber;
  DiskTableLock lock(disk);
  DiskLayout layout;
  if (!ReadDiskLayout(disk, &layout)) return false;
  const uint64_t sector = layout.sectorBytes;
  // A disk smaller than one sector has no table, so there is nothing to wipe.
  if (layout.sizeBytes < sector) return true;
  // Taken before the wipe so RebindVolumeNames can tell which volumes disappeared.
  const std::vector<VolumeRef> before = DiskVolumes(disk);
  const DiskWriteLock held(disk, DiskWriteLock::Mode::Shared);
  if (!ZeroRange(object, held, kMbrEntriesOffset, kBootRecordBytes - kMbrEntriesOffset)) return false;
  if (layout.style == PARTITION_STYLE_GPT) {
    const uint64_t tail = GptTableSectors(layout) * sector;
    // The size checks keep both GPT ranges inside the disk.
    if (layout.sizeBytes >= tail + sector && !ZeroRange(object, held, sector, tail)) return false;
    if (layout.sizeBytes >= 2 * tail + sector && !ZeroRange(object, held, layout.sizeBytes - tail, tail)) return false;
  }
  if (!object.Flush()) return false;
  RebindVolumeNames(disk, before);  // the removed volumes' letters are free again
  return true;
}

bool UpdateProperties(FileObject& object) {
  // Image files: tables are read afresh on every query.
  if (object.blockDevice) {
    // The flush comes first so BLKRRPART rereads what was written.
    object.Flush();
    if (ioctl(object.fd, BLKRRPART, 0) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
  }
  return NoteDiskRescan(object.layout.diskNumber);
}

}  // namespace platform
