// Writes to a disk's partition table, for the preinstallation tools that
// partition disks (the diskpart stand-in, the disk-layout control): a new
// label, a new partition in the first free region that fits, the active
// flag, the disk identifier. Tables are written with libfdisk.
//
// Every write takes the disk's cross-process table lock (DiskTableLock), so
// processes that change one disk at the same time cannot lose each other's
// partitions. After a write, drive letters and folder mount points of the
// volumes the write removed are released, and those of volumes whose name
// changed (a new disk identifier changes the volume GUIDs) follow them
// (RebindVolumeNames).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk_device.h"

namespace platform {

// Holds the exclusive table lock of one disk for its life (flock on a lock
// file in the state folder). held() is false when the state folder cannot be
// used; the last error is then set.
class DiskTableLock {
 public:
  explicit DiskTableLock(unsigned diskNumber);
  ~DiskTableLock();
  bool held() const { return fd_ >= 0; }
  DiskTableLock(const DiskTableLock&) = delete;
  DiskTableLock& operator=(const DiskTableLock&) = delete;

 private:
  int fd_ = -1;
};

enum class TableResult {
  kOk,
  kNoDisk,        // the machine has no such disk, or it cannot be opened
  kWriteFailed,   // libfdisk could not write the table
  kNoLabel,       // the disk has no partition table
  kNotEmpty,      // the disk has partitions (a new label would drop them)
  kNoSpace,       // no free region fits
  kNoSlot,        // MBR: the four primary slots are used, or a second extended
  kNoExtended,    // MBR: a logical partition without an extended one
  kWrongStyle,    // the kind does not exist on this partition style
  kNoPartition,   // no partition with that number
  kBadIdentifier  // not 8 hex digits (MBR) or a GUID (GPT)
};

enum class NewPartitionKind { kPrimary, kExtended, kLogical, kEfiSystem, kReserved };

struct NewPartition {
  NewPartitionKind kind = NewPartitionKind::kPrimary;
  uint64_t sizeBytes = 0;                // 0: the whole free region
  uint64_t alignBytes = 1024ull * 1024;  // start rounded up to a multiple of this
};

// Writes an empty MBR or GPT label. kNotEmpty when the disk has partitions.
TableResult WriteNewLabel(unsigned diskNumber, PARTITION_STYLE style);

// Adds a partition; a disk without a label gets an MBR label first. On MBR,
// primary partitions take type 0x07 and extended ones 0x05; logical ones go
// into the extended partition. On GPT, primary partitions are basic data,
// kEfiSystem the EFI system partition and kReserved the reserved partition.
// *startByte receives where it begins.
TableResult AddPartition(unsigned diskNumber, const NewPartition& request, uint64_t* startByte);

// MBR: marks partition `number` (the layer's numbering) bootable and every
// other one not. kWrongStyle on GPT.
TableResult SetActivePartition(unsigned diskNumber, uint32_t number);

// Sets the MBR disk signature (8 hex digits) or the GPT disk GUID.
TableResult SetDiskIdentifier(unsigned diskNumber, const std::string& identifier);

// Volumes of one disk as they are now (empty when the disk has none).
std::vector<VolumeRef> DiskVolumes(unsigned diskNumber);

// Called after a table write with the disk's volumes from before it: drive
// letters and mount points of a volume that no longer exists are released; a
// volume that still begins at the same place but has another GUID keeps them.
void RebindVolumeNames(unsigned diskNumber, const std::vector<VolumeRef>& before);

}  // namespace platform
