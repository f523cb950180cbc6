// The disk writes of one reconfiguration, in one place. Each goes through the
// volume's partition-bounded write; Flush makes the writes so far durable on
// the volume's disk, so that dependent writes reach the disk in order and a
// crash at any point leaves a state that the next restore completes.
//
// A test may stop the sequence before a given write, as a crash would. Used
// by the receiver's main thread only.
#pragma once

#include <cstdint>

class CloneVolume;

class ReconfigWriter {
 public:
  // limit: the writes allowed (-1: no limit); the next one fails unwritten.
  explicit ReconfigWriter(int limit = -1) : limit_(limit) {}

  // Writes `count` sectors at `startSector` of the volume. False when the
  // write fails or the limit was reached (nothing written then).
  bool Write(CloneVolume* volume, uint64_t startSector, uint32_t count, const uint8_t* buffer);
  // Syncs the volume's disk when something was written since the last
  // flush; false when that fails.
  bool Flush(CloneVolume* volume);
  // Writes made so far.
  int writes() const { return writes_; }

 private:
  int limit_;
  int writes_ = 0;
  bool unflushed_ = false;
};
