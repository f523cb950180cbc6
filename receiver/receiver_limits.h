// The receiver's timings and limits, in one place; tests may shorten them.
#pragma once

#include <cstdint>

struct ReceiverTimings {
  // Pause between a rescan of the target disks and the poll of their volumes.
  uint32_t rescanPauseMs = 5000;
  // Rescans before target volumes that have not returned end the restore
  // with 2017.
  uint32_t maxRescans = 12;
};
