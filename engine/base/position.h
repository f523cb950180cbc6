// Position: where the receiver stands in a pass, as its statuses report it:
// the target letter of the volume it last wrote NTFS data to and the cluster
// after that run. The letter kNoPositionLetter ('[') is no position: nothing
// written yet, or the receiver's RESET. On the wire the pair is a status
// message's volPathName and LastLCN.
//
// PositionLatch: one Position shared by threads (the status reader stores,
// the pass's thread reads), stored and read whole under one lock, so nobody
// sees the letter of one status with the cluster of another. The lock is
// never held while anything else is taken.
#pragma once

#include <cstdint>
#include <mutex>

#include "protocol.h"

struct Position {
  VolumeLetter letter = kNoPositionLetter;
  uint64_t cluster = 0;

  bool Known() const { return letter != kNoPositionLetter; }
  bool operator==(const Position&) const = default;
};

class PositionLatch {
 public:
  PositionLatch() = default;
  PositionLatch(const PositionLatch&) = delete;
  PositionLatch& operator=(const PositionLatch&) = delete;

  void Store(Position position);
  Position Load() const;
  // Back to no position.
  void Clear() { Store(Position{}); }

 private:
  mutable std::mutex m_lock;  // guards m_position
  Position m_position;
};
