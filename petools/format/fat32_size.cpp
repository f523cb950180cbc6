#include "fat32_size.h"

#include <algorithm>

namespace format {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kReservedSectors = 32;
constexpr uint64_t kFatCount = 2;
constexpr uint64_t kFatEntryBytes = 4;
constexpr uint64_t kFirstDataCluster = 2;

struct ClusterStep {
  uint64_t upToBytes;  // volumes up to this size take...
  uint32_t clusterBytes;
};
constexpr ClusterStep kDefaultClusters[] = {
    {64 * kMiB, 512}, {128 * kMiB, 1024}, {256 * kMiB, 2048}, {8 * kGiB, 4096}, {16 * kGiB, 8192}, {32 * kGiB, 16384},
};
constexpr uint32_t kLargestDefaultCluster = 32768;

}  // namespace

uint32_t DefaultFat32ClusterBytes(uint64_t volumeBytes, uint32_t sectorBytes) {
  uint32_t cluster = kLargestDefaultCluster;
  for (const auto& step : kDefaultClusters) {
    if (volumeBytes <= step.upToBytes) {
      cluster = step.clusterBytes;
      break;
    }
  }
  return std::max(cluster, sectorBytes);
}

bool Fat32HasEnoughClusters(uint64_t volumeBytes, uint32_t sectorBytes, uint32_t clusterBytes) {
  if (sectorBytes == 0 || clusterBytes < sectorBytes || clusterBytes % sectorBytes != 0) return false;
  const uint64_t sectors = volumeBytes / sectorBytes;
  const uint64_t perCluster = clusterBytes / sectorBytes;
  // Each FAT covers at most every cluster of the volume; the data area may
  // be moved up to one cluster for alignment.
  const uint64_t fatSectors = ((sectors / perCluster + kFirstDataCluster) * kFatEntryBytes + sectorBytes - 1) / sectorBytes;
  const uint64_t overhead = kReservedSectors + kFatCount * fatSectors + (perCluster - 1);
  if (sectors <= overhead) return false;
  return (sectors - overhead) / perCluster >= kFat32MinClusters;
}

}  // namespace format
