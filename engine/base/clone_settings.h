// The engine's timings and its receiver port, in one place. The values are
// the product's; only tests change them (shorter pauses, another port).
#pragma once

#include <atomic>
#include <cstdint>

struct CloneSettings {
  std::atomic<uint32_t> pollMs{20};                 // reader and sender polls, flag checks
  std::atomic<uint32_t> repairPauseMs{10000};       // pause before reconnecting a broken stream
  std::atomic<uint32_t> statusRetryMs{5000};        // pause after a failed status read
  std::atomic<uint32_t> firstStatusWaitMs{30000};   // wait for the receiver's first status after a repair
  std::atomic<uint32_t> connectStatusWaitMs{5000};  // wait for the receiver's first status after nt_clone_connect
  std::atomic<uint32_t> stopWaitMs{30000};          // how long a stop waits for the pass to leave
  std::atomic<uint32_t> stopWakeMs{2000};           // a stop shuts the stream down when the pass still runs after this
  std::atomic<uint32_t> snapshotAckMs{30000};       // wait for the monitor's snapshot-complete acknowledgement
  std::atomic<uint32_t> monitorStopWaitMs{50000};   // how long the monitor's stop waits for its drain thread
  std::atomic<int> port{8900};                      // the receiver's port
  // Threads that compress a compressed pass's blocks; 1 compresses on the
  // sender thread. Read at the start of each data phase and taken into
  // [1, kMaxCompressWorkers].
  std::atomic<uint32_t> compressWorkers{DefaultCompressWorkers()};

  static constexpr uint32_t kMaxCompressWorkers = 8;
  // The online processors less one (for the sender), within [1, 8].
  static uint32_t DefaultCompressWorkers();
  // `wanted` taken into [1, kMaxCompressWorkers].
  static uint32_t ClampCompressWorkers(uint32_t wanted);
};

// The process-wide settings.
CloneSettings& Settings();

// Sleeps up to `milliseconds` in poll steps; returns early (false) as soon as
// keepWaiting() turns false.
template <class Predicate>
bool SleepWhile(uint32_t milliseconds, Predicate keepWaiting);

void SleepMs(uint32_t milliseconds);

template <class Predicate>
bool SleepWhile(uint32_t milliseconds, Predicate keepWaiting) {
  const uint32_t step = Settings().pollMs.load() == 0 ? 1 : Settings().pollMs.load();
  for (uint32_t waited = 0; waited < milliseconds; waited += step) {
    if (!keepWaiting()) return false;
    SleepMs(milliseconds - waited < step ? milliseconds - waited : step);
  }
  return keepWaiting();
}
