/*
 * Answers DeviceIoControl codes on disk, volume and dynamic volume handles. Control first refuses
 * every code but the disk-extents query on a dynamic volume that cannot be served whole. It then
 * finds the code's row in kControls and takes the answerer for the handle's kind. A missing row or
 * a null entry both give ERROR_INVALID_FUNCTION, and file handles never get an answerer. Each
 * answerer builds one structure from the handle's layout and passes it to Answer, or hands off to
 * the layout or extents helpers.
 */
#include "device_control.h"

#include "file_object.h"
#include "ioctl.h"
#include "layout_changes.h"
#include "partition_answers.h"

namespace platform {
namespace {

// Windows' write-protect code, which win_types.h does not declare.
constexpr DWORD ERROR_WRITE_PROTECT = 19;

// One control's answer on one handle; false with the last error set.
using Answerer = bool (*)(FileObject& object, void* out, DWORD outSize, DWORD* returned);

// The partition information of the handle: its volume's partition, the
// whole disk for a disk, the dynamic volume as one partition.
PARTITION_INFORMATION_EX HandlePartitionInfo(const FileObject& object) {
  // A dynamic volume reports from its own layout; a volume reports its partition, and a disk
  // reports a partition spanning the whole disk.
  if (object.kind == FileObject::Kind::DynamicVolume) return DynamicPartitionInfo(*object.dynamicLayout);
  const bool isVolume = object.kind == FileObject::Kind::Volume;
  return PartitionInfo(object.layout, isVolume ? object.volume->partition : WholeDisk(object.layout));
}

bool IsWritable(FileObject& object, void*, DWORD, DWORD*) {
  // Succeeds exactly when the handle was opened for writing.
  if (!object.writable) SetLastError(ERROR_WRITE_PROTECT);
  return object.writable;
}

bool LockVolume(FileObject& object, void*, DWORD, DWORD*) { return object.Lock(); }
bool UnlockVolume(FileObject& object, void*, DWORD, DWORD*) { return object.Unlock(); }
// Accepted on every kind, with no effect on the handle.
bool DismountVolume(FileObject&, void*, DWORD, DWORD*) { return true; }

bool GetGeometry(FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  return Answer(Geometry(object.layout), out, outSize, returned);
}

bool GetGeometryEx(FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  // The geometry comes first, then the disk's size in bytes, in one answer.
  struct {
    DISK_GEOMETRY geometry;
    LARGE_INTEGER size;
  } answer{Geometry(object.layout), {}};
  // sizeBytes belongs to the disk layout, so a volume handle also reports the whole disk's size
  // here.
  answer.size.QuadPart = static_cast<LONGLONG>(object.layout.sizeBytes);
  return Answer(answer, out, outSize, returned);
}

bool GetLength(FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  GET_LENGTH_INFORMATION info{};
  // The handle's own length: the whole disk, the volume's partition or the dynamic volume's size,
  // as set when it was opened.
  info.Length.QuadPart = static_cast<LONGLONG>(object.length);
  return Answer(info, out, outSize, returned);
}

bool GetPartitionInfoEx(FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  return Answer(HandlePartitionInfo(object), out, outSize, returned);
}

// The older structure, filled from the extended one.
bool GetPartitionInfo(FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  const PARTITION_INFORMATION_EX ex = HandlePartitionInfo(object);
  PARTITION_INFORMATION info{};
  info.StartingOffset = ex.StartingOffset;
  info.PartitionLength = ex.PartitionLength;
  info.PartitionNumber = ex.PartitionNumber;
  // Only MBR partitions carry these fields; for other styles they stay zero.
  if (ex.PartitionStyle == PARTITION_STYLE_MBR) {
    info.HiddenSectors = ex.Mbr.HiddenSectors;
    info.PartitionType = ex.Mbr.PartitionType;
    info.BootIndicator = ex.Mbr.BootIndicator;
    info.RecognizedPartition = ex.Mbr.RecognizedPartition;
  }
  return Answer(info, out, outSize, returned);
}

bool GetDriveLayout(FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  return DriveLayout(object, out, outSize, returned);
}

// A volume of a disk lies in one extent: its partition.
bool GetVolumeExtents(FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  VOLUME_DISK_EXTENTS extents{};
  extents.NumberOfDiskExtents = 1;
  extents.Extents[0].DiskNumber = object.volume->diskNumber;
  extents.Extents[0].StartingOffset.QuadPart = static_cast<LONGLONG>(object.volume->partition.startByte);
  extents.Extents[0].ExtentLength.QuadPart = static_cast<LONGLONG>(object.volume->partition.lengthBytes);
  return Answer(extents, out, outSize, returned);
}

bool GetDynamicExtents(FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  return DynamicExtents(*object.dynamicVolume, out, outSize, returned);
}

bool GetDeviceNumber(FileObject& object, void* out, DWORD outSize, DWORD* returned) {
  const bool isVolume = object.kind == FileObject::Kind::Volume;
  // A disk handle reports partition number 0.
  STORAGE_DEVICE_NUMBER number{FILE_DEVICE_DISK, object.layout.diskNumber,
                               isVolume ? object.volume->partition.number : 0};
  return Answer(number, out, outSize, returned);
}

bool DeleteDriveLayout(FileObject& object, void*, DWORD, DWORD*) { return DeleteLayout(object); }
bool UpdateDiskProperties(FileObject& object, void*, DWORD, DWORD*) { return UpdateProperties(object); }

// Who answers what: a null answer means that kind of handle does not answer
// the code (ERROR_INVALID_FUNCTION).
struct ControlAnswers {
  DWORD code;
  Answerer disk;
  Answerer volume;
  Answerer dynamicVolume;  // asked only of a dynamic volume served whole, but for its extents
};

// Each code appears once; a null entry marks a kind that does not answer it, such as a volume
// asked for the drive layout.
constexpr ControlAnswers kControls[] = {
    {IOCTL_DISK_IS_WRITABLE, IsWritable, IsWritable, IsWritable},
    {FSCTL_LOCK_VOLUME, LockVolume, LockVolume, LockVolume},
    {FSCTL_UNLOCK_VOLUME, UnlockVolume, UnlockVolume, UnlockVolume},
    {FSCTL_DISMOUNT_VOLUME, DismountVolume, DismountVolume, DismountVolume},
    {IOCTL_DISK_GET_DRIVE_GEOMETRY, GetGeometry, GetGeometry, GetGeometry},
    {IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, GetGeometryEx, GetGeometryEx, nullptr},
    {IOCTL_DISK_GET_LENGTH_INFO, GetLength, GetLength, GetLength},
    {IOCTL_DISK_GET_PARTITION_INFO_EX, GetPartitionInfoEx, GetPartitionInfoEx, GetPartitionInfoEx},
    {IOCTL_DISK_GET_PARTITION_INFO, GetPartitionInfo, GetPartitionInfo, GetPartitionInfo},
    {IOCTL_DISK_GET_DRIVE_LAYOUT_EX, GetDriveLayout, nullptr, nullptr},
    {IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, GetVolumeExtents, GetDynamicExtents},
    {IOCTL_STORAGE_GET_DEVICE_NUMBER, GetDeviceNumber, GetDeviceNumber, nullptr},
    {IOCTL_DISK_DELETE_DRIVE_LAYOUT, DeleteDriveLayout, nullptr, nullptr},
    {IOCTL_DISK_UPDATE_PROPERTIES, UpdateDiskProperties, UpdateDiskProperties, nullptr},
};

// File handles get no answerer.
Answerer AnswererFor(const ControlAnswers& controls, FileObject::Kind kind) {
  switch (kind) {
    case FileObject::Kind::Disk:
      return controls.disk;
    case FileObject::Kind::Volume:
      return controls.volume;
    case FileObject::Kind::DynamicVolume:
      return controls.dynamicVolume;
    case FileObject::Kind::File:
      break;
  }
  return nullptr;
}

}  // namespace

bool Control(FileObject& object, DWORD code, void* out, DWORD outSize, DWORD* returned) {
  // A dynamic volume that cannot be served whole answers its extents alone.
  if (object.kind == FileObject::Kind::DynamicVolume && code != IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS &&
      !object.ServedWhole()) {
    // This check runs before the table, so even codes that the dynamic-volume column answers fail
    // here.
    return false;
  }
  for (const ControlAnswers& controls : kControls) {
    if (controls.code != code) continue;
    // The first row with the code decides: a null entry for this kind stops the scan instead of
    // looking further.
    if (const Answerer answer = AnswererFor(controls, object.kind)) return answer(object, out, outSize, returned);
    break;
  }
  // Reached both for a code missing from the table and for a null entry.
  SetLastError(ERROR_INVALID_FUNCTION);
  return false;
}

}  // namespace platform
