// The allocation bitmap ($Bitmap, record 6) of a copied NTFS volume brought
// to its target partition: the $DATA sizes and last VCN cover the target's
// clusters, one run is added for the extra bitmap clusters, the clusters the
// copy gained are free, the bits past the last cluster to the end of its
// 8-byte group are set, and the bitmap's own clusters are marked used.
//
// The work is derived from what is on the target now (boot sector, record 6,
// the bitmap's runs and bits), never from an earlier run's memory, so a
// restore can run again at any time: after a later pass sent source
// clusters again (a bitmap cluster, the MFT cluster holding record 6, the
// boot sector) or after a restore that stopped part-way, it completes the
// copy; with nothing to do it writes nothing. The copy's own cluster count
// comes from the boot sector while it is the source's, else from $BadClus,
// whose $Bad stream spans the copied volume (it is not grown). Nothing but
// the receiver writes the copy between passes: the clusters the copy gained
// hold nothing but the bitmap's own.
//
// Everything is checked before anything is written (record 6 parses whole;
// its runs lie inside the volume; the copied bitmap marks the boot sector,
// the MFT's first records and its own clusters). The writes are ordered:
// the bitmap's clusters, a flush, record 6 in $MFT and in $MFTMirr (when the
// mirror holds record 6), a flush; the caller then writes the boot sector,
// which commits the new size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class CNTFSVolume;
class ReconfigWriter;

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
  kUnchanged,  // nothing needed writing
  kWritten,    // the bitmap or record 6 was written
  kRefused,    // a check failed: nothing written
  kFailed,     // a write or flush failed part-way
};

// Brings the bitmap of `volume` (its boot sector read through the disk with
// ReadBpbData(true) and its $Bitmap record with GetBitmapFileRecord()) to
// `dstTotalSectors` sectors, writing through `writer`. The caller has
// checked dstTotalSectors against the partition and the boot sector.
Outcome ReconfigureBitmap(CNTFSVolume* volume, uint64_t dstTotalSectors, ReconfigWriter& writer);

}  // namespace bitmap_growth
