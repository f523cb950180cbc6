/*
 * Grows a copied NTFS volume's $Bitmap so that it covers a larger target volume. ReconfigureBitmap
 * checks record 6 and the copied bitmap. When the target needs more bitmap clusters, it appends
 * one data run, placed past the copy's end or found free by PlaceNewRun and FindFreeRun, and
 * encoded by EncodeRun. It then rewrites, through the ReconfigWriter, each bitmap cluster whose
 * bits change and flushes, and only then writes record 6 and its $MFTMirr copy. BitmapClusters
 * maps bitmap VCNs to disk sectors; every refusal comes before the first write.
 */
#include "bitmap_growth.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "bitmap_record.h"
#include "log_writer.h"
#include "ntfs_bytes.h"
#include "ntfs_layout.h"
#include "ntfs_data_run.h"
#include "ntfs_file_record.h"
#include "ntfs_volume.h"
#include "reconfig_writer.h"

namespace bitmap_growth {
namespace {

using ntfs::CheckedAdd;
using ntfs::CheckedMul;
using ntfs::InBounds;
using ntfs::Le16;
using ntfs::Le32;
using ntfs::Le64;
using ull = unsigned long long;

namespace attr = ntfs::attr;
namespace rec = ntfs::record;

// Rounds up to a whole multiple of unit: RoundUp(10000, 4096) is 12288. unit must not be zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }


// Finds and reads clusters of the bitmap through the volume's disk, inside
// the partition (writes go through the ReconfigWriter).
class BitmapClusters {
 public:
  BitmapClusters(CNTFSVolume* volume, std::vector<Extent> runs) : volume_(volume), runs_(std::move(runs)) {}

  // Place divides the cluster size by the sector size. A missing disk, a zero sector size, or a
  // cluster that is not whole sectors is therefore refused here. For example, 4096-byte clusters
  // on 512-byte sectors give 8 sectors per cluster.
  bool Ready() const {
    const uint32_t sector = volume_->pHardDisk ? volume_->pHardDisk->GetSectorSize() : 0;
    return sector != 0 && volume_->GetClusterSize() % sector == 0;
  }
  uint32_t ClusterSize() const { return volume_->GetClusterSize(); }

  bool Read(uint64_t vcn, uint8_t* buffer) {
    uint64_t sector = 0;
    uint32_t count = 0;
    return Place(vcn, &sector, &count) && volume_->ReadDisk(sector, count, buffer);
  }
  // The disk sectors of bitmap cluster `vcn` inside the partition.
  bool Place(uint64_t vcn, uint64_t* sector, uint32_t* count) const {
    // Finds the run holding vcn and scales its LCN to sectors. A run at VCN 0, LCN 100, 4 clusters
    // long, asked for VCN 2 with 8 sectors per cluster, gives sector 102 * 8 = 816. A VCN that
    // lies in no run, or a product that overflows, gives false.
    for (const Extent& run : runs_) {
      if (vcn < run.vcn || vcn - run.vcn >= run.clusters) continue;
      const uint32_t sectorSize = volume_->pHardDisk->GetSectorSize();
      *count = ClusterSize() / sectorSize;
      return CheckedMul(run.lcn + (vcn - run.vcn), *count, sector);
    }
    LOG_ERROR(">>Read DataRun error :BitmapBytes=%llu", (ull)vcn);
    return false;
  }

 private:
  CNTFSVolume* volume_;
  std::vector<Extent> runs_;
};


// The first run of `need` clear bits in [from, limit) of the bitmap, read one
// cluster at a time and tested a word at a time where it can.
std::optional<uint64_t> FindFreeRun(const BitmapReader& read, uint32_t clusterSize, uint64_t from, uint64_t limit,
                                    uint64_t need) {
  // Set bits mark used clusters. loaded holds the VCN now in the buffer (UINT64_MAX for none), so
  // each bitmap cluster is read once while the scan stays in it. A failed read returns nullopt, as
  // does a range with no run of need clear bits. Example, need 3 with first byte 0x04: bits 0 and
  // 1 are clear, bit 2 resets the run, bits 3 to 5 complete it, and 3 is returned.
  const uint64_t bitsPerCluster = static_cast<uint64_t>(clusterSize) * 8;
  std::vector<uint8_t> cluster(clusterSize);
  uint64_t loaded = UINT64_MAX;
  uint64_t runStart = from;
  uint64_t runLength = 0;
  for (uint64_t bit = from; bit < limit;) {
    const uint64_t vcn = bit / bitsPerCluster;
    if (vcn != loaded) {
      if (!read(vcn, cluster.data())) {
        LOG_ERROR(">>Read $Bitmap error!");
        return std::nullopt;
      }
      loaded = vcn;
    }
    const uint64_t inCluster = bit % bitsPerCluster;
    // On a 64-bit boundary with at least 64 bits left before limit, an all-zero word extends the
    // run by 64 and an all-ones word ends it. A mixed word falls through to the bit test below. A
    // run may pass need in the middle of a zero word and still returns its start.
    if (inCluster % 64 == 0 && limit - bit >= 64) {
      const uint64_t word = Le64(cluster.data() + inCluster / 8);
      if (word == 0) {
        if (runLength == 0) runStart = bit;
        runLength += 64;
        bit += 64;
        if (runLength >= need) return runStart;
        continue;
      }
      if (word == UINT64_MAX) {
        runLength = 0;
        bit += 64;
        continue;
      }
    }
    if (cluster[inCluster / 8] & (1u << (inCluster % 8))) {
      runLength = 0;
    } else {
      if (runLength == 0) runStart = bit;
      if (++runLength >= need) return runStart;
    }
    ++bit;
  }
  return std::nullopt;
}

}  // namespace

// Tries three places in order. First, the clusters right after the source's end, when they fit
// before dstClusters. Next, the space between the end of the bitmap's last run and the source's
// end. Last, cluster 0 up to the lower of the last run's LCN and the source's end.
// ReconfigureBitmap passes the source's size as both srcClusters and dstClusters, so there the
// first test fails for any need above zero and a search always runs.
std::optional<uint64_t> PlaceNewRun(const BitmapReader& read, uint32_t clusterSize, uint64_t srcClusters,
                                    uint64_t dstClusters, uint64_t need, uint64_t lastLcn, uint64_t lastEnd) {
  if (srcClusters + need <= dstClusters) return srcClusters;
  if (lastEnd < srcClusters) {
    if (auto lcn = FindFreeRun(read, clusterSize, lastEnd, srcClusters, need)) return lcn;
  }
  return FindFreeRun(read, clusterSize, 0, std::min(lastLcn, srcClusters), need);
}

// The fewest bytes, 1 to 8, that hold value unsigned: 0 and 0xFF need 1, and 0x1234 needs 2.
uint32_t GetRunFieldByteCount(uint64_t value) {
  uint32_t bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  return bytes;
}

// The fewest bytes that hold value as two's complement: 127 and -128 need 1, and 200 and -129 need
// 2.
uint32_t SignedFieldByteCount(int64_t value) {
  for (uint32_t bytes = 1; bytes < 8; ++bytes) {
    const int64_t low = -(int64_t{1} << (8 * bytes - 1));
    const int64_t high = (int64_t{1} << (8 * bytes - 1)) - 1;
    if (value >= low && value <= high) return bytes;
  }
  return 8;
}

// Encodes one mapping pair. A header byte holds the length field's byte count in its low nibble
// and the offset field's in its high nibble; both fields follow, little-endian. Example: 0x80
// clusters at offset -16 give lengthBytes 2 (the top bit of 0x80 is set) and offsetBytes 1, so the
// bytes are 0x12 0x80 0x00 0xF0.
std::vector<uint8_t> EncodeRun(uint64_t clusters, int64_t lcnOffset) {
  // The length field is signed too: a top bit set needs one more byte.
  uint32_t lengthBytes = GetRunFieldByteCount(clusters);
  if (lengthBytes < 8 && (clusters >> (8 * lengthBytes - 1)) & 1) ++lengthBytes;
  const uint32_t offsetBytes = SignedFieldByteCount(lcnOffset);
  std::vector<uint8_t> run;
  run.push_back(static_cast<uint8_t>(lengthBytes | (offsetBytes << 4)));
  for (uint32_t i = 0; i < lengthBytes; ++i) run.push_back(static_cast<uint8_t>(clusters >> (8 * i)));
  const uint64_t offset = static_cast<uint64_t>(lcnOffset);
  for (uint32_t i = 0; i < offsetBytes; ++i) run.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  return run;
}

// Bits count from the low bit of each byte. A partial first byte goes bit by bit, whole bytes go
// by memset, and the rest go bit by bit. For first 5 and count 12: bits 5 to 7 singly, byte 1
// whole, then bit 16. A count of zero changes nothing.
void SetBitRange(uint8_t* bytes, uint64_t first, uint64_t count, bool value) {
  uint64_t bit = first;
  const uint64_t end = first + count;
  auto setOne = [&](uint64_t b) {
    const uint8_t mask = static_cast<uint8_t>(1u << (b % 8));
    bytes[b / 8] = value ? (bytes[b / 8] | mask) : (bytes[b / 8] & ~mask);
  };
  while (bit < end && bit % 8 != 0) setOne(bit++);
  const uint64_t wholeBytes = (end - bit) / 8;
  if (wholeBytes > 0) {
    std::memset(bytes + bit / 8, value ? 0xFF : 0x00, wholeBytes);
    bit += wholeBytes * 8;
  }
  while (bit < end) setOne(bit++);
}

namespace {

// The bits of one bitmap cluster (VCN `vcn`) as the target needs them: the
// clusters the copy gained [src, dst) free, those past the last cluster to
// the end of its 8-byte group [dst, groupEnd) used, the bitmap's own
// clusters used. Bits below src are the copy's and stay.
void ApplyTargetBits(uint8_t* cluster, uint64_t vcn, uint64_t clusterSize, uint64_t src, uint64_t dst,
                     uint64_t groupEnd, const std::vector<Extent>& runs) {
  // base is the first bitmap bit this cluster holds: with 4096-byte clusters, VCN 1 holds bits
  // 32768 to 65535. Each range is clipped to the cluster before it is applied. The bitmap's own
  // runs go last, so a run placed inside the gained clusters stays marked used.
  const uint64_t base = vcn * clusterSize * 8;
  const uint64_t limit = base + clusterSize * 8;
  auto apply = [&](uint64_t first, uint64_t last, bool value) {
    first = std::max(first, base);
    last = std::min(last, limit);
    if (first < last) SetBitRange(cluster, first - base, last - first, value);
  };
  apply(src, dst, false);
  apply(dst, groupEnd, true);
  for (const Extent& run : runs) apply(run.lcn, run.lcn + run.clusters, true);
}

// True when bit `k` is set, read through the bitmap's current runs; false
// also when it cannot be read.
class BitReader {
 public:
  BitReader(BitmapClusters& clusters, uint64_t clusterSize) : clusters_(clusters), buffer_(clusterSize) {}
  // Keeps one cluster loaded. A failed read sets *ok to false and answers false, and *ok is never
  // set back to true, so the caller checks it once after all queries.
  bool Set(uint64_t k, bool* ok) {
    const uint64_t vcn = k / (buffer_.size() * 8);
    if (vcn != loaded_) {
      if (!clusters_.Read(vcn, buffer_.data())) {
        *ok = false;
        return false;
      }
      loaded_ = vcn;
    }
    const uint64_t bit = k % (buffer_.size() * 8);
    return (buffer_[bit / 8] >> (bit % 8)) & 1;
  }

 private:
  BitmapClusters& clusters_;
  std::vector<uint8_t> buffer_;
  uint64_t loaded_ = UINT64_MAX;
};

}  // namespace

// Returns kRefused when a check fails before the writing stage. Returns kFailed when a read,
// place, write or flush fails in that stage. Returns kWritten when a bitmap cluster or either copy
// of record 6 was written, and kUnchanged otherwise.
Outcome ReconfigureBitmap(CNTFSVolume* volume, uint64_t dstTotalSectors, ReconfigWriter& writer) {
  CFileRecord* record = volume->GetBitmapRecord();
  const uint32_t recordSize = volume->GetFileRecordSize();
  const uint64_t clusterSize = volume->GetClusterSize();
  const uint8_t sectorsPerCluster = volume->GetSectorsPerCluster();
  if (record == nullptr || record->GetBuffer() == nullptr || record->GetRecordSize() != recordSize ||
      clusterSize == 0 || sectorsPerCluster == 0) {
    LOG_ERROR("m_dstVol or FileRecord is null");
    return Outcome::kRefused;
  }
  // The bitmap's $DATA must be one extent, in record 6 itself.
  auto& extents = volume->GetBitmapExtents();
  if (extents.GetCount() != 1 || extents.GetHead()->entry->GetOwner() != record) {
    LOG_ERROR("The $Bitmap's $DATA is not one extent in record 6: refused");
    return Outcome::kRefused;
  }
  // The shift needs sectors per cluster to be a power of two: 8 gives 3, so a sector count shifted
  // right by 3 is a cluster count.
  const int shift = std::countr_zero(static_cast<unsigned>(sectorsPerCluster));
  LOG_INFO("SectorsPerCluster=%d,FindFirstBit=%d", sectorsPerCluster, shift + 1);
  const uint64_t bootSectors = volume->GetTotalSectors();
  const uint64_t bootClusters = bootSectors >> shift;
  const uint64_t dstClusters = dstTotalSectors >> shift;
  // The target must stay within the volume's cluster limit and must not be smaller than the copy.
  if (dstClusters > CNTFSVolume::kMaxClusters || bootClusters > dstClusters) {
    LOG_ERROR("A target of %llu clusters is refused for a copy of %llu", (ull)dstClusters, (ull)bootClusters);
    return Outcome::kRefused;
  }

  // Record 6 as it is now, parsed whole.
  std::vector<uint8_t> r(record->GetBuffer(), record->GetBuffer() + recordSize);
  const uint32_t bytesInUse = Le32(r.data() + rec::kBytesInUse);
  const uint32_t bytesAllocated = Le32(r.data() + rec::kBytesAllocated);
  DataAttr data;
  // FindDataAttr gives the attribute's place, length, run-list terminator, runs and sizes. A
  // record it cannot parse is refused.
  if (!FindDataAttr(r.data(), recordSize, clusterSize, &data)) return Outcome::kRefused;

  // The target's sizes: T bytes of bitmap in whole clusters.
  const uint64_t bitmapBytes = CNTFSVolume::BitmapBytesFor(dstClusters);
  // Example: if bitmapBytes were 10000 with 4096-byte clusters, dstAlloc is 12288, dstLastVcn is 2
  // and groupEnd is 80000 bits.
  const uint64_t dstAlloc = RoundUp(bitmapBytes, clusterSize);
  const uint64_t dstLastVcn = dstAlloc / clusterSize - 1;
  const uint64_t groupEnd = bitmapBytes * 8;

  // The copied volume's clusters: the boot sector's while it is still the
  // source's; once the target size was committed, $BadClus's (checked
  // against a record 6 that a later pass sent again); failing both, no more
  // than the copied bitmap covers.
  const bool recordCovers = data.dataSize >= bitmapBytes && data.lastVcn >= dstLastVcn;
  uint64_t src = bootClusters;
  // Only a boot sector that already names the target's size stops telling the copy's size. For a
  // smaller copy, src stays bootClusters.
  if (bootClusters == dstClusters) {
    const auto bad = BadClusClusters(volume);
    const uint64_t covered = std::min(dstClusters, data.dataSize * 8);
    if (bad && *bad <= dstClusters && (recordCovers || *bad <= covered)) {
      src = *bad;
    } else if (!recordCovers) {
      src = covered;
    }
  }
  LOG_INFO("ullSrcTotalSectors=%llu, ullDstTotalSectors=%llu", (ull)(src << shift), (ull)dstTotalSectors);
  LOG_INFO("ullSrcTotalClusters=%llu, ullDstTotalClusters=%llu", (ull)src, (ull)dstClusters);
  // The copied bitmap needs one bit per copied cluster: 4000 bytes cover 32000 clusters, so a src
  // of 33000 is refused.
  if (data.dataSize * 8 < src) {
    LOG_ERROR("The copied bitmap of %#llx bytes does not cover %llu clusters", (ull)data.dataSize, (ull)src);
    return Outcome::kRefused;
  }

  // Every run inside the volume; those that hold the copy's bits inside the
  // copy's clusters.
  const uint64_t bitsPerCluster = clusterSize * 8;
  // copyVcns counts the bitmap clusters that hold the copy's bits. With 4096-byte clusters (32768
  // bits each), a src of 100000 gives 4. Runs among those must lie inside the copy; later runs
  // need only lie inside the target. lcn is tested first so that the subtraction cannot wrap.
  const uint64_t copyVcns = (src + bitsPerCluster - 1) / bitsPerCluster;
  for (const Extent& run : data.runs) {
    const bool copyPart = run.vcn < copyVcns;
    if (run.lcn > (copyPart ? src : dstClusters) || run.clusters > (copyPart ? src : dstClusters) - run.lcn) {
      LOG_ERROR("The $Bitmap run of %llu clusters at LCN %llu lies outside the %s", (ull)run.clusters, (ull)run.lcn,
                copyPart ? "copied volume" : "volume");
      return Outcome::kRefused;
    }
  }
  BitmapClusters old(volume, data.runs);
  if (!old.Ready()) return Outcome::kRefused;
  // The copied bitmap marks the boot sector, the MFT's first records and its
  // own clusters.
  {
    // The reads stop at the first clear bit, and ok turns false on a failed read. mftEnd rounds
    // the byte end of records 0 through MFT_IDX_BITMAP up to whole clusters, and it must lie
    // inside the copy.
    BitReader bits(old, clusterSize);
    bool ok = true;
    const uint64_t mftLcn = volume->GetMftOffset() / clusterSize;
    const uint64_t mftEnd = (volume->GetMftOffset() + (MFT_IDX_BITMAP + 1) * uint64_t{recordSize} + clusterSize - 1) /
                            clusterSize;
    bool marked = bits.Set(0, &ok);
    for (uint64_t k = mftLcn; k < mftEnd && marked; ++k) marked = bits.Set(k, &ok);
    for (const Extent& run : data.runs)
      for (uint64_t k = run.lcn; k < run.lcn + run.clusters && marked && run.vcn < copyVcns; ++k)
        marked = bits.Set(k, &ok);
    if (!ok || !marked || mftEnd > src) {
      LOG_ERROR("The copied $Bitmap does not mark the boot sector, the MFT's first records and its own clusters as "
                "used: not this volume's bitmap");
      return Outcome::kRefused;
    }
  }

  // Record 6 as the target needs it.
  LOG_INFO(">>Src Realsize ullRealSize=%#llx", (ull)data.dataSize);
  LOG_INFO(">>Dst Realsize ullRealSize=%#llx", (ull)((dstClusters + 7) / 8));
  LOG_INFO(">>Dst Realsize ullRealSize=%#llx", (ull)bitmapBytes);
  std::vector<uint8_t> out = r;
  std::vector<Extent> runs = data.runs;
  uint64_t need = 0;
  // need is the number of bitmap clusters the record lacks: a last VCN of 1 against a target last
  // VCN of 3 needs 2, mapped at VCNs 2 and 3.
  if (data.lastVcn < dstLastVcn) {
    need = dstLastVcn - data.lastVcn;
    const Extent& last = data.runs.back();
    // Past the copy's end, behind any run already there.
    uint64_t from = src;
    for (const Extent& run : data.runs)
      if (run.lcn + run.clusters > from && run.lcn < dstClusters && run.vcn >= copyVcns) from = run.lcn + run.clusters;
    std::optional<uint64_t> placed;
    // The gained clusters are free in the target. The new run is added to runs below, so
    // ApplyTargetBits marks it used.
    if (from + need <= dstClusters) {
      placed = from;
    } else {
      // Otherwise free space is searched inside the copy, read through the old runs.
      placed = PlaceNewRun([&](uint64_t vcn, uint8_t* cluster) { return old.Read(vcn, cluster); },
                           static_cast<uint32_t>(clusterSize), src, src, need, last.lcn, last.lcn + last.clusters);
    }
    if (!placed) {
      LOG_ERROR(">>No propriate clusters save the extra $BITMAP file!");
      return Outcome::kRefused;
    }
    // A mapping pair stores its LCN as a signed offset from the previous run's LCN: placed at 900
    // behind a last LCN of 1000 gives -100.
    const int64_t offset = static_cast<int64_t>(*placed) - static_cast<int64_t>(last.lcn);
    const std::vector<uint8_t> runBytes = EncodeRun(need, offset);
    LOG_INFO(">>ullNeedMoreVCN=%#llx ullOriLastDatarunLCN=%#llx needLenbytes=%d lastBitmapLen=%#llx", (ull)need,
             (ull)last.lcn, runBytes[0] & 0x0F, (ull)last.clusters);
    LOG_INFO(">>datarunFlag=%#x", runBytes[0]);
    // Later Place calls and ApplyTargetBits see the bitmap through runs, so the new run must be in
    // it before any write.
    runs.push_back({data.lastVcn + 1, *placed, need});
    // The run and a terminating zero behind the old run list; the attribute
    // grows by whole 8-byte units when they do not fit its spare bytes, and
    // what follows it moves along.
    const uint64_t end = static_cast<uint64_t>(data.terminator) + runBytes.size() + 1;
    // Example with 8-byte units: terminator 0x46 and length 0x48 with a 4-byte run give end 0x4B.
    // The attribute then grows to 0x50 and grow is 8. An end of 0x48 or less needs no growth.
    const uint64_t newLength = end <= data.length ? data.length : RoundUp(end, attr::kAlign);
    const uint32_t grow = static_cast<uint32_t>(newLength - data.length);
    LOG_INFO(">>1.Ori RealSize=%#x", bytesInUse);
    // The record's allocated bytes must take the growth; otherwise nothing is moved.
    if (static_cast<uint64_t>(bytesInUse) + grow > bytesAllocated) {
      LOG_ERROR("FileRecord size is too large AllocSize=%#x!", bytesAllocated);
      return Outcome::kRefused;
    }
    uint8_t* a = out.data() + data.offset;
    // tail is what follows the attribute up to the bytes in use, and memmove copes with the
    // overlap. The memset clears the old terminator and the new space, so the byte after the
    // copied run becomes the new terminating zero.
    const uint32_t tail = bytesInUse - (data.offset + data.length);
    std::memmove(a + newLength, a + data.length, tail);
    std::memset(a + data.terminator, 0, newLength - data.terminator);
    std::memcpy(a + data.terminator, runBytes.data(), runBytes.size());
    byteorder::PutLe32(a + attr::kLength, static_cast<uint32_t>(newLength));
    byteorder::PutLe32(out.data() + rec::kBytesInUse, bytesInUse + grow);
    LOG_INFO(">>Ori DataAttr TotalSize=%#x", data.length);
    LOG_INFO(">>Dst DataAttr TotalSize=%#x", static_cast<uint32_t>(newLength));
    LOG_INFO(">>1.Dst RealSize=%#x", bytesInUse + grow);
  } else {
    LOG_INFO("NOT Insert datarun");
  }
  uint8_t* a = out.data() + data.offset;
  // The data size, the allocation and the last VCN only grow, never shrink, so a record that
  // already covers the target keeps its values.
  if (data.dataSize < bitmapBytes) {
    byteorder::PutLe64(a + attr::kDataSize, bitmapBytes);
    byteorder::PutLe64(a + attr::kInitializedSize, bitmapBytes);
    LOG_INFO(">>ullDstIniSize=%#llx", (ull)bitmapBytes);
  } else {
    LOG_INFO("NOT Reconfig RealSize and INISIZE");
  }
  LOG_INFO(">>ullDstAllocSize=%#llx", (ull)dstAlloc);
  if (data.allocated < dstAlloc) {
    byteorder::PutLe64(a + attr::kAllocatedSize, dstAlloc);
  } else {
    LOG_INFO("NOT reconfig allocsize");
  }
  LOG_INFO(">>ullSrcAttrLastVCN=%#llx", (ull)data.lastVcn);
  LOG_INFO(">>ullDstAttrLastVCN=%#llx", (ull)dstLastVcn);
  if (data.lastVcn < dstLastVcn) byteorder::PutLe64(a + attr::kLastVcn, dstLastVcn);
  const uint64_t newLastVcn = std::max(data.lastVcn, dstLastVcn);

  // Where record 6 and its mirror lie, on whole disk sectors.
  const uint32_t diskSector = volume->pHardDisk ? volume->pHardDisk->GetSectorSize() : 0;
  uint64_t recordOffset = 0;
  std::optional<uint64_t> mirrorOffset;
  if (diskSector == 0 || recordSize % diskSector != 0 ||
      !CheckedAdd(volume->GetMftOffset(), MFT_IDX_BITMAP * recordSize, &recordOffset) ||
      recordOffset % diskSector != 0 || !MirrorOfRecord6(volume, dstClusters, &mirrorOffset) ||
      (mirrorOffset && *mirrorOffset % diskSector != 0)) {
    LOG_ERROR("Record 6 or its mirror does not lie on whole disk sectors");
    return Outcome::kRefused;
  }
  // A changed record gets the next update sequence number, so that a torn
  // write of it shows.
  const bool recordChanged = out != r;
  std::vector<uint8_t> onDisk = out;
  if (recordChanged) {
    const uint32_t usa = Le16(onDisk.data() + rec::kUsaOffset);
    if (!InBounds(usa, 2, recordSize)) return Outcome::kRefused;
    // The sequence number skips 0 and 0xFFFF. 0xFFFE goes to 1, and so does 0xFFFF, which wraps to
    // 0.
    uint16_t usn = static_cast<uint16_t>(Le16(onDisk.data() + usa) + 1);
    if (usn == 0 || usn == 0xFFFF) usn = 1;
    ntfs::PutLe16(onDisk.data() + usa, usn);
  }
  // onDisk, once protected, is the image written to both places and the one the mirror is compared
  // with.
  if (!ntfs::ProtectUpdateSequence(onDisk.data(), recordSize)) return Outcome::kRefused;
  std::vector<uint8_t> mirror(recordSize);
  bool mirrorChanged = false;
  if (mirrorOffset) {
    // A mirror that differs is rewritten even when record 6 itself is unchanged.
    if (!volume->ReadVolumeBytes(*mirrorOffset, recordSize, mirror.data())) return Outcome::kRefused;
    mirrorChanged = mirror != onDisk;
  }

  // The bitmap's clusters that hold bits the target sets (from the copy's
  // end to the bitmap's end, and those of its own clusters). Every check is
  // done; from here on a failure is a failed write.
  BitmapClusters bitmap(volume, runs);
  struct Span {
    uint64_t first, last;  // VCNs
  };
  // Example: with 32768 bits per cluster and a src of 100000, the first span starts at VCN 3 and
  // runs to the new last VCN. Each run adds the clusters holding its own bits. After the spans are
  // sorted by first, next skips VCNs already done, so overlapping spans write a cluster only once.
  std::vector<Span> spans = {{std::min(src, groupEnd) / bitsPerCluster, newLastVcn}};
  for (const Extent& run : runs)
    spans.push_back({run.lcn / bitsPerCluster, (run.lcn + run.clusters - 1) / bitsPerCluster});
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.first < y.first; });
  std::vector<uint8_t> cluster(clusterSize);
  std::vector<uint8_t> before(clusterSize);
  uint64_t next = 0;
  bool logged = false;
  for (const Span& span : spans) {
    for (uint64_t vcn = std::max(span.first, next); vcn <= std::min(span.last, newLastVcn); ++vcn) {
      // Clusters past the old last VCN hold no copied bits. They start from zero and are always
      // written, while an existing cluster is written only when its bits change.
      const bool fresh = vcn > data.lastVcn;
      if (fresh) {
        std::fill(cluster.begin(), cluster.end(), 0);
      } else if (!bitmap.Read(vcn, cluster.data())) {
        LOG_ERROR("ConfigBitmapData ReadFile Error: %#lx, len=%u", static_cast<unsigned long>(GetLastError()), 0u);
        return Outcome::kFailed;
      }
      before = cluster;
      ApplyTargetBits(cluster.data(), vcn, clusterSize, src, dstClusters, groupEnd, runs);
      if (!fresh && cluster == before) continue;
      if (!logged) {
        if (src < dstClusters)
          LOG_INFO("001.BITMAP Clear ullSrcTotalClusters=%llu, ullDstTotalClusters=%llu, dwMoreClusters=%llu",
                   (ull)src, (ull)dstClusters, (ull)(dstClusters - src));
        LOG_INFO("002.BITMAP set ullDstTotalClusters=%llu, ullDstRealSizeToCluster=%llu", (ull)dstClusters,
                 (ull)(groupEnd - dstClusters));
        if (need) LOG_INFO("003.BITMAP set ullNeedMoreVCN=%llu", (ull)need);
        logged = true;
      }
      uint64_t sector = 0;
      uint32_t count = 0;
      if (!bitmap.Place(vcn, &sector, &count)) return Outcome::kFailed;
      LOG_INFO(">>NeedWrite Cluster:%llu", (ull)(sector / count));
      if (!writer.Write(volume, sector, count, cluster.data())) {
        LOG_ERROR("ConfigBitmapData WriteFile Error");
        return Outcome::kFailed;
      }
    }
    next = std::max(next, span.last + 1);
  }
  // The bitmap's writes are flushed before record 6 goes out, so the record never maps bitmap
  // clusters whose contents are not yet on disk.
  if (!writer.Flush(volume)) return Outcome::kFailed;

  // Record 6, in $MFT and in its mirror, after the bitmap it describes.
  if (recordChanged || mirrorChanged) {
    LOG_INFO("m_dstVol=%#x, fr=%#x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(volume)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(record)));
    LOG_INFO("FileRecordSize=%d ", static_cast<int>(recordSize));
  }
  if (recordChanged && !writer.Write(volume, recordOffset / diskSector, recordSize / diskSector, onDisk.data())) {
    LOG_ERROR("WriteFileRecordToFile ERROR!!!");
    LOG_ERROR("WriteFileRecordToFile error");
    return Outcome::kFailed;
  }
  // The mirror gets the same protected image as $MFT.
  if ((recordChanged || mirrorChanged) && mirrorOffset &&
      !writer.Write(volume, *mirrorOffset / diskSector, recordSize / diskSector, onDisk.data())) {
    LOG_ERROR("Write the $MFTMirr copy of record 6 error");
    return Outcome::kFailed;
  }
  if (!writer.Flush(volume)) return Outcome::kFailed;
  // logged is set just before the first bitmap write, so it is true exactly when a bitmap cluster
  // was written.
  return logged || recordChanged || mirrorChanged ? Outcome::kWritten : Outcome::kUnchanged;
}

}  // namespace bitmap_growth
