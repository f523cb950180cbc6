/*
 * Tests the bitmap run scanner against a bit-by-bit reference, both on small fixed bitmaps and on
 * random ones fed in random pieces. The tests also cover the lowest-set-bit helper, a sink that
 * stops the scan, and the required-cluster check on hand-made runs.
 */
#include "bitmap_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// Bit-by-bit reference: runs of set bits below limit.
Runs ReferenceRuns(const std::vector<uint8_t>& bitmap, uint64_t limit) {
  // Extends the last run while each set bit follows it directly and starts a new run otherwise; it
  // stops at the limit or the end of the data, whichever comes first.
  Runs runs;
  for (uint64_t k = 0; k < limit && k / 8 < bitmap.size(); ++k) {
    if (!((bitmap[k / 8] >> (k % 8)) & 1)) continue;
    if (!runs.empty() && runs.back().first + runs.back().second == k) {
      ++runs.back().second;
    } else {
      runs.push_back({k, 1});
    }
  }
  return runs;
}

Runs ScanInPieces(const std::vector<uint8_t>& bitmap, uint64_t limit, const std::vector<size_t>& pieces) {
  Runs runs;
  // Records every reported run and never stops the scan.
  auto sink = [&](uint64_t start, uint64_t count) {
    runs.push_back({start, count});
    return true;
  };
  ntfs::BitmapRunScanner scanner(limit);
  size_t at = 0;
  for (size_t piece : pieces) {
    EXPECT_TRUE(scanner.Feed(bitmap.data() + at, piece, sink));
    at += piece;
  }
  // Feeds whatever the pieces left over, possibly nothing, so the whole bitmap is always scanned.
  EXPECT_TRUE(scanner.Feed(bitmap.data() + at, bitmap.size() - at, sink));
  EXPECT_TRUE(scanner.Finish(sink));
  uint64_t total = 0;
  for (const auto& r : runs) total += r.second;
  // counted() must equal the sum of the reported run lengths.
  EXPECT_EQ(scanner.counted(), total);
  return runs;
}

TEST(BitmapScan, FindFirstBit) {
  // {12, 3}: 12 has its lowest set bit at index 2, so the 1-based result is 3.
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0, 0}, {1, 1}, {2, 2}, {8, 4}, {12, 3}, {0x80, 8}, {0x80000000u, 32}, {0xFFFFFFFFu, 1}};
  for (const auto& [value, bit] : cases) EXPECT_EQ(FindFirstBit(value), bit) << value;
}

TEST(BitmapScan, SmallBitmaps) {
  struct Case {
    std::vector<uint8_t> bitmap;
    uint64_t limit;
    Runs runs;
  };
  // The 150-bit case fills two 64-bit words and 22 bits of a third, and Finish closes the open run
  // at 150.
  const std::vector<Case> cases = {
      {{0x0F, 0, 0, 0}, 32, {{0, 4}}},
      {{0x05}, 8, {{0, 1}, {2, 1}}},
      {{0xFF, 0xFF}, 12, {{0, 12}}},             // bits past the limit are ignored
      {{0x00, 0x08}, 12, {{11, 1}}},             // the last bit below the limit counts
      {{0x00, 0x10}, 12, {}},                    // the first bit at the limit does not
      {std::vector<uint8_t>(24, 0xFF), 150, {{0, 150}}},
      {std::vector<uint8_t>(24, 0x00), 192, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanInPieces(c.bitmap, c.limit, {}), c.runs);
  }
}

TEST(BitmapScan, MatchesBitByBitReferenceOnRandomBitmaps) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 200; ++round) {
    // Sizes of 1 to 700 bytes exercise both the word loop and the byte tail.
    const size_t size = 1 + rng() % 700;
    std::vector<uint8_t> bitmap(size);
    // Mixes of long zero stretches, all-ones stretches and noise.
    size_t i = 0;
    while (i < size) {
      const size_t len = 1 + rng() % 40;
      const int kind = static_cast<int>(rng() % 3);
      for (size_t j = 0; j < len && i < size; ++j, ++i)
        bitmap[i] = kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<uint8_t>(rng());
    }
    // The limit may pass the data by up to 19 bits, so a scan must also end where the data ends.
    const uint64_t limit = rng() % (size * 8 + 20);
    std::vector<size_t> pieces;
    size_t left = size;
    // Zero or more pieces, some of them possibly empty; their sum never exceeds the size.
    while (left > 0 && rng() % 4 != 0) {
      const size_t piece = rng() % (left + 1);
      pieces.push_back(piece);
      left -= piece;
    }
    ASSERT_EQ(ScanInPieces(bitmap, limit, pieces), ReferenceRuns(bitmap, limit)) << "round " << round;
  }
}

TEST(BitmapScan, SinkFailureStopsTheScan) {
  const std::vector<uint8_t> bitmap = {0x55, 0x55};
  int calls = 0;
  // The third call returns false, so Feed must fail right after it.
  auto sink = [&](uint64_t, uint64_t) { return ++calls < 3; };
  ntfs::BitmapRunScanner scanner(16);
  EXPECT_FALSE(scanner.Feed(bitmap.data(), bitmap.size(), sink));
  // Each set bit of the alternating pattern is its own run, so without the stop there would be
  // more than three calls.
  EXPECT_EQ(calls, 3);
}

}  // namespace

namespace {

TEST(BitmapScan, RequiredClustersMustLieInReportedRuns) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // {start, count}
  struct Case {
    const char* name;
    Ranges required, runs;
    bool satisfied;
    uint64_t missing;
  };
  const Case cases[] = {
      {"inside one run", {{0, 1}, {4, 2}}, {{0, 10}}, true, 0},
      {"in separate runs", {{0, 1}, {20, 3}, {7, 1}}, {{0, 1}, {5, 5}, {20, 8}}, true, 0},
      {"overlapping requirements", {{4, 4}, {6, 4}}, {{3, 8}}, true, 0},
      {"nothing reported", {{0, 1}}, {}, false, 0},
      {"gap before a run", {{2, 1}}, {{0, 2}, {3, 4}}, false, 2},
      {"range across two runs with a hole", {{4, 4}}, {{4, 2}, {7, 3}}, false, 6},
      {"range past the last run", {{8, 4}}, {{0, 10}}, false, 10},
      {"no requirements", {}, {{1, 1}}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ntfs::RequiredClusters required;
    for (const auto& [start, count] : c.required) required.Add(start, count);
    required.Prepare();
    for (const auto& [start, count] : c.runs) required.Take(start, count);
    // The sentinel shows that Satisfied wrote missing, including in the case where the expected
    // value is 0.
    uint64_t missing = 12345;
    EXPECT_EQ(required.Satisfied(&missing), c.satisfied);
    if (!c.satisfied) {
      EXPECT_EQ(missing, c.missing);
    }
  }
}

}  // namespace
