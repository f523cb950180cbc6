// The disk-write monitor driver RuRazoDuv, which lies outside the system: a
// stand-in with the driver's control codes and write records. Its device
// "\\.\Global\RuRazoDuv" (or "\\.\RuRazoDuv") opens only while the
// driver's service runs, by one handle at a time. It hands out the records
// of the write journal (write_journal.h): every write the layer makes to a
// disk (disk_writer.h), by any process of the machine, between
// STARTFILTER and STOPFILTER, each exactly once and in order. SNAP_COMPLETE
// puts a marker into the journal; from the marker on, records carry the next
// sequence number, and the marker itself (disk 0xFFFFFFFF, length 0, bit 31
// of its sequence word set) is handed out too, so an idle disk still shows
// the new sequence.
#pragma once

#include <cstdint>
#include <string>

#include "handle.h"
#include "win_types.h"

// The driver's service name (also its display name and the last part of its
// device path) and its image file in the system's drivers folder.
constexpr const char* kRuRazoDuvName = "RuRazoDuv";
constexpr const char* kRuRazoDuvFile = "RuRazoDuv.sys";
// The machine-wide lock (machine_lock.h) a write monitor holds
// while it has the driver loaded: one recording at a time for the machine.
constexpr const char* kRuRazoDuvMonitorLock = "RuRazoDuv-monitor.lock";

constexpr DWORD IOCTL_ZQDMON_VERSION = 0x85544000;
constexpr DWORD IOCTL_ZQDMON_HOOK = 0x85548020;
constexpr DWORD IOCTL_ZQDMON_ZEROSTATS = 0x85548004;
constexpr DWORD IOCTL_ZQDMON_STARTFILTER = 0x85548014;
constexpr DWORD IOCTL_ZQDMON_STOPFILTER = 0x85548010;
constexpr DWORD IOCTL_ZQDMON_SNAP_COMPLETE = 0x85548028;
constexpr DWORD IOCTL_ZQDMON_GETSTATS = 0x8554400B;

// One write record as the driver hands it out (little endian).
struct ZqDiskWriteRecord {
  uint32_t sequence;  // bits 0-30: the sequence; bit 31 marks a marker record
  uint32_t diskNumber;
  uint32_t length;    // bytes
  uint32_t reserved;
  uint64_t offset;    // bytes on the disk
};
static_assert(sizeof(ZqDiskWriteRecord) == 24);

namespace platform {

// The stand-in's files in its driver state folder (DriverStateFolder of
// service_control.h): the flag that is there while filtering is on, the
// write journal, the position of its first record not yet handed out, and
// the lock file that guards the three.
constexpr const char* kRuRazoDuvRecordingFlag = "recording";
constexpr const char* kRuRazoDuvJournalFile = "journal";
constexpr const char* kRuRazoDuvCursorFile = "cursor";
constexpr const char* kRuRazoDuvJournalLock = "write-journal.lock";

constexpr uint32_t kRuRazoDuvVersion = 100;
constexpr size_t kRuRazoDuvMaxRecords = 2730;  // records per GETSTATS answer
constexpr uint32_t kMarkerSequenceFlag = 0x80000000u;

// For CreateFile: opens the driver's device when `name` names it. Returns
// false when the name is not the driver's; otherwise *handle is the handle or
// INVALID_HANDLE_VALUE with the last error set (ERROR_FILE_NOT_FOUND while
// the service does not run, ERROR_ACCESS_DENIED when already open).
bool OpenDriverDevice(const std::string& name, HANDLE* handle);

}  // namespace platform
