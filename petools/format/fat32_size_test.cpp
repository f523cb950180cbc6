/*
 * Checks DefaultFat32ClusterBytes and Fat32HasEnoughClusters together: each case gives the
 * expected default cluster and whether that default yields enough clusters; the last three calls
 * cover a cluster too large for the volume, a cluster below the sector size, and a zero sector
 * size.
 */
#include "fat32_size.h"

#include <gtest/gtest.h>

namespace format {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

TEST(Fat32Size, DefaultClusterAndTheSmallestVolumes) {
  struct Case {
    uint64_t volume;
    uint32_t sector;
    uint32_t cluster;  // the default
    bool enough;       // at that default
  } cases[] = {
      {20 * kMiB, 512, 512, false},   {32 * kMiB, 512, 512, false}, {33 * kMiB, 512, 512, true},
      {80 * kMiB, 512, 1024, true},   {200 * kMiB, 512, 2048, true}, {2 * kGiB, 512, 4096, true},
      {40 * kMiB, 4096, 4096, false}, {300 * kMiB, 4096, 4096, true}, {64 * kGiB, 512, 32768, true},
  };
  // 32 MiB at 512 bytes is 65536 sectors minus 1058 overhead, 64478 clusters, too few; 33 MiB
  // gives 67584 minus 1090, 66494, enough.
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultFat32ClusterBytes(c.volume, c.sector), c.cluster) << c.volume;
    EXPECT_EQ(Fat32HasEnoughClusters(c.volume, c.sector, c.cluster), c.enough) << c.volume;
  }
  // 80 MiB with 4 KiB clusters leaves about 20,000 clusters, far below 65,525.
  EXPECT_FALSE(Fat32HasEnoughClusters(80 * kMiB, 512, 4096));
  EXPECT_FALSE(Fat32HasEnoughClusters(80 * kMiB, 4096, 512));
  EXPECT_FALSE(Fat32HasEnoughClusters(80 * kMiB, 0, 512));
}

}  // namespace
}  // namespace format
