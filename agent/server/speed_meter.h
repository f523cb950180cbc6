// Throughput of the data arriving at this machine: the received-byte
// counters of all network interfaces, sampled once a second, give the last
// second's speed, the last five seconds' speed and the average since the
// measurement began, in megabytes (2^20 bytes) per second.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "win_types.h"

// Where the meter gets its counters and its time; tests put their own here.
class MeterSource {
 public:
  virtual ~MeterSource() = default;
  // Received-octet counter (32-bit, wrapping) per interface index.
  virtual bool ReadCounters(std::map<DWORD, DWORD>* counters) = 0;
  // Monotonic milliseconds.
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};

// The system's interface table, monotonic clock and sleep.
MeterSource& SystemMeterSource();

struct MeterTimings {
  uint32_t startDelayMs = 3000;  // before the baseline is taken
  uint32_t sampleMs = 1000;
  uint32_t stopWaitMs = 2000;  // for the sampling loop to finish its sample
};

class MigrateSpeedMeter {
 public:
  explicit MigrateSpeedMeter(MeterSource* source = nullptr, MeterTimings timings = {});

  // The sampling loop; returns after a stop (or at once when a measurement
  // is already running: a second start is logged and ignored).
  void run();
  // Ends a running measurement and fixes the average; blocks for the stop
  // wait. Does nothing when the meter is stopped (also while a start waits).
  void stop();
  double getRealSpeed() const { return fiveSecondSpeed_.load(); }
  double getLastSecondSpeed() const { return lastSecondSpeed_.load(); }
  double getAverageSpeed() const;
  uint64_t getTotalBytes() const { return total_.load(); }
  // True from the baseline to the stop.
  bool isSampling() const { return stopped_.load() == 0; }

  // The process-wide meter of the speed commands.
  static MigrateSpeedMeter& Instance();

 private:
  MeterSource* source_;
  MeterTimings timings_;

  std::atomic<uint64_t> total_{0};
  std::atomic<double> lastSecondSpeed_{0};
  std::atomic<double> fiveSecondSpeed_{0};
  std::atomic<double> averageSpeed_{0};
  std::atomic<uint64_t> startMs_{0};
  std::atomic<uint64_t> endMs_{0};
  std::atomic<int> stopped_{1};

  // Start and stop bookkeeping. Each start begins a new generation; a loop
  // or a stop of an older generation leaves the newer one alone.
  std::mutex control_;
  uint64_t generation_ = 0;
  bool loopActive_ = false;
  bool stopping_ = false;
};

// Thread body of SET_MIGRATE_SPEED_START.
int migrateSpeedThread();
