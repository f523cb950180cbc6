/*
 * Checks DecodeRunList against a table of run lists. The table covers lists with negative, sparse
 * and three-byte offsets and each failure status; a second test then checks that a bad header
 * reports its byte. Each case gives the bytes, the extent's cluster count, the expected status and
 * the exact runs expected, which are empty for statuses that trim the output.
 */
#include "ntfs_data_run.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ntfs::DecodeRunList;
using ntfs::RunListStatus;

// Expected runs give LCN, cluster count, first VCN and last VCN, with -1 as the LCN of a sparse
// run.
struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t extentClusters;
  RunListStatus status;
  std::vector<tagDataRun_Entry> runs;
};

// In the first case, header 0x31 reads a one-byte length 0x40 and a three-byte offset 0x001000, so
// LCN 0x1000 covers VCNs 0 to 0x3F. Header 0x21 then reads length 0x10 and the two-byte offset
// 0xF000, which becomes -0x1000. That brings the LCN back to 0 for VCNs 0x40 to 0x4F, exactly
// filling the 0x50-cluster extent.
TEST(NtfsDataRun, DecodeTable) {
  const std::vector<Case> cases = {
      {"two runs, the second at a negative offset",
       {0x31, 0x40, 0x00, 0x10, 0x00, 0x21, 0x10, 0x00, 0xF0, 0x00},
       0x50,
       RunListStatus::kOk,
       {{0x1000, 0x40, 0, 0x3F}, {0, 0x10, 0x40, 0x4F}}},
      {"sparse run between two runs",
       {0x11, 0x04, 0x20, 0x01, 0x08, 0x11, 0x02, 0x10, 0x00},
       14,
       RunListStatus::kOk,
       {{0x20, 4, 0, 3}, {-1, 8, 4, 11}, {0x30, 2, 12, 13}}},
      {"negative offset of three bytes",
       {0x31, 0x01, 0x00, 0x00, 0x10, 0x31, 0x01, 0x00, 0x00, 0xF0, 0x00},
       2,
       RunListStatus::kOk,
       {{0x100000, 1, 0, 0}, {0, 1, 1, 1}}},
      {"empty list", {0x00}, 0, RunListStatus::kOk, {}},
      {"runs shorter than the extent", {0x11, 0x02, 0x05, 0x00}, 10, RunListStatus::kOk, {{5, 2, 0, 1}}},
      {"run past the extent", {0x11, 0x40, 0x01, 0x11, 0x01, 0x01, 0x00}, 0x40, RunListStatus::kPastExtent, {}},
      {"missing terminator", {0x11, 0x04, 0x20}, 4, RunListStatus::kNoTerminator, {}},
      {"run cut inside its fields", {0x31, 0x40, 0x00}, 0x40, RunListStatus::kNoTerminator, {}},
      {"no bytes at all", {}, 0, RunListStatus::kNoTerminator, {}},
      {"running LCN below zero", {0x11, 0x01, 0x05, 0x11, 0x01, 0xF0, 0x00}, 2, RunListStatus::kNegativeLcn, {}},
      {"bad header keeps earlier runs", {0x11, 0x01, 0x05, 0x9F, 0x00}, 5, RunListStatus::kBadHeader, {{5, 1, 0, 0}}},
      {"negative length keeps earlier runs",
       {0x11, 0x01, 0x05, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00},
       5,
       RunListStatus::kBadLength,
       {{5, 1, 0, 0}}},
      {"zero-length run", {0x01, 0x00, 0x00}, 5, RunListStatus::kZeroLength, {}},
      {"run whose end passes 63 bits",
       {0x81, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       2,
       RunListStatus::kNegativeLcn,
       {}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    std::vector<tagDataRun_Entry> runs;
    const auto result = DecodeRunList(c.bytes.data(), c.bytes.size(), c.extentClusters, &runs);
    EXPECT_EQ(result.status, c.status);
    // A size mismatch ends the whole test here, before the loop below indexes runs that are not
    // there.
    ASSERT_EQ(runs.size(), c.runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].lcn, c.runs[i].lcn) << i;
      EXPECT_EQ(runs[i].clusters, c.runs[i].clusters) << i;
      EXPECT_EQ(runs[i].startVcn, c.runs[i].startVcn) << i;
      EXPECT_EQ(runs[i].lastVcn, c.runs[i].lastVcn) << i;
    }
  }
}

// Header 0x9F asks for a 15-byte length field, over the 8-byte limit. With no earlier runs, the
// result still counts as Parsed() but holds no runs.
TEST(NtfsDataRun, BadHeaderReportsTheByte) {
  const uint8_t bytes[] = {0x9F, 0x00};
  std::vector<tagDataRun_Entry> runs;
  const auto result = DecodeRunList(bytes, sizeof(bytes), 10, &runs);
  EXPECT_EQ(result.status, RunListStatus::kBadHeader);
  EXPECT_EQ(result.header, 0x9F);
  EXPECT_TRUE(result.Parsed());
  EXPECT_TRUE(runs.empty());
}

}  // namespace
