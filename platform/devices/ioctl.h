// Disk, volume and storage control codes and the structures they answer
// with, for DeviceIoControl (file_api.h). Layouts are Windows' 64-bit ones:
// the structures cross the DeviceIoControl boundary and callers size their
// buffers by them. Names in partition entries are UTF-16, as on Windows.
#pragma once

#include <cstddef>

#include "win_types.h"

// Codes follow Windows' CTL_CODE packing: device type in bits 16–31, access in 14–15, function in
// 2–13 and method in 0–1. For example, 0x00074004 is device 7, read access, function 1 and method
// 0.
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
constexpr DWORD IOCTL_DISK_IS_WRITABLE = 0x00070024;
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x000700A0;
constexpr DWORD IOCTL_DISK_DELETE_DRIVE_LAYOUT = 0x0007C100;
constexpr DWORD IOCTL_DISK_UPDATE_PROPERTIES = 0x00070140;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;

// Also the device type in the disk codes above (0x0007xxxx). STORAGE_DEVICE_NUMBER reports it in
// DeviceType.
constexpr DWORD FILE_DEVICE_DISK = 0x00000007;

using BOOLEAN = uint8_t;

// The int32_t base keeps the enum at 4 bytes, as in the Windows structures.
enum MEDIA_TYPE : int32_t { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 };

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
// 8 bytes of Cylinders plus four 4-byte fields.
static_assert(sizeof(DISK_GEOMETRY) == 24);

struct DISK_GEOMETRY_EX {
  DISK_GEOMETRY Geometry;
  LARGE_INTEGER DiskSize;
  BYTE Data[1];
};
// Data is a variable-length tail. The 40 bytes count one byte of it, padded to LARGE_INTEGER's
// 8-byte alignment.
static_assert(offsetof(DISK_GEOMETRY_EX, DiskSize) == 24 && sizeof(DISK_GEOMETRY_EX) == 40);

struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);

// MBR partition types used by the system.
constexpr BYTE PARTITION_ENTRY_UNUSED = 0x00;
constexpr BYTE PARTITION_EXTENDED = 0x05;
constexpr BYTE PARTITION_IFS = 0x07;  // NTFS
constexpr BYTE PARTITION_FAT32 = 0x0B;
constexpr BYTE PARTITION_FAT32_XINT13 = 0x0C;
constexpr BYTE PARTITION_XINT13_EXTENDED = 0x0F;

enum PARTITION_STYLE : int32_t { PARTITION_STYLE_MBR = 0, PARTITION_STYLE_GPT = 1, PARTITION_STYLE_RAW = 2 };

struct PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD HiddenSectors;
  DWORD PartitionNumber;
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  BOOLEAN RewritePartition;
};
// 28 bytes of fields, padded to 32 by the 8-byte alignment.
static_assert(sizeof(PARTITION_INFORMATION) == 32);

struct PARTITION_INFORMATION_MBR {
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  DWORD HiddenSectors;
  GUID PartitionId;
};
// The three one-byte fields are padded to 4 before HiddenSectors, which puts the 16-byte GUID at
// 8.
static_assert(sizeof(PARTITION_INFORMATION_MBR) == 24);

struct PARTITION_INFORMATION_GPT {
  GUID PartitionType;
  GUID PartitionId;
  DWORD64 Attributes;
  uint16_t Name[36];  // UTF-16
};
// 16 + 16 + 8 + 72 bytes of name.
static_assert(sizeof(PARTITION_INFORMATION_GPT) == 112);

struct PARTITION_INFORMATION_EX {
  PARTITION_STYLE PartitionStyle;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD PartitionNumber;
  BOOLEAN RewritePartition;
  BOOLEAN IsServicePartition;
  union {
    PARTITION_INFORMATION_MBR Mbr;
    PARTITION_INFORMATION_GPT Gpt;
  };
};
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24);
// PartitionStyle is padded to 8. The two BOOLEANs sit at 28–29, and the union starts at 32,
// aligned for Gpt's DWORD64. 32 + 112 gives 144.
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32 && sizeof(PARTITION_INFORMATION_EX) == 144);

struct DRIVE_LAYOUT_INFORMATION_MBR {
  DWORD Signature;
  DWORD CheckSum;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
  GUID DiskId;
  LARGE_INTEGER StartingUsableOffset;
  LARGE_INTEGER UsableLength;
  DWORD MaxPartitionCount;
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_GPT) == 40);

struct DRIVE_LAYOUT_INFORMATION_EX {
  DWORD PartitionStyle;
  DWORD PartitionCount;
  union {
    DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  PARTITION_INFORMATION_EX PartitionEntry[1];
};
// The union is as large as Gpt (40 bytes) and starts at 8, so entries begin at 48. Callers size
// the buffer for PartitionCount entries.
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);

struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
// DiskNumber is padded to 8, so the offsets sit at 8 and 16.
static_assert(sizeof(DISK_EXTENT) == 24);

struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};
// The count is padded to 8, then one 24-byte extent.
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8 && sizeof(VOLUME_DISK_EXTENTS) == 32);

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;  // 0 for the whole disk
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
