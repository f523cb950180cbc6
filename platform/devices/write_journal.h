// The write journal behind the write-monitor driver stand-in: like a disk
// filter driver, it sees every write that any process of the machine makes
// to a disk through the layer (disk_writer.h). While recording is on, each
// such write appends one record (disk number, byte offset on the disk,
// length) to a journal file in the driver's state folder, under a
// cross-process lock; the driver takes records from its front in order and
// never loses one. Markers (disk kJournalMarkerDisk, length 0) are put in
// by the driver itself to order its snapshot-complete marks among the
// writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

constexpr uint32_t kJournalMarkerDisk = 0xFFFFFFFF;

struct JournalRecord {
  uint32_t disk = 0;
  uint32_t length = 0;
  uint64_t offset = 0;
};

// Called by the layer's one write path before each disk write (offset on the
// disk). Appends a record only while recording is on. Returns false when a
// record could not be stored; the write is then not made.
bool JournalDiskWrite(uint32_t disk, uint64_t offset, uint32_t length);

// Recording on (the driver's STARTFILTER) or off (STOPFILTER).
bool JournalSetRecording(bool on);
// Discards every record not yet taken.
bool JournalClear();
// Appends a marker record (recording or not).
bool JournalAppendMarker();
// Takes up to `max` records from the front into *records (replaced). False
// when the journal cannot be read; nothing is taken then.
bool JournalTake(size_t max, std::vector<JournalRecord>* records);

}  // namespace platform
