/*
 * Maps a write on a disk to the clusters of a monitored volume and sets their bits. ZqMarkWrite
 * gets a byte range already clipped to one extent. For volumes that are neither striped nor RAID-5
 * it shifts the range from disk bytes to volume bytes and marks the covered clusters. For striped
 * and RAID-5 volumes it walks the range one stripe unit at a time, maps each piece's first and
 * last byte through ZqStripedCluster or ZqRaid5Cluster, and marks the clusters between them. Both
 * mappers share the geometry check and UnitCluster's conversion of a unit and its in-unit offset
 * to a cluster.
 */
#include "volume_slot.h"

#include <algorithm>

#include "ldm_parser.h"
#include "overflow.h"

namespace {

// Sets bits first..last (inclusive) word by word.
void MarkBits(uint64_t* words, uint64_t first, uint64_t last) {
  // headMask keeps the bits from first upward and tailMask those up to last: first 3 and last 70
  // set bits 3..63 of word 0 and bits 0..6 of word 1.
  uint64_t w = first / 64;
  const uint64_t lastWord = last / 64;
  const uint64_t headMask = ~0ull << (first % 64);
  const uint64_t tailMask = ~0ull >> (63 - last % 64);
  // When both ends fall in one word, only the overlap of the two masks is set.
  if (w == lastWord) {
    words[w] |= headMask & tailMask;
    return;
  }
  words[w++] |= headMask;
  for (; w < lastWord; ++w) words[w] = ~0ull;
  words[lastWord] |= tailMask;
}

// Column must name an extent, and stripe and cluster sizes must be nonzero because both are
// divisors in the mappers.
bool StripeGeometry(const ZqVolumeSlot& slot, uint32_t column) {
  return column < static_cast<uint32_t>(slot.extentCount) && slot.stripeSize > 0 && slot.clusterSize > 0;
}

// ((unit * S) + a mod S) / C for the volume's stripe unit `unit`; -1 when the
// byte position does not fit 63 bits.
int64_t UnitCluster(const ZqVolumeSlot& slot, uint64_t unit, uint64_t a) {
  uint64_t byte = 0;
  if (MulOverflows(unit, slot.stripeSize, &byte) || AddOverflows(byte, a % slot.stripeSize, &byte))
    return -1;
  const uint64_t cluster = byte / slot.clusterSize;
  return cluster > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(cluster);
}

}  // namespace

int64_t ZqStripedCluster(const ZqVolumeSlot& slot, uint32_t column, uint64_t x) {
  // A byte before the column's disk begin is refused because a would wrap.
  if (!StripeGeometry(slot, column) || x < slot.extents[column].diskBegin) return -1;
  const uint64_t d = static_cast<uint64_t>(slot.extentCount);
  const uint64_t a = x - slot.extents[column].diskBegin;
  const uint64_t row = a / slot.stripeSize;
  uint64_t unit = 0;
  if (MulOverflows(row, d, &unit) || AddOverflows(unit, column, &unit)) return -1;
  return UnitCluster(slot, unit, a);
}

int64_t ZqRaid5Cluster(const ZqVolumeSlot& slot, uint32_t column, uint64_t x) {
  if (!StripeGeometry(slot, column) || slot.extentCount < 2 || x < slot.extents[column].diskBegin) return -1;
  const uint64_t d = static_cast<uint64_t>(slot.extentCount);
  const uint64_t a = x - slot.extents[column].diskBegin;
  const uint64_t row = a / slot.stripeSize;
  // Parity rotates down from the last column: with d 3, rows 0, 1 and 2 keep parity on columns 2,
  // 1 and 0, then the cycle repeats.
  const uint64_t parity = d - 1 - (row % d);
  if (column == parity) return -2;
  // The data index rotates with the row: d 3, row 1 gives column 2 index 0 and column 0 index 1.
  const uint64_t k = (column + row % d) % d;
  uint64_t unit = 0;
  // Each row holds d - 1 data units, so the volume unit is row * (d - 1) + k.
  if (MulOverflows(row, d - 1, &unit) || AddOverflows(unit, k, &unit)) return -1;
  return UnitCluster(slot, unit, a);
}

bool ZqMarkWrite(ZqVolumeSlot& slot, const ZqExtent& extent, uint32_t column, uint64_t first, uint64_t last) {
  const int64_t clusters = slot.clusterCount;
  auto mark = [&](int64_t a, int64_t b) {
    if (a < 0 || b < a || a >= clusters) return;
    if (b >= clusters) b = clusters - 1;
    MarkBits(slot.bitmaps[slot.currentBitmap], static_cast<uint64_t>(a), static_cast<uint64_t>(b));
  };
  if (slot.volumeType != kLdmVolumeStriped && slot.volumeType != kLdmVolumeRaid5) {
    // Disk offset minus the extent's disk begin plus its volume begin is the volume byte, then
    // divided by the cluster size.
    mark(static_cast<int64_t>((extent.volBegin + first - extent.diskBegin) / slot.clusterSize),
         static_cast<int64_t>((extent.volBegin + last - extent.diskBegin) / slot.clusterSize));
    return true;
  }
  const uint64_t unit = slot.stripeSize;
  if (unit == 0) return false;
  auto map = slot.volumeType == kLdmVolumeStriped ? ZqStripedCluster : ZqRaid5Cluster;
  // Each step moves to the next stripe unit; the last one ends at `last`.
  for (uint64_t x = first; x <= last;) {
    uint64_t unitEnd = 0;
    // unitEnd is the last byte of the stripe unit holding x, counted from the extent's disk begin:
    // stripe 65536 and x 100 bytes past the begin give 65535 past it; overflow clamps to the top.
    if (AddOverflows(x, unit - (x - extent.diskBegin) % unit - 1, &unitEnd)) unitEnd = UINT64_MAX;
    const uint64_t end = std::min(last, unitEnd);
    const int64_t a = map(slot, column, x);
    // Both ends lie in the same unit, so the clusters between a and b are contiguous in the
    // volume.
    const int64_t b = map(slot, column, end);
    // -1 fails the whole write; -2 (parity) skips this unit and the walk goes on.
    if (a == -1 || b == -1) return false;
    if (a >= 0 && b >= 0) mark(a, b);
    if (end == last) break;
    x = end + 1;
  }
  return true;
}

