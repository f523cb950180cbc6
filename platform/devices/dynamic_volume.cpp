/*
 * Maps a dynamic volume onto its pieces on the machine's disks, then reads and writes it.
 * ReadDynamicLayout parses the dynamic-disk database of every readable disk and finds the volume
 * by GUID. It checks each piece against its disk's size to build a DynamicLayout. ForEachSegment
 * splits a volume byte range into segments, each lying inside one stripe unit or one piece of
 * every plex. DynamicVolumeIo reads and writes those segments through one descriptor per disk,
 * which Open must have opened. Writes need a DynamicWriteLocks holding every disk's shared write
 * lock. RAID-5 writes also take a per-volume parity lock.
 */
#include "dynamic_volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>

#include "disk_device.h"
#include "disk_writer.h"
#include "held_writes.h"
#include "layer_state.h"
#include "ldm_parser.h"
#include "overflow.h"
#include "read_write_all.h"
#include "volume_naming.h"
#include "win_types.h"

namespace platform {
namespace {

// A sector size the database gives above this is refused as unusable.
constexpr uint32_t kMaxSectorBytes = 4096;
// A run needing more pieces than this is read with several preadv calls.
constexpr size_t kMaxReadPieces = 512;  // iovecs of one preadv (at most IOV_MAX)

// Every refusal reports ERROR_UNRECOGNIZED_VOLUME and stores its reason in *why. It returns false
// so callers can write return Refuse(...).
bool Refuse(std::string* why, const std::string& text) {
  *why = text;
  SetLastError(ERROR_UNRECOGNIZED_VOLUME);
  return false;
}

// Bytes of `sectors` sectors of `sectorBytes`; false on overflow.
bool Bytes(uint64_t sectors, uint64_t sectorBytes, uint64_t* bytes) { return !MulOverflows(sectors, sectorBytes, bytes); }

// The pieces of one component, checked against the machine's disks: a
// striped or RAID-5 volume's columns in column order, other pieces in
// partition id order. False with *why.
bool ComponentPieces(const LdmComponent& component, bool columns, const std::map<unsigned, uint64_t>& diskSizes,
                     std::vector<DynamicPiece>* pieces, std::string* why) {
  std::vector<const LdmPartition*> ordered;
  if (columns) {
    std::string cause;
    if (!LdmColumnOrder(component, &ordered, &cause)) return Refuse(why, cause);
  } else {
    for (const auto& [id, p] : component.partitions) ordered.push_back(&p);
  }
  for (const LdmPartition* partition : ordered) {
    const LdmPartition& p = *partition;
    const uint64_t s = static_cast<uint64_t>(p.sectorSize);
    // sectorSize is signed, so zero and negative values are refused here, together with sizes
    // above 4096.
    if (p.sectorSize <= 0 || s > kMaxSectorBytes) return Refuse(why, "a piece has no usable sector size");
    if (p.diskNumber < 0 || !diskSizes.count(static_cast<unsigned>(p.diskNumber)))
      return Refuse(why, "a disk of the volume is not on the machine");
    DynamicPiece piece;
    piece.place.disk = static_cast<unsigned>(p.diskNumber);
    uint64_t end = 0;
    // Each sector count becomes bytes, checked for overflow. A piece of 4096 sectors at sector
    // 2048, with 512-byte sectors, spans bytes 1048576 to 3145728; that end must not pass its
    // disk's size. A piece of zero length is refused.
    if (!Bytes(p.start, s, &piece.place.offset) || !Bytes(p.size, s, &piece.place.length) ||
        !Bytes(p.volumeOffset, s, &piece.volumeOffset) || AddOverflows(piece.place.offset, piece.place.length, &end) ||
        end > diskSizes.at(piece.place.disk) || piece.place.length == 0)
      return Refuse(why, "a piece lies outside its disk of " + std::to_string(diskSizes.at(piece.place.disk)) + " bytes");
    pieces->push_back(piece);
  }
  if (pieces->empty()) return Refuse(why, "a component has no pieces");
  return true;
}

// A simple, spanned or mirror plex: its pieces sorted by volume offset must
// cover [0, size) without gaps or overlaps.
bool Tile(std::vector<DynamicPiece>* pieces, uint64_t size, std::string* why) {
  // After sorting, each piece must start exactly where the previous one ended. For a size of 150,
  // pieces (0,100) and (100,50) pass, while (0,100) and (120,50) are refused at byte 100.
  std::sort(pieces->begin(), pieces->end(),
            [](const DynamicPiece& a, const DynamicPiece& b) { return a.volumeOffset < b.volumeOffset; });
  uint64_t next = 0;
  for (const auto& piece : *pieces) {
    if (piece.volumeOffset != next) return Refuse(why, "the pieces leave a gap or overlap at byte " + std::to_string(next));
    if (AddOverflows(next, piece.place.length, &next)) return Refuse(why, "the pieces overflow");
  }
  // Only a shortfall is refused; pieces that reach past the volume's size are accepted.
  if (next < size) return Refuse(why, "the pieces cover " + std::to_string(next) + " of " + std::to_string(size) + " bytes");
  return true;
}

// Striped and RAID-5: every column must hold the rows the volume reaches.
bool CheckColumns(const std::vector<DynamicPiece>& columns, uint64_t size, uint64_t stripe, size_t dataColumns,
                  std::string* why) {
  // BuildLayout has already ensured size and stripe are nonzero. For example, 10 MiB with 64 KiB
  // stripes over 3 data columns: the last unit is 159 and the last row is 53. Each column then
  // needs 54 × 65536 = 3538944 bytes.
  const uint64_t lastRow = (size - 1) / stripe / dataColumns;
  uint64_t needed = 0;
  if (MulOverflows(lastRow + 1, stripe, &needed)) return Refuse(why, "the stripe overflows");
  for (const auto& column : columns)
    if (column.place.length < needed)
      return Refuse(why, "a column of " + std::to_string(column.place.length) + " bytes is shorter than the " +
                             std::to_string(needed) + " the volume needs");
  return true;
}

bool BuildLayout(const LdmVolume& v, const std::map<unsigned, uint64_t>& diskSizes, DynamicLayout* layout,
                 std::string* why) {
  if (v.sectorSize <= 0 || static_cast<uint64_t>(v.sectorSize) > kMaxSectorBytes)
    return Refuse(why, "no usable sector size");
  const uint64_t s = static_cast<uint64_t>(v.sectorSize);
  layout->type = v.volumeType;
  layout->sectorBytes = static_cast<uint32_t>(s);
  layout->partitionType = v.partitionType;
  if (!Bytes(v.size, s, &layout->sizeBytes) || layout->sizeBytes == 0) return Refuse(why, "no usable size");
  // Striped and RAID-5 components take their pieces in column order; other types take them in
  // partition id order.
  const bool striped = v.volumeType == kLdmVolumeStriped || v.volumeType == kLdmVolumeRaid5;
  std::vector<std::vector<DynamicPiece>> components;
  for (const auto& [id, component] : v.components) {
    std::vector<DynamicPiece> pieces;
    if (!ComponentPieces(component, striped, diskSizes, &pieces, why)) return false;
    components.push_back(std::move(pieces));
  }
  switch (v.volumeType) {
    case kLdmVolumeSimple:
    case kLdmVolumeSpanned:
    case kLdmVolumeMirrored: {
      // A mirror needs exactly two plexes and the other types exactly one. Every plex must tile
      // the whole volume on its own.
      const size_t plexes = v.volumeType == kLdmVolumeMirrored ? 2 : 1;
      if (components.size() != plexes) return Refuse(why, "the volume has " + std::to_string(components.size()) + " components");
      for (auto& plex : components)
        if (!Tile(&plex, layout->sizeBytes, why)) return false;
      break;
    }
    case kLdmVolumeStriped:
    case kLdmVolumeRaid5: {
      const bool raid5 = v.volumeType == kLdmVolumeRaid5;
      if (components.size() != 1) return Refuse(why, "the volume has " + std::to_string(components.size()) + " components");
      const size_t columns = components[0].size();
      // Each RAID-5 row spends one unit on parity, so it needs at least three columns. A striped
      // volume needs at least two.
      if (columns < (raid5 ? 3u : 2u)) return Refuse(why, "the volume has " + std::to_string(columns) + " columns");
      if (!Bytes(v.stripeSize, s, &layout->stripeBytes) || layout->stripeBytes == 0)
        return Refuse(why, "no usable stripe size");
      // RAID-5 passes one column fewer, because only columns - 1 units of each row hold data.
      if (!CheckColumns(components[0], layout->sizeBytes, layout->stripeBytes, raid5 ? columns - 1 : columns, why))
        return false;
      break;
    }
    default:
      return Refuse(why, "volume type " + std::to_string(v.volumeType) + " is not one the layer serves");
  }
  // The plexes are stored only after every check has passed. disks gathers each disk the volume
  // touches, and Open and DynamicWriteLocks cover exactly that set.
  layout->plexes = std::move(components);
  for (const auto& plex : layout->plexes)
    for (const auto& piece : plex) layout->disks.insert(piece.place.disk);
  return true;
}

}  // namespace

bool ReadDynamicLayout(const DynamicVolume& described, DynamicLayout* layout, std::string* why) {
  *layout = DynamicLayout{};
  layout->guid = described.guid;
  std::map<unsigned, uint64_t> diskSizes;
  LdmParser parser;
  std::string failures;
  // A disk whose layout cannot be read is left out of diskSizes, so a piece on it is later refused
  // as not on the machine.
  for (unsigned number : MachineDiskNumbers()) {
    DiskLayout disk;
    if (!ReadDiskLayout(number, &disk)) continue;
    diskSizes[number] = disk.sizeBytes;
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    try {
      // Parse's return value is not used. Thrown errors are collected in failures and appended to
      // whatever reason is finally given.
      parser.Parse(path.c_str());
    } catch (const std::exception& e) {
      failures += "; " + path + ": " + e.what();
    }
  }
  try {
    parser.Finalize();
  } catch (const std::exception& e) {
    return Refuse(why, "a disk of its group is missing or unreadable (" + std::string(e.what()) + ")" + failures);
  }
  // The first and last characters of described.guid are dropped before comparing it with the
  // database's volume GUIDs.
  const std::string wanted = described.guid.size() > 2 ? described.guid.substr(1, described.guid.size() - 2) : "";
  for (const auto& [id, volume] : parser.GetVolumes()) {
    if (volume.guid != wanted) continue;
    // The first volume whose GUID matches decides the result. If its layout is refused, the parse
    // failures are appended to the reason.
    if (BuildLayout(volume, diskSizes, layout, why)) return true;
    *why += failures;
    return false;
  }
  return Refuse(why, "not in the dynamic-disk database of the machine's disks" + failures);
}

bool ForEachSegment(const DynamicLayout& layout, uint64_t offset, uint64_t length,
                    const std::function<bool(const DynamicSegment&)>& each) {
  // The caller keeps offset + length within the volume, so every segment maps inside some piece.
  const uint64_t end = offset + length;
  const uint64_t stripe = layout.stripeBytes;
  DynamicSegment segment;
  while (offset < end) {
    segment.volumeOffset = offset;
    segment.data.clear();
    segment.hasParity = false;
    uint64_t run = end - offset;
    if (layout.type == kLdmVolumeStriped || layout.type == kLdmVolumeRaid5) {
      const std::vector<DynamicPiece>& columns = layout.plexes[0];
      const uint64_t d = columns.size();
      // For example, with 64 KiB stripes over 3 columns, offset 200 KiB is unit 3 at 8 KiB within
      // it. It lands in column 0, row 1, at column.offset + 72 KiB, and the run is at most 56 KiB.
      const uint64_t unit = offset / stripe;
      const uint64_t within = offset % stripe;
      run = std::min(run, stripe - within);
      if (layout.type == kLdmVolumeStriped) {
        const DiskPlace& column = columns[unit % d].place;
        segment.data.push_back({column.disk, column.offset + unit / d * stripe + within, run});
      } else {
        // Row r's parity unit is in column d - 1 - (r mod d); its data
        // units k = 0.. follow from the column after it.
        const uint64_t row = unit / (d - 1);
        // For example, with d = 3, unit 5 is row 2 and k = 1. Parity goes to column 3 - 1 - 2 = 0
        // and data to column (1 + 3 - 2) % 3 = 2.
        const uint64_t k = unit % (d - 1);
        const DiskPlace& column = columns[(k + d - row % d) % d].place;
        const DiskPlace& parity = columns[d - 1 - row % d].place;
        segment.data.push_back({column.disk, column.offset + row * stripe + within, run});
        segment.hasParity = true;
        segment.parity = {parity.disk, parity.offset + row * stripe + within, run};
      }
    } else {
      // Every plex tiles the volume from 0: the piece holding `offset` is
      // the last that starts at or before it.
      for (const auto& plex : layout.plexes) {
        // Each plex starts with a piece at volume offset 0, so upper_bound never returns begin()
        // and it - 1 is valid.
        auto it = std::upper_bound(plex.begin(), plex.end(), offset,
                                   [](uint64_t at, const DynamicPiece& p) { return at < p.volumeOffset; });
        const DynamicPiece& piece = *(it - 1);
        // The run is cut at the nearest piece end in any plex, so one length fits every plex's
        // place.
        run = std::min(run, piece.volumeOffset + piece.place.length - offset);
        segment.data.push_back({piece.place.disk, piece.place.offset + (offset - piece.volumeOffset), 0});
      }
      for (auto& place : segment.data) place.length = run;
    }
    segment.length = run;
    // The callback returning false stops the walk at once, and the whole call returns false.
    if (!each(segment)) return false;
    offset += run;
  }
  return true;
}

// Takes one shared lock per disk in ascending disk order. A lock that fails clears held_ but is
// still stored, so Of() can return it for any disk of the set.
DynamicWriteLocks::DynamicWriteLocks(const std::set<unsigned>& disks) {
  for (unsigned disk : disks) {
    auto lock = std::make_unique<DiskWriteLock>(disk, DiskWriteLock::Mode::Shared);
    if (!lock->held()) held_ = false;
    locks_[disk] = std::move(lock);
  }
}

// Closes every descriptor in fds_, including those left by an Open that failed partway.
DynamicVolumeIo::~DynamicVolumeIo() {
  for (const auto& [disk, fd] : fds_) close(fd);
}

// Opens one descriptor per disk, read-only unless write is set. A failure returns false at once,
// and the descriptors already opened stay in fds_ until destruction.
bool DynamicVolumeIo::Open(const DynamicLayout& layout, bool write) {
  layout_ = layout;
  for (unsigned disk : layout_.disks) {
    DiskLayout described;
    if (!ReadDiskLayout(disk, &described)) return false;
    const int fd = open(described.path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
      SetLastError(errno == EACCES || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
      return false;
    }
    fds_[disk] = fd;
  }
  return true;
}

bool DynamicVolumeIo::ReadPlace(const DiskPlace& place, uint8_t* out) const {
  uint64_t got = 0;
  // A short read counts as a failure just as an error does.
  const int failed = ReadAllAt(fds_.at(place.disk), out, place.length, place.offset, &got);
  if (failed == 0 && got == place.length) return true;
  SetLastError(failed == EBADF ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT);
  return false;
}

bool DynamicVolumeIo::ReadRun(unsigned disk, uint64_t start, const iovec* pieces, size_t count, uint64_t total) const {
  // The preadv result must equal total, the sum of the piece lengths. Otherwise the whole run is
  // read again piece by piece, overwriting anything preadv had filled.
  const ssize_t got = preadv(fds_.at(disk), pieces, static_cast<int>(count), static_cast<off_t>(start));
  if (got >= 0 && static_cast<uint64_t>(got) == total) return true;
  // Short or interrupted: piece by piece.
  uint64_t at = start;
  for (size_t i = 0; i < count; ++i) {
    if (!ReadPlace({disk, at, pieces[i].iov_len}, static_cast<uint8_t*>(pieces[i].iov_base))) return false;
    at += pieces[i].iov_len;
  }
  return true;
}

bool DynamicVolumeIo::ReadColumns(uint64_t offset, uint8_t* out, uint64_t length) const {
  // Column c holds units c, c + d, c + 2d, ... in consecutive rows, so the
  // column's units of the range lie one after the other on its disk: one
  // preadv per column scatters them into their places in the buffer.
  const std::vector<DynamicPiece>& columns = layout_.plexes[0];
  const uint64_t d = columns.size();
  const uint64_t stripe = layout_.stripeBytes;
  const uint64_t end = offset + length;
  iovec pieces[kMaxReadPieces];
  for (uint64_t c = 0; c < d; ++c) {
    const DiskPlace& column = columns[c].place;
    uint64_t unit = offset / stripe;
    // For example, if the range starts in unit 7 and d = 3, column 2 adds (2 + 3 - 1) % 3 = 1. Its
    // first unit is therefore 8.
    unit += (c + d - unit % d) % d;  // the column's first unit in the range
    size_t count = 0;
    uint64_t start = 0;
    uint64_t total = 0;
    for (; unit * stripe < end; unit += d) {
      // from and to clip the first and last units to the range. Only the first can start partway
      // into a unit, so later units continue the run on disk.
      const uint64_t from = std::max(unit * stripe, offset);
      const uint64_t to = std::min(unit * stripe + stripe, end);
      // A full iovec array is read before the next piece is added, and the next piece starts a new
      // run.
      if (count == kMaxReadPieces) {
        if (!ReadRun(column.disk, start, pieces, count, total)) return false;
        count = 0;
      }
      if (count == 0) {
        // The run starts at the row's position (unit / d) × stripe in the column, plus how far
        // from lies into its unit.
        start = column.offset + unit / d * stripe + (from - unit * stripe);
        total = 0;
      }
      pieces[count++] = {out + (from - offset), to - from};
      total += to - from;
    }
    if (count > 0 && !ReadRun(column.disk, start, pieces, count, total)) return false;
  }
  return true;
}

bool DynamicVolumeIo::Read(uint64_t offset, void* buffer, uint64_t length) const {
  auto* out = static_cast<uint8_t*>(buffer);
  // Only data[0] of each segment is read. That is the first plex of a mirror or the data unit of a
  // RAID-5 row; parity is never read.
  if (layout_.type == kLdmVolumeStriped) return ReadColumns(offset, out, length);
  // Other layouts segment by segment, from the first plex. The segments
  // that follow each other on one disk (a RAID-5 column's data units between
  // its parity units) are read with one preadv.
  struct Run {
    uint64_t start = 0;
    uint64_t next = 0;
    std::vector<iovec> pieces;
  };
  std::map<unsigned, Run> runs;
  auto flush = [&](unsigned disk, Run& run) {
    if (run.pieces.empty()) return true;
    const bool ok = ReadRun(disk, run.start, run.pieces.data(), run.pieces.size(), run.next - run.start);
    run.pieces.clear();
    return ok;
  };
  const bool read = ForEachSegment(layout_, offset, length, [&](const DynamicSegment& segment) {
    const DiskPlace& place = segment.data[0];
    Run& run = runs[place.disk];
    // A segment that does not continue where its disk's run ended, or that would exceed
    // kMaxReadPieces, first flushes that run.
    if (!run.pieces.empty() && (run.next != place.offset || run.pieces.size() >= kMaxReadPieces) &&
        !flush(place.disk, run))
      return false;
    if (run.pieces.empty()) run.start = run.next = place.offset;
    run.pieces.push_back({out + (segment.volumeOffset - offset), place.length});
    run.next += place.length;
    return true;
  });
  if (!read) return false;
  // The runs still open after the walk are read in ascending disk order.
  for (auto& [disk, run] : runs)
    if (!flush(disk, run)) return false;
  return true;
}

bool DynamicVolumeIo::WritePlace(const DynamicWriteLocks& held, const DiskPlace& place, const uint8_t* bytes) {
  uint64_t put = 0;
  // Each place is written under the lock of its own disk, taken from held.
  return WriteDisk(held.Of(place.disk), place.disk, fds_.at(place.disk), place.offset, bytes, place.length, &put);
}

bool DynamicVolumeIo::Write(const DynamicWriteLocks& held, uint64_t offset, const void* data, uint64_t length) {
  if (!held.held()) {
    SetLastError(ERROR_IO_DEVICE);
    return false;
  }
  // The RAID-5 parity lock is per volume and exclusive. Two writers' read, XOR and write of the
  // same parity units therefore cannot interleave. The wait is retried when a signal interrupts
  // it.
  int parityLock = -1;
  if (layout_.type == kLdmVolumeRaid5) {
    parityLock = OpenStateLockFile("parity-" + layout_.guid + ".lock");
    if (parityLock < 0) return false;
    while (flock(parityLock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> old;
  std::vector<uint8_t> parity;
  const bool ok = ForEachSegment(layout_, offset, length, [&](const DynamicSegment& segment) {
    const uint8_t* from = bytes + (segment.volumeOffset - offset);
    if (!segment.hasParity) {
      // Without parity, the same bytes go to every place, once per mirror plex.
      for (const auto& place : segment.data)
        if (!WritePlace(held, place, from)) return false;
      return true;
    }
    // New parity = old parity ^ old data ^ new data, for the bytes written.
    old.resize(segment.length);
    parity.resize(segment.length);
    if (!ReadPlace(segment.data[0], old.data()) || !ReadPlace(segment.parity, parity.data())) return false;
    for (uint64_t i = 0; i < segment.length; ++i) parity[i] ^= old[i] ^ from[i];
    return WritePlace(held, segment.data[0], from) && WritePlace(held, segment.parity, parity.data());
  });
  // The parity lock is released by closing the file once every segment is done, whether the write
  // succeeded or not.
  if (parityLock >= 0) close(parityLock);
  return ok;
}

bool DynamicVolumeIo::Sync() {
  bool ok = true;
  // SyncHeldWrites is called first in the expression, so every disk is flushed even after an
  // earlier one fails.
  for (const auto& [disk, fd] : fds_) ok = SyncHeldWrites(disk, fd) && ok;
  return ok;
}

}  // namespace platform
