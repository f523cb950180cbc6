#include "speed_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "loopback_traffic.h"

namespace {

constexpr double kMB = 1024.0 * 1024.0;

// A scripted source: every sleep advances the clock; `onSleep` runs after
// each sleep with the number of sleeps so far and may change the counters
// or stop the meter.
class FakeSource : public MeterSource {
 public:
  bool ReadCounters(std::map<DWORD, DWORD>* counters) override {
    if (failingReads.count(++reads_) != 0) return false;
    *counters = counters_;
    return true;
  }
  uint64_t NowMs() override { return now_; }
  void SleepMs(uint32_t ms) override {
    now_ += ms;
    ++sleeps_;
    if (onSleep) onSleep(sleeps_);
  }
  std::map<DWORD, DWORD> counters_;
  uint64_t now_ = 1000000;
  int sleeps_ = 0;
  int reads_ = 0;
  std::set<int> failingReads;  // 1-based; read 1 is the baseline
  std::function<void(int)> onSleep;
};

// The first sleep is the start delay; sample k (1-based) ends with sleep k + 1.
TEST(SpeedMeterTest, BeforeStartEverythingIsZero) {
  FakeSource source;
  MigrateSpeedMeter meter(&source);
  EXPECT_EQ(meter.getRealSpeed(), 0.0);
  EXPECT_EQ(meter.getAverageSpeed(), 0.0);
  meter.stop();  // nothing to stop
  EXPECT_EQ(meter.getAverageSpeed(), 0.0);
  EXPECT_EQ(source.sleeps_, 0);
}

TEST(SpeedMeterTest, FiveSecondSpeedAfterTheFifthSampleAndAverageAtStop) {
  FakeSource source;
  MigrateSpeedMeter meter(&source);
  source.counters_ = {{1, 0}, {7, 100}};
  std::vector<double> fiveSecond;
  source.onSleep = [&](int sleep) {
    if (sleep == 1) return;  // start delay; baseline taken next
    fiveSecond.push_back(meter.getRealSpeed());
    if (sleep <= 6) source.counters_[7] += 2 * 1024 * 1024;  // 2 MB in each of samples 1..5
    if (sleep == 7) meter.stop();
  };
  meter.run();
  // fiveSecond[k] is read during sample k + 1, before its numbers are in.
  ASSERT_GE(fiveSecond.size(), 6u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(fiveSecond[k], 0.0) << k;
  EXPECT_DOUBLE_EQ(fiveSecond[5], 2.0);
  EXPECT_EQ(meter.getRealSpeed(), 0.0);
  // Stopped 6 s after the start; samples 1..5 brought 10 MB, sample 6 none.
  EXPECT_DOUBLE_EQ(meter.getAverageSpeed(), 10.0 / 6.0);
  EXPECT_EQ(meter.getTotalBytes(), 10u * 1024 * 1024);
}

TEST(SpeedMeterTest, CounterWrapAndInterfacesComingAndGoing) {
  FakeSource source;
  MigrateSpeedMeter meter(&source);
  source.counters_ = {{1, 0xFFFFFF00u}, {2, 5000}};
  source.onSleep = [&](int sleep) {
    if (sleep == 2) {
      source.counters_[1] = 0x100;        // wrapped: 0x200 bytes
      source.counters_.erase(2);          // gone
      source.counters_[3] = 4000000000u;  // new: no jump
    }
    if (sleep == 3) {
      source.counters_[3] += 1000;
      meter.stop();
    }
  };
  meter.run();
  EXPECT_EQ(meter.getTotalBytes(), 0x200u + 1000u);
}

// A sample whose counters cannot be read is skipped: the next sample spans
// both seconds, so its speed is not doubled.
TEST(SpeedMeterTest, FailedCounterReadSkipsTheSample) {
  FakeSource source;
  MigrateSpeedMeter meter(&source);
  source.counters_ = {{1, 0}};
  source.failingReads = {3};  // the second sample's read
  double third = -1;
  source.onSleep = [&](int sleep) {
    if (sleep >= 2 && sleep <= 4) source.counters_[1] += 1024 * 1024;  // 1 MB each second
    if (sleep == 5) {
      third = meter.getLastSecondSpeed();
      meter.stop();
    }
  };
  meter.run();
  EXPECT_DOUBLE_EQ(third, 1.0);
  EXPECT_EQ(meter.getTotalBytes(), 3u * 1024 * 1024);
}

TEST(SpeedMeterTest, StopInTheStartSecondGivesZeroAverage) {
  FakeSource source;
  MigrateSpeedMeter meter(&source, MeterTimings{3000, 300, 2000});
  source.counters_ = {{1, 0}};
  source.onSleep = [&](int sleep) {
    source.counters_[1] += 1000;
    if (sleep == 2) meter.stop();  // 300 ms after the start
  };
  meter.run();
  EXPECT_GT(meter.getTotalBytes(), 0u);
  EXPECT_EQ(meter.getAverageSpeed(), 0.0);
}

TEST(SpeedMeterTest, FinishDuringTheStartDelayIsIgnored) {
  FakeSource source;
  MigrateSpeedMeter meter(&source);
  source.counters_ = {{1, 0}};
  int samples = 0;
  source.onSleep = [&](int sleep) {
    if (sleep == 1) meter.stop();  // still flagged stopped: does nothing
    if (sleep >= 2 && sleep <= 4) {
      ++samples;
      source.counters_[1] += 1024 * 1024;
    }
    if (sleep == 5) meter.stop();  // during the fourth sample, which brings nothing
  };
  meter.run();
  EXPECT_EQ(samples, 3);
  EXPECT_EQ(meter.getTotalBytes(), 3u * 1024 * 1024);
  EXPECT_DOUBLE_EQ(meter.getAverageSpeed(), 3.0 / 4.0);
}

TEST(SpeedMeterTest, SecondStartWhileSamplingIsIgnored) {
  FakeSource source;
  MigrateSpeedMeter meter(&source);
  source.counters_ = {{1, 0}};
  source.onSleep = [&](int sleep) {
    if (sleep == 3) meter.run();  // returns at once, without sleeping
    if (sleep == 4) meter.stop();
  };
  meter.run();
  EXPECT_EQ(source.sleeps_, 5);  // start delay, 3 samples, the stop's wait
}

// Real counters: bytes sent over loopback show up in the total and average.
TEST(SpeedMeterTest, ThreadCountsLoopbackTraffic) {
  MigrateSpeedMeter meter(nullptr, MeterTimings{0, 200, 400});
  const auto started = std::chrono::steady_clock::now();
  std::thread sampler([&] { meter.run(); });
  while (!meter.isSampling()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  constexpr size_t kBytes = 32 * 1024 * 1024;
  ASSERT_TRUE(clonetest::SendOverLoopback(kBytes));
  // More than a whole second of measurement, so that the average has a divisor.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  meter.stop();
  sampler.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(meter.getTotalBytes(), kBytes);
  EXPECT_GE(meter.getAverageSpeed(), kBytes / kMB / seconds);
}

}  // namespace
