#include "wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr uint32_t kLongWaitMs = 60000;

TEST(WakeSignal, MarkIsKeptUntilOneWaitTakesIt) {
  WakeSignal signal;
  EXPECT_FALSE(signal.Wait(0));  // not marked: times out
  signal.Notify();
  signal.Notify();               // marks do not add up
  EXPECT_TRUE(signal.Wait(kLongWaitMs));
  EXPECT_FALSE(signal.Wait(0));  // the wait cleared the mark
}

TEST(WakeSignal, ThreadWaitsUntilNotified) {
  WakeSignal signal;
  std::atomic<int> done{0};
  std::thread waiter([&] {
    EXPECT_TRUE(signal.Wait(kLongWaitMs));
    done = 1;
  });
  signal.Notify();
  waiter.join();
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
