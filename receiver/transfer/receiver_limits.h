// The receiver's timings and limits, in one place; tests may shorten them.
#pragma once

#include <cstdint>

struct ReceiverTimings {
  // Pause between a rescan of the target disks and the poll of their volumes.
  uint32_t rescanPauseMs = 5000;
  // Rescans before target volumes that have not returned end the restore
  // with 2017.
  uint32_t maxRescans = 12;
  // Between two status messages to the engine.
  uint32_t statusIntervalMs = 2000;
  // Between two reads of the snapshot-complete notice in conf.ini.
  uint32_t snapPollMs = 3000;
  // Between two looks at an empty queue, a full block pool or the listening
  // socket.
  uint32_t pollMs = 20;
  // After a failed accept, before the next one.
  uint32_t acceptRetryMs = 1000;
};

// Log a full pool once per this many refused block requests.
constexpr uint32_t kPoolFullLogEvery = 51;
// Log the wait for the snapshot notice once per this many reads.
constexpr uint32_t kSnapWaitLogEvery = 100;
