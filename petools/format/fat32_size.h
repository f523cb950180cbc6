// FAT32's size rules as the format stand-in applies them before it writes
// anything: the cluster size it picks when none is asked for, and whether a
// volume holds enough clusters (readers take a FAT with fewer than 65,525
// clusters for FAT16, so such a volume is refused).
#pragma once

#include <cstdint>

namespace format {

constexpr uint64_t kFat32MinClusters = 65525;

// The cluster size format picks for a FAT32 volume of `volumeBytes` (512
// bytes up to 64 MiB, doubling at 128 MiB and 256 MiB, 4 KiB up to 8 GiB,
// then doubling at 16 GiB and 32 GiB), never below the sector size.
uint32_t DefaultFat32ClusterBytes(uint64_t volumeBytes, uint32_t sectorBytes);

// True when a FAT32 file system with `clusterBytes` clusters on a volume of
// `volumeBytes` and `sectorBytes` sectors is sure to have at least
// kFat32MinClusters clusters after its reserved sectors, its two FATs and
// the alignment of its data area. False also for sizes that make no sense
// (cluster below the sector, sector 0).
bool Fat32HasEnoughClusters(uint64_t volumeBytes, uint32_t sectorBytes, uint32_t clusterBytes);

}  // namespace format
