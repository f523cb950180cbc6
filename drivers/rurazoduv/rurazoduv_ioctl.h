// The interface of the disk-write monitor driver RuRazoDuv, which lies
// outside the system: its names, its control codes and the write record it
// hands out. The engine's write monitor talks to the driver through it; the
// layer's stand-in of the driver (platform/devices/rurazoduv.h) serves it.
// Plain C++: the same header serves a Windows build.
//
// The controls, all on the driver's device "\\.\Global\RuRazoDuv":
//   VERSION      answers the driver's version (4 bytes)
//   HOOK         attaches the driver to the disks
//   ZEROSTATS    drops every record not yet handed out
//   STARTFILTER  starts recording writes; STOPFILTER stops it
//   SNAP_COMPLETE  puts a marker into the records: from the marker on,
//                records carry the next sequence number
//   GETSTATS     hands out the next records, as many as fit the buffer
#pragma once

#include <cstdint>

// The driver's service name (also its display name and the last part of its
// device path) and its image file in the system's drivers folder.
constexpr const char* kRuRazoDuvName = "RuRazoDuv";
constexpr const char* kRuRazoDuvFile = "RuRazoDuv.sys";

constexpr uint32_t IOCTL_ZQDMON_VERSION = 0x85544000;
constexpr uint32_t IOCTL_ZQDMON_HOOK = 0x85548020;
constexpr uint32_t IOCTL_ZQDMON_ZEROSTATS = 0x85548004;
constexpr uint32_t IOCTL_ZQDMON_STARTFILTER = 0x85548014;
constexpr uint32_t IOCTL_ZQDMON_STOPFILTER = 0x85548010;
constexpr uint32_t IOCTL_ZQDMON_SNAP_COMPLETE = 0x85548028;
constexpr uint32_t IOCTL_ZQDMON_GETSTATS = 0x8554400B;

// One write record as the driver hands it out (little endian). A marker
// record (bit 31 of its sequence word set) has disk 0xFFFFFFFF and length 0.
struct ZqDiskWriteRecord {
  uint32_t sequence;  // bits 0-30: the sequence; bit 31 marks a marker record
  uint32_t diskNumber;
  uint32_t length;    // bytes
  uint32_t reserved;
  uint64_t offset;    // bytes on the disk
};
static_assert(sizeof(ZqDiskWriteRecord) == 24);

constexpr uint32_t kZqMarkerSequenceFlag = 0x80000000u;
