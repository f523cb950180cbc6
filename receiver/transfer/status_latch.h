// StatusLatch: the receiver's status word and the position it reports (the
// letter and the cluster after the last NTFS run written), shared by the disk
// writer, the receiving thread and the status thread.
//
// An error, once set, stays: the disk writer's 0 and the receiving thread's
// "buffer full" (2010, set only over 0) never replace it, and neither does
// anything replace 2001 (the pass is done). The letter and the cluster are
// published together, so a status message never carries a torn pair. One
// mutex guards the three values; it is never held while anything else is
// taken.
#pragma once

#include <cstdint>
#include <mutex>

#include "protocol.h"

class StatusLatch {
 public:
  StatusLatch() = default;
  StatusLatch(const StatusLatch&) = delete;
  StatusLatch& operator=(const StatusLatch&) = delete;

  // Status 0, no position ('[' and 0).
  void Reset();
  // A message's result, or an error of the receiving thread. Ignored once an
  // error or 2001 is set.
  void Set(uint32_t status);
  // 2010 when the status is 0; otherwise nothing.
  void SetBufferFull();
  uint32_t Get() const;
  // True once an error (anything but 0, 2001 and 2010) is set.
  bool HasError() const;

  void SetPosition(uint8_t letter, uint64_t cluster);
  // The status message for the engine: status, letter and cluster read at
  // one instant.
  stCloneHead StatusMessage() const;

 private:
  mutable std::mutex m_lock;  // guards everything below
  uint32_t m_status = VLKC_OK;
  uint8_t m_volPathName = kNoPositionLetter;
  uint64_t m_lastLCN = 0;
};
