/*
 * Measures the rate of incoming network traffic by sampling each interface's 32-bit received-octet
 * counter through a MeterSource and converting the differences into megabytes per second. run
 * waits out the start delay and takes a baseline. It then takes one sample every sampleMs until
 * stop sets stopped_, publishing totals and speeds through atomics that the getters read without
 * the lock. stop records the end time, waits stopWaitMs for the loop's last sample, then clears
 * the live speeds and fixes the average. A generation counter under control_ lets a new run take
 * over from a loop or a stop that is still winding down; the older one then changes nothing.
 */
#include "speed_meter.h"

#include <vector>

#include "iphelper.h"
#include "logger.h"
#include "system_info.h"

namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;
constexpr ULONG kTableBytes = 86864;  // the count and 101 rows
constexpr uint64_t kCounterWrap = 1ull << 32;
constexpr unsigned kGroupSamples = 5;

class SystemSource : public MeterSource {
 public:
  // Asks for the table in a fixed-size buffer first. When the system reports that buffer as too
  // small, size holds the needed length and one retry uses it. The map is cleared only after a
  // successful read, so a failed read leaves the caller's map as it was.
  bool ReadCounters(std::map<DWORD, DWORD>* counters) override {
    std::vector<unsigned char> buffer(kTableBytes);
    ULONG size = kTableBytes;
    DWORD rc = GetIfTable(reinterpret_cast<MIB_IFTABLE*>(buffer.data()), &size, TRUE);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size);
      rc = GetIfTable(reinterpret_cast<MIB_IFTABLE*>(buffer.data()), &size, TRUE);
    }
    if (rc != NO_ERROR) return false;
    const auto* table = reinterpret_cast<const MIB_IFTABLE*>(buffer.data());
    counters->clear();
    for (DWORD i = 0; i < table->dwNumEntries; ++i) (*counters)[table->table[i].dwIndex] = table->table[i].dwInOctets;
    return true;
  }
  uint64_t NowMs() override { return GetTickCount64(); }
  void SleepMs(uint32_t ms) override { Sleep(ms); }
};

double Megabytes(uint64_t bytes) { return static_cast<double>(bytes) / kMegabyte; }

}  // namespace

MeterSource& SystemMeterSource() {
  static SystemSource source;
  return source;
}

MigrateSpeedMeter::MigrateSpeedMeter(MeterSource* source, MeterTimings timings)
    : source_(source ? source : &SystemMeterSource()), timings_(timings) {}

MigrateSpeedMeter& MigrateSpeedMeter::Instance() {
  static MigrateSpeedMeter meter;
  return meter;
}

void MigrateSpeedMeter::run() {
  uint64_t myGeneration = 0;
  {
    std::lock_guard<std::mutex> lock(control_);
    // A loop whose stop is still waiting counts as finished, so a start at that moment is
    // accepted, and the old loop exits at its next generation check.
    if (loopActive_ && !stopping_) {
      KLOG_WARN("a speed measurement is already running; start ignored");
      return;
    }
    myGeneration = ++generation_;
    loopActive_ = true;
    stopping_ = false;
    // Stays stopped through the start delay, so a stop during that time returns at once and does
    // not end this measurement.
    stopped_ = 1;
  }
  auto current = [&] {
    std::lock_guard<std::mutex> lock(control_);
    return generation_ == myGeneration;
  };
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(control_);
    if (generation_ == myGeneration) loopActive_ = false;
  };

  source_->SleepMs(timings_.startDelayMs);
  std::map<DWORD, DWORD> baseline;
  source_->ReadCounters(&baseline);
  {
    std::lock_guard<std::mutex> lock(control_);
    if (generation_ != myGeneration) return;
    total_ = 0;
    lastSecondSpeed_ = 0;
    fiveSecondSpeed_ = 0;
    averageSpeed_ = 0;
    endMs_ = 0;
    startMs_ = source_->NowMs();
    stopped_ = 0;
  }
  uint64_t previousMs = startMs_.load();
  uint64_t groupBytes = 0, groupMs = 0;
  unsigned groupCount = 0;
  while (stopped_.load() == 0 && current()) {
    source_->SleepMs(timings_.sampleMs);
    std::map<DWORD, DWORD> counters;
    // A failed read skips the sample: the next one measures the bytes and
    // the time of both from the same baseline.
    if (!source_->ReadCounters(&counters)) continue;
    uint64_t bytes = 0;
    // Rows are matched by interface index: an interface that appears starts
    // from its current value, one that goes is forgotten.
    for (const auto& [index, value] : counters) {
      const auto old = baseline.find(index);
      if (old == baseline.end()) continue;
      // A counter below its baseline has wrapped once: with an old value of 0xFFFFFF00 and a new
      // one of 0x100, the difference is 0x100 + 2^32 - 0xFFFFFF00 = 0x200 bytes.
      bytes += value >= old->second ? value - old->second : value + kCounterWrap - old->second;
    }
    baseline = std::move(counters);
    const uint64_t nowMs = source_->NowMs();
    const uint64_t elapsedMs = nowMs - previousMs;
    previousMs = nowMs;
    std::lock_guard<std::mutex> lock(control_);
    if (generation_ != myGeneration) return;
    total_ += bytes;
    // Divides by the measured interval, not by sampleMs. For example, 2 MB in 1000 ms gives 2.0,
    // and after a skipped read, 2 MB over 2000 ms gives 1.0.
    if (elapsedMs > 0) lastSecondSpeed_ = Megabytes(bytes) / static_cast<double>(elapsedMs) * 1000.0;
    groupBytes += bytes;
    groupMs += elapsedMs;
    if (++groupCount == kGroupSamples) {
      if (groupMs > 0) fiveSecondSpeed_ = Megabytes(groupBytes) / static_cast<double>(groupMs) * 1000.0;
      groupBytes = groupMs = 0;
      groupCount = 0;
    }
  }
  finish();
}

void MigrateSpeedMeter::stop() {
  uint64_t stopGeneration = 0;
  {
    std::lock_guard<std::mutex> lock(control_);
    if (stopped_.load() == 1) return;
    endMs_ = source_->NowMs();
    stopped_ = 1;
    stopping_ = true;
    stopGeneration = generation_;
  }
  source_->SleepMs(timings_.stopWaitMs);
  std::lock_guard<std::mutex> lock(control_);
  if (generation_ != stopGeneration) return;  // a new start took over meanwhile
  stopping_ = false;
  lastSecondSpeed_ = 0;
  fiveSecondSpeed_ = 0;
  // Counts whole seconds, truncated: 10 MB over 6.9 s averages 10 / 6, and a measurement under one
  // second averages 0.
  const uint64_t seconds = (endMs_.load() - startMs_.load()) / 1000;
  averageSpeed_ = seconds == 0 ? 0.0 : Megabytes(total_.load()) / static_cast<double>(seconds);
}

double MigrateSpeedMeter::getAverageSpeed() const {
  if (stopped_.load() == 1) return averageSpeed_.load();
  const uint64_t seconds = (source_->NowMs() - startMs_.load()) / 1000;
  return seconds == 0 ? 0.0 : Megabytes(total_.load()) / static_cast<double>(seconds);
}

int migrateSpeedThread() {
  KLOG_INFO("start migrateSpeedThread");
  MigrateSpeedMeter::Instance().run();
  return 1;
}
