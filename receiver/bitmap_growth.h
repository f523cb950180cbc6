// Growth of a copied NTFS volume's allocation bitmap ($Bitmap, record 6) to
// a larger target partition: the $DATA sizes and last VCN are raised, one
// run is added for the extra bitmap clusters, the bits of the new clusters
// are cleared, the bits past the volume's end up to the bitmap's last 8-byte
// group are set, and the clusters holding the added part are marked used.
//
// Everything is checked before anything is written (the record's layout, the
// room for the new run, free clusters for it); then the changed bitmap
// clusters are written, and record 6 last, so a failure never leaves a
// half-grown volume. The bitmap is worked on in byte and word ranges, one
// cluster at a time, and only clusters that change are written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class CNTFSVolume;

namespace bitmap_growth {

// Bytes up to the highest non-zero byte of value, at least 1.
uint32_t GetRunFieldByteCount(uint64_t value);
// Bytes that hold value as a two's-complement little-endian field.
uint32_t SignedFieldByteCount(int64_t value);
// One mapping pair: header, length field, offset field (no terminator).
std::vector<uint8_t> EncodeRun(uint64_t clusters, int64_t lcnOffset);

// Sets (or clears) bits [first, first + count) of `bytes`.
void SetBitRange(uint8_t* bytes, uint64_t first, uint64_t count, bool value);

// Reads bitmap cluster `vcn` into a buffer of one cluster; false on failure.
using BitmapReader = std::function<bool(uint64_t vcn, uint8_t* cluster)>;

// Where the new bitmap run of `need` clusters goes: past the source volume's
// end when the target has the room; else the first `need` clear bits of the
// copied bitmap behind its last run (which ends at `lastEnd`), then from
// cluster 0 up to the last run's start `lastLcn`. Never on used clusters and
// never past the copy's end. None when no such run exists or a read fails.
std::optional<uint64_t> PlaceNewRun(const BitmapReader& read, uint32_t clusterSize, uint64_t srcClusters,
                                    uint64_t dstClusters, uint64_t need, uint64_t lastLcn, uint64_t lastEnd);

enum class Outcome {
  kUnchanged,  // the target has no more clusters than the copy: nothing written
  kGrown,      // the bitmap was grown
  kRefused,    // a check failed: nothing written
  kFailed,     // a write failed part-way
};

// Grows the bitmap of `volume` (its boot sector read through the disk with
// ReadBpbData(true) and its $Bitmap record with GetBitmapFileRecord()) to
// `dstTotalSectors` sectors. The caller has checked dstTotalSectors against
// the partition.
Outcome GrowBitmap(CNTFSVolume* volume, uint64_t dstTotalSectors);

}  // namespace bitmap_growth
