// ZqVolumeSlot: one monitored volume of the write monitor: where its
// extents lie on the disks, its layout (basic, or the dynamic type with its
// stripe), and its change bitmaps; and the mapping of a write on a disk to
// the volume's clusters. Plain data: the monitor owns the slots and guards
// them with its gate's lock.
#pragma once

#include <cstdint>

#include "protocol.h"

struct ZqExtent {
  uint32_t diskNumber = 0;
  uint64_t volBegin = 0;   // bytes within the volume, ends inclusive
  uint64_t volEnd = 0;
  uint64_t diskBegin = 0;  // bytes on the disk, ends inclusive
  uint64_t diskEnd = 0;
};

constexpr int kZqMaxVolumes = 26;
constexpr int kZqMaxExtents = 100;
constexpr int kZqVolNameLength = 261;

struct ZqVolumeSlot {
  wchar_t volName[kZqVolNameLength];
  VolumeLetter letter;
  int32_t extentCount;
  uint32_t volumeType;  // 1 basic, else the dynamic type (2..6)
  uint64_t stripeSize;  // bytes
  ZqExtent extents[kZqMaxExtents];
  int64_t clusterCount;
  uint64_t bitmapSize;  // bytes per bitmap
  uint32_t clusterSize;
  int32_t currentBitmap;
  uint64_t* bitmaps[3];  // 0 and 1 record in turn, 2 accumulates; 64-bit words
};

constexpr uint32_t kZqVolumeBasic = 1;

// Mapping of a disk byte x on extent `column` of a striped or RAID-5 slot to
// a volume cluster by its byte position in the volume: with d columns,
// stripe S, cluster C and a = x - the column's disk begin, row = a / S and
// cluster = ((row * d + column) * S + a mod S) / C (RAID-5: row * (d - 1)
// plus the data index). -1 when it cannot be mapped (no such column, stripe
// 0, a RAID-5 of fewer than two columns, a position beyond 63 bits), -2 for
// a RAID-5 parity unit.
int64_t ZqStripedCluster(const ZqVolumeSlot& slot, uint32_t column, uint64_t x);
int64_t ZqRaid5Cluster(const ZqVolumeSlot& slot, uint32_t column, uint64_t x);

// Marks the clusters of [first, last] (disk bytes, already clipped to the
// extent `column` of the slot) in the slot's current bitmap; the caller
// holds the lock that guards the slot. Striped and RAID-5 writes are walked
// stripe unit by stripe unit; parity units mark nothing. Clusters past the
// volume's end (an extent longer than the volume) are no data of it. False
// when part of the write maps to no cluster.
bool ZqMarkWrite(ZqVolumeSlot& slot, const ZqExtent& extent, uint32_t column, uint64_t first, uint64_t last);
