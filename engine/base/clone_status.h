// CloneStatusRecord: the status record a clone job's callers poll (what the
// job does, its percent, the first error) and the counters the percent is
// computed from.
//
// The record is made by CreateRecord and becomes usable with Open (the job's
// initialisation); Close (a full teardown) frees it. Until Open, and after
// Close, every call that needs it fails (false, or VLKC_STATUS_ERROR) or
// does nothing. One lock guards the record, the usable flag and the kept
// sync count; the counters are atomics that the reader thread adds to, set
// under the lock where the poller must see two of them together. Any thread
// may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "clone_records.h"

class CloneStatusRecord {
 public:
  static constexpr uint64_t kBytesPerCountedUnit = 4096;  // the size queries count every unit as 4 KiB

  CloneStatusRecord() = default;
  CloneStatusRecord(const CloneStatusRecord&) = delete;
  CloneStatusRecord& operator=(const CloneStatusRecord&) = delete;

  // Makes the record when there is none; false when it cannot be made.
  bool CreateRecord();
  bool HasRecord() const;
  // Clears the record (status 0, no error) and makes it usable.
  void Open();
  // Frees the record; nothing is usable until the next CreateRecord and Open.
  void Close();

  // The record with the percent of its state, into *out when not null.
  bool Get(stCloneStatus* out);
  // Latches `code` (the first one stays) and sets the error state.
  bool SetError(int code);
  void SetProcType(int32_t procType);
  int32_t ProcType();

  // A pass begins: nothing read, nothing to read, the state running or syncing.
  bool BeginPass(bool syncing);
  // The units the pass's run lists hold.
  bool StoreUnitsToRead(uint64_t units);
  // The units a synchronisation's change lists hold, kept for a resumed one.
  void StoreSyncUnits(uint64_t units);
  uint64_t SyncUnitsKept();
  // The data phase finished: everything counts as read, and the percent
  // stays below 100 until the receiver's verdict.
  void DataPhaseDone();

  void AddUnitsRead(uint64_t units) { m_unitsRead += units; }
  void ClearUnitsRead() { m_unitsRead = 0; }
  void SetUnitsToRead(uint64_t units) { m_unitsToRead = units; }
  uint64_t UnitsToRead() const { return m_unitsToRead.load(); }
  uint64_t TotalBytes() const { return m_unitsToRead.load() * kBytesPerCountedUnit; }
  uint64_t ReadBytes() const { return m_unitsRead.load() * kBytesPerCountedUnit; }

  // Percent rules of the record (single precision, as the status callers
  // have always seen them).
  static int32_t RunningPercent(uint64_t unitsRead, uint64_t unitsToRead, bool baseline);
  static int32_t SyncPercent(uint64_t unitsRead, uint64_t syncUnits);

 private:
  mutable std::mutex m_lock;              // guards the three below
  std::unique_ptr<stCloneStatus> m_record;
  bool m_open = false;
  uint64_t m_syncUnitsKept = 0;
  std::atomic<uint64_t> m_unitsRead{0};
  std::atomic<uint64_t> m_unitsToRead{0};
  std::atomic<uint64_t> m_syncUnits{0};
  std::atomic<int> m_baseline{0};  // the first data phase of the job finished
};
