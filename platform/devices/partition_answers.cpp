/*
 * Builds the disk-control answers for a disk layout: cylinder geometry, one partition's
 * information in MBR or GPT form, the full drive layout, and a dynamic volume's extents and single
 * partition. PartitionInfo is the shared step that DriveLayout applies to each table entry.
 * DriveLayout and DynamicExtents size the caller's buffer themselves and set the last error when
 * it is too small, instead of going through Answer().
 */
#include "partition_answers.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "file_object.h"

namespace platform {
namespace {
constexpr uint64_t kGptEntryArrayBytes = 16384;  // 128 entries of 128 bytes
}  // namespace

uint64_t GptTableSectors(const DiskLayout& layout) {
  // One header sector plus the entry array rounded up to whole sectors. With 512-byte sectors this
  // is 1 + 16384/512 = 33; with 4096-byte sectors it is 1 + 4 = 5.
  return 1 + (kGptEntryArrayBytes + layout.sectorBytes - 1) / layout.sectorBytes;
}

DISK_GEOMETRY Geometry(const DiskLayout& layout) {
  DISK_GEOMETRY g{};
  g.MediaType = FixedMedia;
  g.TracksPerCylinder = kTracksPerCylinder;
  g.SectorsPerTrack = kSectorsPerTrack;
  g.BytesPerSector = layout.sectorBytes;
  // Counts whole cylinders only, so any partial cylinder at the end is dropped. The uint64_t{}
  // operand makes the divisor a 64-bit product.
  g.Cylinders.QuadPart =
      static_cast<LONGLONG>(layout.sizeBytes / (uint64_t{kTracksPerCylinder} * kSectorsPerTrack * layout.sectorBytes));
  return g;
}

PARTITION_INFORMATION_EX PartitionInfo(const DiskLayout& layout, const PartitionEntry& p) {
  PARTITION_INFORMATION_EX info{};
  // Any style other than GPT, for example a raw disk, is answered in MBR form.
  info.PartitionStyle = layout.style == PARTITION_STYLE_GPT ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
  info.StartingOffset.QuadPart = static_cast<LONGLONG>(p.startByte);
  info.PartitionLength.QuadPart = static_cast<LONGLONG>(p.lengthBytes);
  info.PartitionNumber = p.number;
  if (info.PartitionStyle == PARTITION_STYLE_GPT) {
    info.Gpt.PartitionType = p.gptType;
    info.Gpt.PartitionId = p.gptId;
    info.Gpt.Attributes = p.gptAttributes;
    // Copies at most 36 characters, the length of the Name field. Unused characters stay zero from
    // the value-initialised struct.
    for (size_t i = 0; i < p.gptName.size() && i < 36; ++i) info.Gpt.Name[i] = p.gptName[i];
  } else {
    info.Mbr.PartitionType = p.mbrType;
    info.Mbr.BootIndicator = p.bootable;
    // A partition numbered 0 is never reported as recognized, whatever its type.
    info.Mbr.RecognizedPartition = p.mbrType != PARTITION_ENTRY_UNUSED && p.number != 0;
    // The start as a sector count, truncated to 32 bits. For example, a start of 1048576 bytes
    // with 512-byte sectors gives 2048.
    info.Mbr.HiddenSectors = static_cast<DWORD>(p.startByte / layout.sectorBytes);
  }
  return info;
}

PartitionEntry WholeDisk(const DiskLayout& layout) {
  // Only the length is set. The start, number and type keep PartitionEntry's defaults.
  PartitionEntry whole;
  whole.lengthBytes = layout.sizeBytes;
  return whole;
}

bool DriveLayout(const FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  DiskLayout layout;
  // Reads the table again by disk number on every call, so changes made since the handle opened
  // are seen.
  if (!ReadDiskLayout(object.layout.diskNumber, &layout)) return false;
  std::vector<PARTITION_INFORMATION_EX> entries;
  // An MBR answer always begins with the four primary slots, and an empty slot stays an unused MBR
  // entry. A container in a slot is assigned after any partition with the same slot, so it wins.
  // Logical partitions (slot 4 and up) follow in layout order.
  if (layout.style == PARTITION_STYLE_MBR) {
    for (uint32_t slot = 0; slot < 4; ++slot) {
      PARTITION_INFORMATION_EX e{};
      e.PartitionStyle = PARTITION_STYLE_MBR;
      for (const auto& p : layout.partitions)
        if (p.slot == slot) e = PartitionInfo(layout, p);
      for (const auto& c : layout.containers)
        if (c.slot == slot) e = PartitionInfo(layout, c);
      entries.push_back(e);
    }
    for (const auto& p : layout.partitions)
      if (p.slot >= 4) entries.push_back(PartitionInfo(layout, p));
  } else {
    for (const auto& p : layout.partitions) entries.push_back(PartitionInfo(layout, p));
  }
  // Room for at least one entry is needed even when the table is empty. An empty GPT disk
  // therefore needs the header plus one entry and answers PartitionCount 0.
  const size_t needed = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                        std::max<size_t>(entries.size(), 1) * sizeof(PARTITION_INFORMATION_EX);
  if (out == nullptr || outSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // Zeroes the whole answer, including the spare entry of an empty table.
  std::memset(out, 0, needed);
  auto* d = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(out);
  d->PartitionStyle = static_cast<DWORD>(layout.style);
  d->PartitionCount = static_cast<DWORD>(entries.size());
  if (layout.style == PARTITION_STYLE_MBR) {
    d->Mbr.Signature = layout.mbrSignature;
  } else if (layout.style == PARTITION_STYLE_GPT) {
    d->Gpt.DiskId = layout.gptDiskId;
    const uint64_t tableBytes = GptTableSectors(layout) * layout.sectorBytes;
    // The usable area starts after the protective MBR sector and the primary table, and ends
    // before the backup table. With 512-byte sectors the table is 33 * 512 = 16896 bytes, so the
    // start is 17408. Each subtraction clamps at 0 on disks too small to hold both tables.
    const uint64_t usableStart = tableBytes + layout.sectorBytes;
    d->Gpt.StartingUsableOffset.QuadPart = static_cast<LONGLONG>(usableStart);
    const uint64_t usableEnd = layout.sizeBytes > tableBytes ? layout.sizeBytes - tableBytes : 0;
    d->Gpt.UsableLength.QuadPart = usableEnd > usableStart ? static_cast<LONGLONG>(usableEnd - usableStart) : 0;
    // Matches the 128 entries assumed by kGptEntryArrayBytes.
    d->Gpt.MaxPartitionCount = 128;
  }
  std::memcpy(d->PartitionEntry, entries.data(), entries.size() * sizeof(PARTITION_INFORMATION_EX));
  if (returned) *returned = static_cast<DWORD>(needed);
  return true;
}

bool DynamicExtents(const DynamicVolume& volume, void* out, DWORD outSize, DWORD* returned) {
  // The smallest accepted buffer is the whole struct, which already holds one extent.
  if (out == nullptr || outSize < sizeof(VOLUME_DISK_EXTENTS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  auto* answer = static_cast<VOLUME_DISK_EXTENTS*>(out);
  // Extents that fit after the header. NumberOfDiskExtents always reports the full count so the
  // caller can size a retry, while *returned covers only the bytes written.
  const size_t room = (outSize - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
  const size_t count = std::min(room, volume.extents.size());
  answer->NumberOfDiskExtents = static_cast<DWORD>(volume.extents.size());
  for (size_t i = 0; i < count; ++i) {
    DISK_EXTENT extent{};
    extent.DiskNumber = volume.extents[i].disk;
    extent.StartingOffset.QuadPart = static_cast<LONGLONG>(volume.extents[i].offset);
    extent.ExtentLength.QuadPart = static_cast<LONGLONG>(volume.extents[i].length);
    // Writes by byte offset past the header, since the buffer may hold more extents than the
    // struct's declared array.
    std::memcpy(static_cast<uint8_t*>(out) + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT), &extent,
                sizeof extent);
  }
  if (returned) *returned = static_cast<DWORD>(offsetof(VOLUME_DISK_EXTENTS, Extents) + count * sizeof(DISK_EXTENT));
  if (count < volume.extents.size()) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  return true;
}

PARTITION_INFORMATION_EX DynamicPartitionInfo(const DynamicLayout& dynamic) {
  // The starting offset and partition number stay 0 from value initialisation. The partition is
  // marked recognized whatever its type.
  PARTITION_INFORMATION_EX info{};
  info.PartitionStyle = PARTITION_STYLE_MBR;
  info.PartitionLength.QuadPart = static_cast<LONGLONG>(dynamic.sizeBytes);
  info.Mbr.PartitionType = dynamic.partitionType;
  info.Mbr.RecognizedPartition = true;
  return info;
}

}  // namespace platform
