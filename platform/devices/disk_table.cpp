/*
 * Edits a disk's partition table with libfdisk: it writes a new label, adds a partition, sets the
 * MBR active flag and changes the disk identifier. Each public operation takes a DiskTableLock for
 * the disk, rereads the layout under it and checks the request. A TableContext then changes the
 * table in memory and calls Write, which first records every byte outside the existing volumes
 * through RecordDiskRange. AddPartition finds room in sectors with CandidateRegions, FreeRegions
 * and Place. Operations that can change volume GUIDs capture the disk's volumes first and then
 * call RebindVolumeNames, which repoints or drops the names that pointed at the old GUIDs.
 */
#include "disk_table.h"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "disk_write_lock.h"
#include "disk_writer.h"
#include "layer_state.h"

namespace platform {
namespace {

constexpr uint32_t kMbrPrimarySlots = 4;
constexpr uint8_t kMbrDataType = 0x07;
constexpr uint8_t kMbrExtendedType = 0x05;
constexpr const char* kGptBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kGptEfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kGptReserved = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";

// A libfdisk context on one disk, opened for writing in the disk's logical
// sectors; placement is exact (one-sector grain), so the partitions land
// where the caller computed.
class TableContext {
 public:
  // The grain in bytes equals one sector, and the sector size comes from the layout; the device is
  // assigned read-write. On any failure cxt_ stays null and ok() is false, and callers check ok()
  // before use.
  explicit TableContext(const DiskLayout& disk) {
    cxt_ = fdisk_new_context();
    if (!cxt_) return;
    fdisk_save_user_grain(cxt_, disk.sectorBytes);
    if (fdisk_save_user_sector_size(cxt_, disk.sectorBytes, disk.sectorBytes) != 0 ||
        fdisk_assign_device(cxt_, disk.path.c_str(), 0) != 0) {
      fdisk_unref_context(cxt_);
      cxt_ = nullptr;
      return;
    }
    // Dialogs are turned off so libfdisk never prompts; every value comes from the caller.
    fdisk_disable_dialogs(cxt_, 1);
  }
  ~TableContext() {
    if (!cxt_) return;
    fdisk_deassign_device(cxt_, 0);
    fdisk_unref_context(cxt_);
  }
  TableContext(const TableContext&) = delete;
  TableContext& operator=(const TableContext&) = delete;

  fdisk_context* get() const { return cxt_; }
  bool ok() const { return cxt_ != nullptr; }
  bool IsMbr() const { return fdisk_is_labeltype(cxt_, FDISK_DISKLABEL_DOS) == 1; }
  bool IsGpt() const { return fdisk_is_labeltype(cxt_, FDISK_DISKLABEL_GPT) == 1; }
  // An MBR table may use every sector after sector 0.
  void OpenWholeDisk() {
    // On MBR the first usable LBA becomes 1, so the regions AddPartition reads after this call may
    // begin right after sector 0. GPT keeps the first usable LBA that its label reports.
    if (IsMbr()) fdisk_set_first_lba(cxt_, 1);
  }
  // libfdisk writes the disk itself: under the disk's write lock, after the
  // write journal has recorded every byte it may change. A table lives only
  // outside the volumes, so those bytes are the disk's outside the volumes of
  // `before` (the layout as it was read under the table lock).
  bool Write(const DiskLayout& before) {
    // The write lock is held while recording and writing. Volumes are walked by start and each gap
    // before them is recorded: on a 100 MiB disk with volumes at [1 MiB, 51 MiB) and [51 MiB, 100
    // MiB), only [0, 1 MiB) is recorded. Taking the max keeps overlapping volumes from reopening a
    // covered range. Any recording failure returns before libfdisk writes.
    const DiskWriteLock held(before.diskNumber, DiskWriteLock::Mode::Shared);
    uint64_t at = 0;
    std::vector<PartitionEntry> volumes = before.partitions;
    std::sort(volumes.begin(), volumes.end(),
              [](const PartitionEntry& a, const PartitionEntry& b) { return a.startByte < b.startByte; });
    for (const auto& v : volumes) {
      if (v.startByte > at && !RecordDiskRange(held, before.diskNumber, at, v.startByte - at)) return false;
      at = std::max(at, v.startByte + v.lengthBytes);
    }
    if (before.sizeBytes > at && !RecordDiskRange(held, before.diskNumber, at, before.sizeBytes - at)) return false;
    return fdisk_write_disklabel(cxt_) == 0;
  }

 private:
  fdisk_context* cxt_ = nullptr;
};

struct Range {
  // Both ends are sector numbers and inclusive, so a single-sector range has first == last.
  uint64_t first;  // sectors, inclusive
  uint64_t last;
};

// The gaps of [first, last] between the used ranges.
std::vector<Range> FreeRegions(uint64_t first, uint64_t last, std::vector<Range> used) {
  // For example, first 34, last 1000 and used [100,199] and [300,1000] give the gaps [34,99] and
  // [200,299]. `next` only moves forward, so overlapping or nested used ranges are handled, and
  // used ranges past `last` add no gap.
  std::sort(used.begin(), used.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> gaps;
  uint64_t next = first;
  for (const auto& u : used) {
    if (u.first > next && u.first - 1 <= last) gaps.push_back({next, std::min(u.first - 1, last)});
    if (u.last + 1 > next) next = u.last + 1;
  }
  if (next <= last) gaps.push_back({next, last});
  return gaps;
}

Range SectorsOf(const DiskLayout& layout, const PartitionEntry& p) {
  // Turns a byte window into inclusive sectors: start 1048576 and length 1048576 on 512-byte
  // sectors give [2048, 4095].
  return {p.startByte / layout.sectorBytes, (p.startByte + p.lengthBytes) / layout.sectorBytes - 1};
}

// First region where an aligned partition of `sizeSectors` (0: the rest of
// the region) fits; false when none does.
bool Place(const std::vector<Range>& regions, uint64_t alignSectors, uint64_t sizeSectors, Range* placed) {
  for (const auto& r : regions) {
    // Rounds r.first up to the alignment, so with 2048-sector alignment a region starting at 34
    // begins at 2048. A start past the region's end skips the region, and start < r.first catches
    // a rounding that wrapped around.
    const uint64_t start = (r.first + alignSectors - 1) / alignSectors * alignSectors;
    if (start < r.first || start > r.last) continue;
    const uint64_t room = r.last - start + 1;
    if (sizeSectors > room) continue;
    // A size of 0 takes all the room from the aligned start to the region's end; a nonzero size is
    // placed at the start of the region.
    const uint64_t size = sizeSectors ? sizeSectors : room;
    *placed = {start, start + size - 1};
    return true;
  }
  return false;
}

// On MBR, libfdisk slots 0-3 are primaries and slots from 4 on are logical partitions; GPT has no
// logical partitions.
bool IsLogical(const DiskLayout& layout, const PartitionEntry& p) {
  return layout.style == PARTITION_STYLE_MBR && p.slot >= kMbrPrimarySlots;
}

// Regions where a partition of `kind` may go on the disk as `layout` shows it.
std::vector<Range> CandidateRegions(const DiskLayout& layout, NewPartitionKind kind, uint64_t firstLba,
                                    uint64_t lastLba) {
  std::vector<Range> used;
  // A primary or extended partition must avoid every primary partition and the extended
  // containers; logical partitions lie inside a container and are covered by it.
  if (kind != NewPartitionKind::kLogical) {
    for (const auto& p : layout.partitions)
      if (!IsLogical(layout, p)) used.push_back(SectorsOf(layout, p));
    for (const auto& c : layout.containers) used.push_back(SectorsOf(layout, c));
    return FreeRegions(firstLba, lastLba, used);
  }
  // Requires a container, which CheckKind ensures by returning kNoExtended otherwise; only the
  // first container is searched.
  const Range container = SectorsOf(layout, layout.containers.front());
  // Each logical partition has its boot record in the sector before it.
  for (const auto& p : layout.partitions)
    if (IsLogical(layout, p)) used.push_back({SectorsOf(layout, p).first - 1, SectorsOf(layout, p).last});
  std::vector<Range> regions;
  // Each gap gives up its first sector to the new partition's boot record, and a single-sector
  // gap, which would have no room left, is dropped: a gap [5000, 5999] offers [5001, 5999].
  for (const auto& gap : FreeRegions(container.first, container.last, used))
    if (gap.last > gap.first) regions.push_back({gap.first + 1, gap.last});
  return regions;
}

fdisk_parttype* TypeFor(fdisk_context* cxt, bool mbr, NewPartitionKind kind) {
  fdisk_label* label = fdisk_get_label(cxt, nullptr);
  // MBR uses the extended code or the data code; GPT uses the EFI system, reserved or basic data
  // type. A null result, when the label lacks the type, makes AddPartition report kWriteFailed.
  if (mbr) return fdisk_label_get_parttype_from_code(label, kind == NewPartitionKind::kExtended ? kMbrExtendedType
                                                                                                : kMbrDataType);
  const char* guid = kind == NewPartitionKind::kEfiSystem  ? kGptEfiSystem
                     : kind == NewPartitionKind::kReserved ? kGptReserved
                                                           : kGptBasicData;
  return fdisk_label_get_parttype_from_string(label, guid);
}

// Style checks before anything is written.
TableResult CheckKind(const DiskLayout& layout, bool mbr, NewPartitionKind kind) {
  // On MBR the containers count toward the four primary slots, so three primaries and one extended
  // leave no slot, and only one extended container is allowed. GPT refuses the extended and
  // logical kinds.
  if (mbr) {
    if (kind == NewPartitionKind::kEfiSystem || kind == NewPartitionKind::kReserved) return TableResult::kWrongStyle;
    if (kind == NewPartitionKind::kLogical) return layout.containers.empty() ? TableResult::kNoExtended : TableResult::kOk;
    size_t primaries = layout.containers.size();
    for (const auto& p : layout.partitions) primaries += IsLogical(layout, p) ? 0 : 1;
    if (primaries >= kMbrPrimarySlots) return TableResult::kNoSlot;
    if (kind == NewPartitionKind::kExtended && !layout.containers.empty()) return TableResult::kNoSlot;
    return TableResult::kOk;
  }
  if (kind == NewPartitionKind::kExtended || kind == NewPartitionKind::kLogical) return TableResult::kWrongStyle;
  return TableResult::kOk;
}

bool IsHexDigits(const std::string& text, size_t count) {
  return text.size() == count &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool SameText(const std::string& a, const std::string& b) { return UpperAscii(a) == UpperAscii(b); }

// True when a DOS device target names `volume` (its device path or its GUID).
bool NamesVolume(const std::string& target, const VolumeRef& volume) {
  // Matches when the target equals the volume's device path, or contains its GUID text anywhere,
  // which covers the GUID path forms; case is ignored.
  return SameText(target, volume.DevicePath()) || UpperAscii(target).find(UpperAscii(volume.guid)) != std::string::npos;
}

}  // namespace

// Serializes table changes to one disk across processes with an exclusive flock on a per-disk lock
// file. It blocks until the lock is granted and retries when a signal interrupts the wait. On
// failure fd_ is not set and the file is closed, so held() is false and callers return kNoDisk.
DiskTableLock::DiskTableLock(unsigned diskNumber) {
  const int fd = OpenStateLockFile("disk-table-" + std::to_string(diskNumber) + ".lock");
  if (fd < 0) return;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      close(fd);
      return;
    }
  }
  fd_ = fd;
}

DiskTableLock::~DiskTableLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

// Goes through ListVolumes, so it reads every disk, not just this one, and leaves out volumes held
// back by test switches.
std::vector<VolumeRef> DiskVolumes(unsigned diskNumber) {
  std::vector<VolumeRef> volumes;
  for (auto& v : ListVolumes())
    if (v.diskNumber == diskNumber) volumes.push_back(v);
  return volumes;
}

// Compares each volume from before the change with the volume now at the same start byte, and
// skips it when the GUID is unchanged. Otherwise each DOS device target and mount point that names
// the old volume is repointed to the new device path or GUID path, or removed when no partition
// starts there now. A definition left with no targets is erased. After SetDiskIdentifier, for
// example, every GUID on the disk changes, so all of its names are repointed.
void RebindVolumeNames(unsigned diskNumber, const std::vector<VolumeRef>& before) {
  if (before.empty()) return;
  const std::vector<VolumeRef> after = DiskVolumes(diskNumber);
  UpdateLayerState([&](LayerState& state) {
    bool changed = false;
    for (const auto& old : before) {
      auto now = std::find_if(after.begin(), after.end(),
                              [&](const VolumeRef& v) { return v.partition.startByte == old.partition.startByte; });
      if (now != after.end() && now->guid == old.guid) continue;
      for (auto it = state.dosDevices.begin(); it != state.dosDevices.end();) {
        auto& targets = it->second;
        for (auto t = targets.begin(); t != targets.end();) {
          if (!NamesVolume(*t, old)) {
            ++t;
            continue;
          }
          changed = true;
          if (now != after.end()) {
            *t++ = now->DevicePath();
          } else {
            t = targets.erase(t);
          }
        }
        it = targets.empty() ? state.dosDevices.erase(it) : std::next(it);
      }
      for (auto it = state.mountPoints.begin(); it != state.mountPoints.end();) {
        if (!NamesVolume(it->second, old)) {
          ++it;
          continue;
        }
        changed = true;
        if (now != after.end()) {
          it->second = now->GuidPath();
          ++it;
        } else {
          it = state.mountPoints.erase(it);
        }
      }
    }
    // Tells UpdateLayerState whether anything in the state changed.
    return changed;
  });
}

TableResult WriteNewLabel(unsigned diskNumber, PARTITION_STYLE style) {
  DiskTableLock lock(diskNumber);
  DiskLayout layout;
  // The layout is read under the table lock, so the checks and Write see the table as it stands.
  if (!lock.held() || !ReadDiskLayout(diskNumber, &layout)) return TableResult::kNoDisk;
  // A new label is written only on a disk with no partitions or containers, so no existing volume
  // is overwritten.
  if (!layout.partitions.empty() || !layout.containers.empty()) return TableResult::kNotEmpty;
  const std::vector<VolumeRef> before = DiskVolumes(diskNumber);
  TableContext table(layout);
  if (!table.ok()) return TableResult::kNoDisk;
  if (fdisk_create_disklabel(table.get(), style == PARTITION_STYLE_GPT ? "gpt" : "dos") != 0 || !table.Write(layout))
    return TableResult::kWriteFailed;
  RebindVolumeNames(diskNumber, before);
  return TableResult::kOk;
}

TableResult AddPartition(unsigned diskNumber, const NewPartition& request, uint64_t* startByte) {
  DiskTableLock lock(diskNumber);
  DiskLayout layout;
  if (!lock.held() || !ReadDiskLayout(diskNumber, &layout)) return TableResult::kNoDisk;
  const std::vector<VolumeRef> before = DiskVolumes(diskNumber);
  TableContext table(layout);
  if (!table.ok()) return TableResult::kNoDisk;
  // A raw disk first gets an MBR label in memory, and the layout's lists are cleared to match it;
  // nothing reaches the disk before Write.
  if (layout.style == PARTITION_STYLE_RAW) {
    if (fdisk_create_disklabel(table.get(), "dos") != 0) return TableResult::kWriteFailed;
    layout.style = PARTITION_STYLE_MBR;
    layout.partitions.clear();
    layout.containers.clear();
  }
  const bool mbr = table.IsMbr();
  if (!mbr && !table.IsGpt()) return TableResult::kNoLabel;
  const TableResult kindCheck = CheckKind(layout, mbr, request.kind);
  if (kindCheck != TableResult::kOk) return kindCheck;
  table.OpenWholeDisk();

  const uint64_t sector = layout.sectorBytes;
  // Alignment is at least one sector: alignBytes 1048576 on 512-byte sectors gives 2048, while 0
  // or anything below one sector gives 1. The size rounds up, so 1000 bytes become 2 sectors, and
  // a size of 0 asks Place for the rest of the region.
  const uint64_t alignSectors = std::max<uint64_t>(1, request.alignBytes / sector);
  const uint64_t sizeSectors = (request.sizeBytes + sector - 1) / sector;
  // Read after OpenWholeDisk, so on MBR the search may start at sector 1.
  const auto regions = CandidateRegions(layout, request.kind, fdisk_get_first_lba(table.get()),
                                        fdisk_get_last_lba(table.get()));
  Range placed{};
  if (!Place(regions, alignSectors, sizeSectors, &placed)) return TableResult::kNoSpace;

  fdisk_partition* pa = fdisk_new_partition();
  fdisk_parttype* type = TypeFor(table.get(), mbr, request.kind);
  if (!pa || !type) {
    if (pa) fdisk_unref_partition(pa);
    return TableResult::kWriteFailed;
  }
  fdisk_partition_set_start(pa, placed.first);
  fdisk_partition_set_size(pa, placed.last - placed.first + 1);
  fdisk_partition_set_type(pa, type);
  // Partno 4 is the first logical slot on MBR; every other kind takes libfdisk's default number.
  if (request.kind == NewPartitionKind::kLogical) {
    fdisk_partition_set_partno(pa, kMbrPrimarySlots);
  } else {
    fdisk_partition_partno_follow_default(pa, 1);
  }
  size_t partno = 0;
  const bool added = fdisk_add_partition(table.get(), pa, &partno) == 0;
  fdisk_unref_partition(pa);
  fdisk_unref_parttype(type);
  if (!added || !table.Write(layout)) return TableResult::kWriteFailed;
  RebindVolumeNames(diskNumber, before);
  *startByte = placed.first * sector;
  return TableResult::kOk;
}

TableResult SetActivePartition(unsigned diskNumber, uint32_t number) {
  DiskTableLock lock(diskNumber);
  DiskLayout layout;
  if (!lock.held() || !ReadDiskLayout(diskNumber, &layout)) return TableResult::kNoDisk;
  if (layout.style != PARTITION_STYLE_MBR) return TableResult::kWrongStyle;
  auto target = std::find_if(layout.partitions.begin(), layout.partitions.end(),
                             [&](const PartitionEntry& p) { return p.number == number; });
  if (target == layout.partitions.end()) return TableResult::kNoPartition;
  if (IsLogical(layout, *target)) return TableResult::kNoSlot;
  TableContext table(layout);
  if (!table.ok() || !table.IsMbr()) return TableResult::kNoDisk;
  // Only the four primary slots are examined. A used slot's active flag is toggled only when it
  // differs from whether that slot is the target, so afterwards the target is the only active used
  // primary. No rebind follows, because the active flag does not feed the volume GUIDs.
  for (size_t slot = 0; slot < kMbrPrimarySlots; ++slot) {
    fdisk_partition* pa = nullptr;
    if (fdisk_get_partition(table.get(), slot, &pa) != 0) continue;
    const bool used = fdisk_partition_is_used(pa) == 1;
    const bool bootable = fdisk_partition_is_bootable(pa) == 1;
    fdisk_unref_partition(pa);
    const bool wanted = slot == target->slot;
    if (used && bootable != wanted && fdisk_toggle_partition_flag(table.get(), slot, DOS_FLAG_ACTIVE) != 0)
      return TableResult::kWriteFailed;
  }
  return table.Write(layout) ? TableResult::kOk : TableResult::kWriteFailed;
}

TableResult SetDiskIdentifier(unsigned diskNumber, const std::string& identifier) {
  DiskTableLock lock(diskNumber);
  DiskLayout layout;
  if (!lock.held() || !ReadDiskLayout(diskNumber, &layout)) return TableResult::kNoDisk;
  std::string text;
  GUID guid{};
  // MBR takes exactly 8 hex digits and passes them to libfdisk with a 0x prefix. GPT takes any
  // text ParseGuid accepts and re-renders it in upper case without braces; substr drops the "{"
  // and stops before the "}". A raw disk has no identifier to set.
  if (layout.style == PARTITION_STYLE_MBR && IsHexDigits(identifier, 8)) {
    text = "0x" + identifier;
  } else if (layout.style == PARTITION_STYLE_GPT && ParseGuid(identifier, &guid)) {
    text = UpperAscii(GuidText(guid).substr(1, 36));
  } else {
    return layout.style == PARTITION_STYLE_RAW ? TableResult::kNoLabel : TableResult::kBadIdentifier;
  }
  // Volumes are captured before the write because the new identity changes every GUID on the disk,
  // and RebindVolumeNames then follows those changes.
  const std::vector<VolumeRef> before = DiskVolumes(diskNumber);
  TableContext table(layout);
  if (!table.ok()) return TableResult::kNoDisk;
  if (fdisk_set_disklabel_id_from_string(table.get(), text.c_str()) != 0 || !table.Write(layout))
    return TableResult::kWriteFailed;
  RebindVolumeNames(diskNumber, before);
  return TableResult::kOk;
}

}  // namespace platform
