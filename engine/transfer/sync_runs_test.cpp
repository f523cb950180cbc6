/*
 * Checks BitmapToRuns on small bitmaps: runs within and across bytes, empty bytes, bits past the
 * count and single bits at byte edges.
 */
#include "sync_runs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SyncRunsTest, SetBitsBecomeRunsInAscendingOrder) {
  using R = std::vector<std::pair<uint64_t, uint32_t>>;
  struct Case {
    std::vector<uint8_t> bitmap;
    uint64_t bits;
    R runs;
    uint64_t set;
  } cases[] = {
      {{0x27}, 8, R{{0, 3}, {5, 1}}, 4},             // bits 0, 1, 2 and 5
      {{0x80}, 8, R{{7, 1}}, 1},                      // bit 7 only
      {{0x00, 0x00}, 16, R{}, 0},
      {{0xF0, 0xFF, 0x01}, 24, R{{4, 13}}, 13},       // a run across bytes
      {{0xFF, 0xFF}, 12, R{{0, 12}}, 12},             // bits past the count are ignored
      {{0x81, 0x00, 0x80}, 24, R{{0, 1}, {7, 1}, {23, 1}}, 3},
  };
  for (const auto& c : cases) {
    CSList<tagValid_Cluster> list;
    // `failed` starts true so the check proves the function clears it.
    bool failed = true;
    EXPECT_EQ(BitmapToRuns(c.bitmap.data(), c.bits, &list, &failed), c.set);
    EXPECT_FALSE(failed);
    R runs;
    // Each run is compared as (start, count) pairs in list order, so the ascending order is
    // checked too.
    for (tagValid_Cluster* run : list) runs.emplace_back(run->start, run->count);
    EXPECT_EQ(runs, c.runs);
  }
}

}  // namespace
