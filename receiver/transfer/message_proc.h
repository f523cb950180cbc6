// CMessageProc: one plain message of the engine executed on the target: the
// control messages bind volumes, hide the disks and move the run; the data
// messages write their units into the bound volume's partition.
//
// Threads: the disk writer alone calls ParseMsgProc during a pass (tests and
// the fuzz targets call it directly); the run's thread reads
// PartitionWritten after the writer was joined.
#pragma once

#include <cstdint>

#include "clone_volume.h"
#include "disk_hiding.h"
#include "protocol.h"
#include "receive_run.h"
#include "status_latch.h"
#include "volume_table.h"

class CMessageProc {
 public:
  CMessageProc(CVolumeTable& table, CDiskHiding& hiding, StatusLatch& status, ReceiveRun& run)
      : m_table(table), m_hiding(hiding), m_status(status), m_run(run) {}
  CMessageProc(const CMessageProc&) = delete;
  CMessageProc& operator=(const CMessageProc&) = delete;

  // Forgets what an earlier run handled.
  void Reset();
  // Executes one plain message (head and units) on the target; returns the
  // status it gives.
  uint32_t ParseMsgProc(const uint8_t* message, uint64_t length);
  // A data message began to write into a partition in this run.
  bool PartitionWritten() const { return m_partitionWritten; }

 private:
  uint32_t ControlMessage(const uint8_t* message, int index);
  uint32_t DataMessage(const uint8_t* message, uint64_t length, int index);
  // The copied volume's boot sector, in the message that carries unit 0,
  // must fit the target partition: 0 or the status that refuses it.
  uint32_t CheckCopiedSize(const CloneVolume& volume, const stCloneHead& head, const uint8_t* units, char letter);

  CVolumeTable& m_table;
  CDiskHiding& m_hiding;
  StatusLatch& m_status;
  ReceiveRun& m_run;
  // A RESET was handled in this run: one sent again keeps the position.
  bool m_resetHandled = false;
  // Set even when the write then failed: it may have changed some.
  bool m_partitionWritten = false;
};
