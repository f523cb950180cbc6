// The position latch: a position is stored and read whole, also while
// another thread stores.
#include "position.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(PositionLatchTest, HoldsNoPositionUntilStoredAndAfterClear) {
  PositionLatch latch;
  EXPECT_FALSE(latch.Load().Known());
  latch.Store(Position{'E', 4096});
  EXPECT_EQ(latch.Load(), (Position{'E', 4096}));
  latch.Clear();
  EXPECT_EQ(latch.Load(), Position{});
  EXPECT_EQ(latch.Load().letter, kNoPositionLetter);
}

TEST(PositionLatchTest, AConcurrentReaderNeverSeesATornPair) {
  // Each stored pair has cluster = 1000 * letter: a read that mixed two
  // stores would break the rule.
  PositionLatch latch;
  latch.Store(Position{'C', 1000 * uint64_t{'C'}});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 20000; ++round) {
      const uint8_t letter = static_cast<uint8_t>('C' + round % 20);
      latch.Store(Position{letter, 1000 * uint64_t{letter}});
    }
    done = true;
  });
  uint64_t torn = 0;
  while (!done) {
    const Position seen = latch.Load();
    if (seen.cluster != 1000 * uint64_t{seen.letter}) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
}

}  // namespace
