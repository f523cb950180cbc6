/*
 * Checks how runs are cut into blocks and how a resume plan built from a failed pass decides which
 * blocks still go. It covers reordered, missing, re-pathed and unknown volumes.
 */
#include "block_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Collects every block ForEachBlock visits as a (start, units) pair, never stopping early.
std::vector<std::pair<uint64_t, uint32_t>> Blocks(uint64_t start, uint32_t count, uint32_t maxUnits) {
  std::vector<std::pair<uint64_t, uint32_t>> blocks;
  ForEachBlock(start, count, maxUnits, [&](stBlock b) {
    blocks.emplace_back(b.start, b.units);
    return true;
  });
  return blocks;
}

TEST(BlockPlanTest, MaximumUnitsPerBlockFollowTheUnitSize) {
  struct Case {
    uint32_t unit, expected;
  } cases[] = {{4096, 8192}, {512, 65536}, {65536, 512}, {0x2000000, 1}, {0x2000001, 0}, {0, 0}, {3000, 11184}};
  for (const auto& c : cases) EXPECT_EQ(MaxUnitsPerBlock(c.unit), c.expected) << c.unit;
}

TEST(BlockPlanTest, RunsAreCutIntoFullBlocksAndARest) {
  using B = std::vector<std::pair<uint64_t, uint32_t>>;
  struct Case {
    uint64_t start;
    uint32_t count, max;
    B expected;
  } cases[] = {
      {100, 8192, 8192, B{{100, 8192}}},
      {100, 8193, 8192, B{{100, 8192}, {8292, 1}}},
      {7, 0, 8192, B{}},
      {0, 10, 0, B{}},
      {0, 30000, 8192, B{{0, 8192}, {8192, 8192}, {16384, 8192}, {24576, 5424}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Blocks(c.start, c.count, c.max), c.expected) << c.count;

  // A FAT32 volume of 1,000,000 sectors of 512 bytes: 15 full blocks and one of 16,960.
  const auto fat = Blocks(0, 1000000, MaxUnitsPerBlock(512));
  ASSERT_EQ(fat.size(), 16u);
  EXPECT_EQ(fat[14], std::make_pair(uint64_t{14} * 65536, 65536u));
  EXPECT_EQ(fat[15], std::make_pair(uint64_t{15} * 65536, 16960u));
}

TEST(BlockPlanTest, ResumeSkipsOnlyWhatTheReceiverConfirmed) {
  const stPassVolume f{'F', "HarddiskVolume2"}, e{'E', "Volume{e}"}, c{'C', "Volume{c}"};
  const std::vector<stPassVolume> failed = {f, e, c};
  std::string why;
  // Reruns the failed pass unchanged from 'E' at cluster 16384. F (index 0) is skipped, E (index
  // 1) resumes at 16384, and C (index 2) goes whole.
  const stResumePlan same = MakeResumePlan(failed, failed, Position{'E', 16384}, &why);

  struct Case {
    int volume;
    bool ntfs;
    stBlock block;
    bool sent;
    stBlock after;
  } cases[] = {
      {0, true, {0, 8192}, false, {0, 8192}},           // before the reported volume
      {0, false, {0, 65536}, false, {0, 65536}},
      {1, true, {0, 8192}, false, {0, 8192}},           // wholly before the cluster
      {1, true, {8192, 8192}, false, {8192, 8192}},     // ends at the cluster
      {1, true, {16384, 8192}, true, {16384, 8192}},    // starts at it
      {1, true, {12000, 8192}, true, {16384, 3808}},    // straddles it: sent from it
      {1, false, {0, 100}, true, {0, 100}},             // a FAT32 volume goes whole
      {2, true, {0, 8192}, true, {0, 8192}},            // later volumes go whole
      {3, true, {0, 8192}, true, {0, 8192}},            // beyond the plan
  };
  for (const auto& c : cases) {
    stBlock block = c.block;
    EXPECT_EQ(ClipBlockToResume(same, c.volume, c.ntfs, &block), c.sent) << c.volume << " " << c.block.start;
    if (c.sent) {
      EXPECT_EQ(block.start, c.after.start);
      EXPECT_EQ(block.units, c.after.units);
    }
  }

  // Another order, another path, an unknown position: only confirmed volumes are skipped.
  struct Order {
    const char* name;
    std::vector<stPassVolume> now;
    uint8_t letter;
    std::vector<bool> skip;
    std::vector<uint64_t> from;
  } orders[] = {
      {"reversed", {c, e, f}, 'E', {false, false, true}, {0, 16384, 0}},
      {"volume not in the failed pass", {stPassVolume{'G', "x"}, e}, 'E', {false, false}, {0, 16384}},
      {"same letter, other path", {stPassVolume{'F', "other"}, e}, 'E', {false, false}, {0, 16384}},
      {"reported letter unknown", {f, e}, 'D', {}, {}},
      {"no position", {f, e}, '[', {}, {}},
  };
  for (const auto& o : orders) {
    why.clear();
    const stResumePlan plan = MakeResumePlan(failed, o.now, Position{o.letter, 16384}, &why);
    EXPECT_EQ(plan.skip, o.skip) << o.name;
    EXPECT_EQ(plan.from, o.from) << o.name;
    // why is filled exactly when the plan is empty, that is, when the reported letter names no
    // volume of the failed pass.
    EXPECT_EQ(why.empty(), !o.skip.empty()) << o.name;
  }
  stBlock any{5, 5};
  // The empty plan has no entry for any index, so every block goes unchanged.
  EXPECT_TRUE(ClipBlockToResume(stResumePlan{}, 0, true, &any));
}

}  // namespace
