// A dynamic volume as the layer serves it, the way Windows' volume manager
// does: its layout comes from the dynamic-disk database on the machine's
// disks (ldm_parser.h, the one reader of it), and the volume's bytes map to
// the disks by that layout. Simple and spanned volumes: their pieces in
// volume order. Striped: stripe units round robin over the columns.
// Mirrored: two plexes of the same bytes (reads take the first, writes reach
// both). RAID-5: in row r of d columns the parity unit lies in column
// d - 1 - (r mod d) and the row's data units start in the column after it,
// as the write monitor maps them; a write updates the row's parity.
//
// A volume that cannot be served whole (a disk of its group missing or
// unreadable, a type the layer does not serve, pieces that do not cover the
// volume or reach past their disk, columns whose indexes are missing,
// repeated or out of range) is refused when its layout is read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "disk_write_lock.h"
#include "machine.h"

namespace platform {

// A run of bytes on one disk of the machine.
struct DiskPlace {
  unsigned disk = 0;
  uint64_t offset = 0;  // bytes on the disk
  uint64_t length = 0;
};

// A piece of a plex: where volume bytes [volumeOffset, volumeOffset + length)
// lie. Striped and RAID-5 volumes have one piece per column, in column
// order (ldm_parser.h LdmColumnOrder), volumeOffset 0.
struct DynamicPiece {
  DiskPlace place;
  uint64_t volumeOffset = 0;
};

struct DynamicLayout {
  std::string guid;  // "{...}", lower case
  int type = 0;      // kLdmVolumeSimple .. kLdmVolumeRaid5 (ldm_parser.h)
  uint64_t sizeBytes = 0;
  uint64_t stripeBytes = 0;  // striped and RAID-5
  uint32_t sectorBytes = 0;
  uint8_t partitionType = 0;
  std::vector<std::vector<DynamicPiece>> plexes;  // one, or two for a mirror
  std::set<unsigned> disks;                       // the disks holding any piece
};

// Reads the layout of the description's dynamic volume from the databases
// of the machine's disks. False, with the last error ERROR_UNRECOGNIZED_VOLUME
// and the reason in *why, when the volume cannot be served whole.
bool ReadDynamicLayout(const DynamicVolume& described, DynamicLayout* layout, std::string* why);

// One run of volume bytes that lies whole in one piece or stripe unit of
// every plex: where its bytes are in each plex (reads take data[0]) and, on
// RAID-5, where the parity of the same bytes of its row is.
struct DynamicSegment {
  uint64_t volumeOffset = 0;
  uint64_t length = 0;
  std::vector<DiskPlace> data;
  bool hasParity = false;
  DiskPlace parity;
};

// Calls `each` with the segments of volume bytes [offset, offset + length),
// in volume order, until it returns false; returns false then. The range
// must lie inside the volume. One segment object is reused from call to
// call (no allocation per segment).
bool ForEachSegment(const DynamicLayout& layout, uint64_t offset, uint64_t length,
                    const std::function<bool(const DynamicSegment&)>& each);

// The shared write locks of a dynamic volume's disks, taken in disk order
// (as a snapshot takes them), so a write through the volume falls wholly
// before or after a snapshot.
class DynamicWriteLocks {
 public:
  explicit DynamicWriteLocks(const std::set<unsigned>& disks);
  bool held() const { return held_; }
  const DiskWriteLock& Of(unsigned disk) const { return *locks_.at(disk); }

 private:
  std::map<unsigned, std::unique_ptr<DiskWriteLock>> locks_;
  bool held_ = true;
};

// The member disks of a dynamic volume opened for its reads and writes.
// Used by one thread at a time, or by several for reads only.
class DynamicVolumeIo {
 public:
  ~DynamicVolumeIo();
  // Opens every member disk, for writing when `write`. False with the last
  // error set.
  bool Open(const DynamicLayout& layout, bool write);
  const DynamicLayout& layout() const { return layout_; }
  // Reads `length` bytes at `offset` of the volume; the range must lie
  // inside it. False with the last error set.
  bool Read(uint64_t offset, void* buffer, uint64_t length) const;
  // Writes through the disks' one write path (disk_writer.h): to every plex,
  // and on RAID-5 with each row's parity updated under the volume's parity
  // lock (one writer of a row at a time, in every process). `held` holds the
  // member disks' write locks. False with the last error set; a failed write
  // may have reached some disks.
  bool Write(const DynamicWriteLocks& held, uint64_t offset, const void* data, uint64_t length);
  // Makes the writes durable on every member disk.
  bool Sync();

 private:
  bool ReadPlace(const DiskPlace& place, uint8_t* out) const;
  // Reads `total` bytes at `start` of `disk` into the buffers of `pieces`.
  bool ReadRun(unsigned disk, uint64_t start, const iovec* pieces, size_t count, uint64_t total) const;
  // A striped volume's read: one preadv per column.
  bool ReadColumns(uint64_t offset, uint8_t* out, uint64_t length) const;
  bool WritePlace(const DynamicWriteLocks& held, const DiskPlace& place, const uint8_t* bytes);

  DynamicLayout layout_;
  std::map<unsigned, int> fds_;  // disk number -> its image or device
};

}  // namespace platform
