// The disk-write monitor driver RuRazoDuv, which lies outside the system: a
// stand-in that serves the driver's interface (rurazoduv_ioctl.h). Its device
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
#include "rurazoduv_ioctl.h"
#include "win_types.h"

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

// For CreateFile: opens the driver's device when `name` names it. Returns
// false when the name is not the driver's; otherwise *handle is the handle or
// INVALID_HANDLE_VALUE with the last error set (ERROR_FILE_NOT_FOUND while
// the service does not run, ERROR_ACCESS_DENIED when already open).
bool OpenDriverDevice(const std::string& name, HANDLE* handle);

}  // namespace platform
