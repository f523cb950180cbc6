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

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }


// Finds and reads clusters of the bitmap through the volume's disk, inside
// the partition (writes go through the ReconfigWriter).
class BitmapClusters {
 public:
  BitmapClusters(CNTFSVolume* volume, std::vector<Extent> runs) : volume_(volume), runs_(std::move(runs)) {}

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

std::optional<uint64_t> PlaceNewRun(const BitmapReader& read, uint32_t clusterSize, uint64_t srcClusters,
                                    uint64_t dstClusters, uint64_t need, uint64_t lastLcn, uint64_t lastEnd) {
  if (srcClusters + need <= dstClusters) return srcClusters;
  if (lastEnd < srcClusters) {
    if (auto lcn = FindFreeRun(read, clusterSize, lastEnd, srcClusters, need)) return lcn;
  }
  return FindFreeRun(read, clusterSize, 0, std::min(lastLcn, srcClusters), need);
}

uint32_t GetRunFieldByteCount(uint64_t value) {
  uint32_t bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  return bytes;
}

uint32_t SignedFieldByteCount(int64_t value) {
  for (uint32_t bytes = 1; bytes < 8; ++bytes) {
    const int64_t low = -(int64_t{1} << (8 * bytes - 1));
    const int64_t high = (int64_t{1} << (8 * bytes - 1)) - 1;
    if (value >= low && value <= high) return bytes;
  }
  return 8;
}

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

// What one growth works from: the copy's geometry, its cluster counts and
// the size of the bitmap the target needs. Filled by the first steps of
// ReconfigureBitmap and read by the others.
struct Growth {
  CNTFSVolume* volume = nullptr;
  CFileRecord* record = nullptr;  // the volume's $Bitmap record
  uint32_t recordSize = 0;
  uint64_t clusterSize = 0;
  int shift = 0;              // sectors to clusters
  uint64_t bootClusters = 0;  // as the copied boot sector gives them
  uint64_t dstClusters = 0;   // the target's
  uint64_t src = 0;           // the copy's own clusters
  // The target's bitmap: bitmapBytes (a multiple of 8) in dstAlloc bytes of
  // whole clusters, VCNs 0 to dstLastVcn; its last 8-byte group ends at bit
  // groupEnd.
  uint64_t bitmapBytes = 0, dstAlloc = 0, dstLastVcn = 0, groupEnd = 0;
  uint64_t bitsPerCluster = 0;
  uint64_t copyVcns = 0;  // the bitmap clusters that hold the copy's bits
};

// Record 6 as the target needs it.
struct NewRecord {
  std::vector<uint8_t> bytes;  // fixed up
  std::vector<Extent> runs;    // the bitmap's runs, an added one last
  uint64_t added = 0;          // clusters of the added run; 0 when none
  uint64_t lastVcn = 0;        // the bitmap's last VCN
};

// Where record 6 and its $MFTMirr copy lie, as byte offsets in the volume on
// whole disk sectors.
struct RecordPlace {
  uint32_t diskSector = 0;
  uint64_t record = 0;
  std::optional<uint64_t> mirror;  // none: the mirror does not reach record 6
};

// The copy's geometry and the target's sizes. Needs the boot sector read
// through the disk and record 6 read with its extent list; the $DATA must be
// one extent of record 6 itself. False (logged): refused.
bool ReadGeometry(CNTFSVolume* volume, uint64_t dstTotalSectors, Growth* g) {
  g->volume = volume;
  g->record = volume->GetBitmapRecord();
  g->recordSize = volume->GetFileRecordSize();
  g->clusterSize = volume->GetClusterSize();
  const uint8_t sectorsPerCluster = volume->GetSectorsPerCluster();
  if (g->record == nullptr || g->record->GetBuffer() == nullptr || g->record->GetRecordSize() != g->recordSize ||
      g->clusterSize == 0 || sectorsPerCluster == 0) {
    LOG_ERROR("m_dstVol or FileRecord is null");
    return false;
  }
  auto& extents = volume->GetBitmapExtents();
  if (extents.GetCount() != 1 || extents.GetHead()->entry->GetOwner() != g->record) {
    LOG_ERROR("The $Bitmap's $DATA is not one extent in record 6: refused");
    return false;
  }
  g->shift = std::countr_zero(static_cast<unsigned>(sectorsPerCluster));
  LOG_INFO("SectorsPerCluster=%d,FindFirstBit=%d", sectorsPerCluster, g->shift + 1);
  g->bootClusters = volume->GetTotalSectors() >> g->shift;
  g->dstClusters = dstTotalSectors >> g->shift;
  if (g->dstClusters > CNTFSVolume::kMaxClusters || g->bootClusters > g->dstClusters) {
    LOG_ERROR("A target of %llu clusters is refused for a copy of %llu", (ull)g->dstClusters, (ull)g->bootClusters);
    return false;
  }
  g->bitmapBytes = CNTFSVolume::BitmapBytesFor(g->dstClusters);
  g->dstAlloc = RoundUp(g->bitmapBytes, g->clusterSize);
  g->dstLastVcn = g->dstAlloc / g->clusterSize - 1;
  g->groupEnd = g->bitmapBytes * 8;
  g->bitsPerCluster = g->clusterSize * 8;
  return true;
}

// The copy's own clusters (g->src) and the bitmap clusters holding their
// bits: the boot sector's count while it is still the source's; once the
// target size was committed, $BadClus's (checked against a record 6 that a
// later pass sent again); failing both, no more than the copied bitmap
// covers. False (logged) when the copied bitmap does not cover them: refused.
bool FindCopiedClusters(const DataAttr& data, uint64_t dstTotalSectors, Growth* g) {
  const bool recordCovers = data.dataSize >= g->bitmapBytes && data.lastVcn >= g->dstLastVcn;
  g->src = g->bootClusters;
  if (g->bootClusters == g->dstClusters) {
    const auto bad = BadClusClusters(g->volume);
    const uint64_t covered = std::min(g->dstClusters, data.dataSize * 8);
    if (bad && *bad <= g->dstClusters && (recordCovers || *bad <= covered)) {
      g->src = *bad;
    } else if (!recordCovers) {
      g->src = covered;
    }
  }
  LOG_INFO("ullSrcTotalSectors=%llu, ullDstTotalSectors=%llu", (ull)(g->src << g->shift), (ull)dstTotalSectors);
  LOG_INFO("ullSrcTotalClusters=%llu, ullDstTotalClusters=%llu", (ull)g->src, (ull)g->dstClusters);
  if (data.dataSize * 8 < g->src) {
    LOG_ERROR("The copied bitmap of %#llx bytes does not cover %llu clusters", (ull)data.dataSize, (ull)g->src);
    return false;
  }
  g->copyVcns = (g->src + g->bitsPerCluster - 1) / g->bitsPerCluster;
  return true;
}

// Whether the copied bitmap is this volume's: its runs lie inside the volume
// (those that hold the copy's bits inside the copy's clusters), its clusters
// can be read on whole disk sectors, and its bits mark the boot sector, the
// MFT's first records and its own clusters as used. False (logged): refused.
bool CopiedBitmapIsSound(const DataAttr& data, const Growth& g, BitmapClusters& old) {
  for (const Extent& run : data.runs) {
    const bool copyPart = run.vcn < g.copyVcns;
    const uint64_t end = copyPart ? g.src : g.dstClusters;
    if (run.lcn > end || run.clusters > end - run.lcn) {
      LOG_ERROR("The $Bitmap run of %llu clusters at LCN %llu lies outside the %s", (ull)run.clusters, (ull)run.lcn,
                copyPart ? "copied volume" : "volume");
      return false;
    }
  }
  if (!old.Ready()) return false;
  BitReader bits(old, g.clusterSize);
  bool ok = true;
  const uint64_t mftOffset = g.volume->GetMftOffset();
  const uint64_t mftLcn = mftOffset / g.clusterSize;
  const uint64_t mftEnd = (mftOffset + (MFT_IDX_BITMAP + 1) * uint64_t{g.recordSize} + g.clusterSize - 1) /
                          g.clusterSize;
  bool marked = bits.Set(0, &ok);
  for (uint64_t k = mftLcn; k < mftEnd && marked; ++k) marked = bits.Set(k, &ok);
  for (const Extent& run : data.runs)
    for (uint64_t k = run.lcn; k < run.lcn + run.clusters && marked && run.vcn < g.copyVcns; ++k)
      marked = bits.Set(k, &ok);
  if (!ok || !marked || mftEnd > g.src) {
    LOG_ERROR("The copied $Bitmap does not mark the boot sector, the MFT's first records and its own clusters as "
              "used: not this volume's bitmap");
    return false;
  }
  return true;
}

// Where the run of `need` bitmap clusters the target adds goes: past the
// copy's end (behind any run already there) when the target has the room,
// else on clear bits of the copied bitmap. None when no place is found or a
// read fails.
std::optional<uint64_t> PlaceAddedRun(const DataAttr& data, const Growth& g, BitmapClusters& old, uint64_t need) {
  const Extent& last = data.runs.back();
  uint64_t from = g.src;
  for (const Extent& run : data.runs)
    if (run.lcn + run.clusters > from && run.lcn < g.dstClusters && run.vcn >= g.copyVcns)
      from = run.lcn + run.clusters;
  if (from + need <= g.dstClusters) return from;
  return PlaceNewRun([&](uint64_t vcn, uint8_t* cluster) { return old.Read(vcn, cluster); },
                     static_cast<uint32_t>(g.clusterSize), g.src, g.src, need, last.lcn, last.lcn + last.clusters);
}

// Adds to `out` the run of the bitmap clusters the target needs beyond the
// copy's last VCN. The run and a terminating zero go behind the old run
// list; the attribute grows by whole 8-byte units when they do not fit its
// spare bytes, and what follows it moves along. False (logged) when no place
// is found or the record has no room for the growth: refused.
bool AddBitmapRun(const DataAttr& data, const Growth& g, BitmapClusters& old, NewRecord* out) {
  const uint32_t bytesInUse = Le32(out->bytes.data() + rec::kBytesInUse);
  const uint32_t bytesAllocated = Le32(out->bytes.data() + rec::kBytesAllocated);
  const uint64_t need = g.dstLastVcn - data.lastVcn;
  const Extent& last = data.runs.back();
  const std::optional<uint64_t> placed = PlaceAddedRun(data, g, old, need);
  if (!placed) {
    LOG_ERROR(">>No propriate clusters save the extra $BITMAP file!");
    return false;
  }
  const int64_t offset = static_cast<int64_t>(*placed) - static_cast<int64_t>(last.lcn);
  const std::vector<uint8_t> runBytes = EncodeRun(need, offset);
  LOG_INFO(">>ullNeedMoreVCN=%#llx ullOriLastDatarunLCN=%#llx needLenbytes=%d lastBitmapLen=%#llx", (ull)need,
           (ull)last.lcn, runBytes[0] & 0x0F, (ull)last.clusters);
  LOG_INFO(">>datarunFlag=%#x", runBytes[0]);
  out->runs.push_back({data.lastVcn + 1, *placed, need});
  out->added = need;
  const uint64_t end = static_cast<uint64_t>(data.terminator) + runBytes.size() + 1;
  const uint64_t newLength = end <= data.length ? data.length : RoundUp(end, attr::kAlign);
  const uint32_t grow = static_cast<uint32_t>(newLength - data.length);
  LOG_INFO(">>1.Ori RealSize=%#x", bytesInUse);
  if (static_cast<uint64_t>(bytesInUse) + grow > bytesAllocated) {
    LOG_ERROR("FileRecord size is too large AllocSize=%#x!", bytesAllocated);
    return false;
  }
  uint8_t* a = out->bytes.data() + data.offset;
  const uint32_t tail = bytesInUse - (data.offset + data.length);
  std::memmove(a + newLength, a + data.length, tail);
  std::memset(a + data.terminator, 0, newLength - data.terminator);
  std::memcpy(a + data.terminator, runBytes.data(), runBytes.size());
  byteorder::PutLe32(a + attr::kLength, static_cast<uint32_t>(newLength));
  byteorder::PutLe32(out->bytes.data() + rec::kBytesInUse, bytesInUse + grow);
  LOG_INFO(">>Ori DataAttr TotalSize=%#x", data.length);
  LOG_INFO(">>Dst DataAttr TotalSize=%#x", static_cast<uint32_t>(newLength));
  LOG_INFO(">>1.Dst RealSize=%#x", bytesInUse + grow);
  return true;
}

// Raises the $DATA sizes and last VCN in `out` where the target needs more
// than the copy holds; never lowers one.
void RaiseDataSizes(const DataAttr& data, const Growth& g, NewRecord* out) {
  uint8_t* a = out->bytes.data() + data.offset;
  if (data.dataSize < g.bitmapBytes) {
    byteorder::PutLe64(a + attr::kDataSize, g.bitmapBytes);
    byteorder::PutLe64(a + attr::kInitializedSize, g.bitmapBytes);
    LOG_INFO(">>ullDstIniSize=%#llx", (ull)g.bitmapBytes);
  } else {
    LOG_INFO("NOT Reconfig RealSize and INISIZE");
  }
  LOG_INFO(">>ullDstAllocSize=%#llx", (ull)g.dstAlloc);
  if (data.allocated < g.dstAlloc) {
    byteorder::PutLe64(a + attr::kAllocatedSize, g.dstAlloc);
  } else {
    LOG_INFO("NOT reconfig allocsize");
  }
  LOG_INFO(">>ullSrcAttrLastVCN=%#llx", (ull)data.lastVcn);
  LOG_INFO(">>ullDstAttrLastVCN=%#llx", (ull)g.dstLastVcn);
  if (data.lastVcn < g.dstLastVcn) byteorder::PutLe64(a + attr::kLastVcn, g.dstLastVcn);
  out->lastVcn = std::max(data.lastVcn, g.dstLastVcn);
}

// Record 6 as the target needs it: a run added when the target needs more
// bitmap clusters, the sizes raised. False (logged): refused.
bool BuildNewRecord(const std::vector<uint8_t>& r, const DataAttr& data, const Growth& g, BitmapClusters& old,
                    NewRecord* out) {
  LOG_INFO(">>Src Realsize ullRealSize=%#llx", (ull)data.dataSize);
  LOG_INFO(">>Dst Realsize ullRealSize=%#llx", (ull)((g.dstClusters + 7) / 8));
  LOG_INFO(">>Dst Realsize ullRealSize=%#llx", (ull)g.bitmapBytes);
  out->bytes = r;
  out->runs = data.runs;
  if (data.lastVcn < g.dstLastVcn) {
    if (!AddBitmapRun(data, g, old, out)) return false;
  } else {
    LOG_INFO("NOT Insert datarun");
  }
  RaiseDataSizes(data, g, out);
  return true;
}

// Where record 6 and its mirror lie. False (logged) when either does not lie
// on whole disk sectors or record 1 does not give the mirror's place:
// refused.
bool LocateRecord6(const Growth& g, RecordPlace* place) {
  CNTFSVolume* volume = g.volume;
  place->diskSector = volume->pHardDisk ? volume->pHardDisk->GetSectorSize() : 0;
  if (place->diskSector == 0 || g.recordSize % place->diskSector != 0 ||
      !CheckedAdd(volume->GetMftOffset(), MFT_IDX_BITMAP * g.recordSize, &place->record) ||
      place->record % place->diskSector != 0 || !MirrorOfRecord6(volume, g.dstClusters, &place->mirror) ||
      (place->mirror && *place->mirror % place->diskSector != 0)) {
    LOG_ERROR("Record 6 or its mirror does not lie on whole disk sectors");
    return false;
  }
  return true;
}

// Record 6 as it goes to disk, protected by its update sequence; a changed
// record gets the next update sequence number, so that a torn write of it
// shows. False when the update sequence array is malformed: refused.
bool ProtectedRecord(const NewRecord& out, bool changed, uint32_t recordSize, std::vector<uint8_t>* onDisk) {
  *onDisk = out.bytes;
  if (changed) {
    const uint32_t usa = Le16(onDisk->data() + rec::kUsaOffset);
    if (!InBounds(usa, 2, recordSize)) return false;
    uint16_t usn = static_cast<uint16_t>(Le16(onDisk->data() + usa) + 1);
    if (usn == 0 || usn == 0xFFFF) usn = 1;
    ntfs::PutLe16(onDisk->data() + usa, usn);
  }
  return ntfs::ProtectUpdateSequence(onDisk->data(), recordSize);
}

// Writes the bitmap's clusters that hold bits the target sets (from the
// copy's end to the bitmap's end, and those of its own clusters), each only
// when its bits change (an added cluster always), then flushes. *wrote tells
// whether any was written. False (logged) when a read, a write or the flush
// fails, part-way.
bool WriteBitmapClusters(const Growth& g, const DataAttr& data, const NewRecord& out, ReconfigWriter& writer,
                            bool* wrote) {
  BitmapClusters bitmap(g.volume, out.runs);
  struct Span {
    uint64_t first, last;  // VCNs
  };
  std::vector<Span> spans = {{std::min(g.src, g.groupEnd) / g.bitsPerCluster, out.lastVcn}};
  for (const Extent& run : out.runs)
    spans.push_back({run.lcn / g.bitsPerCluster, (run.lcn + run.clusters - 1) / g.bitsPerCluster});
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.first < y.first; });
  std::vector<uint8_t> cluster(g.clusterSize);
  std::vector<uint8_t> before(g.clusterSize);
  uint64_t next = 0;
  *wrote = false;
  for (const Span& span : spans) {
    for (uint64_t vcn = std::max(span.first, next); vcn <= std::min(span.last, out.lastVcn); ++vcn) {
      const bool fresh = vcn > data.lastVcn;
      if (fresh) {
        std::fill(cluster.begin(), cluster.end(), 0);
      } else if (!bitmap.Read(vcn, cluster.data())) {
        LOG_ERROR("ConfigBitmapData ReadFile Error: %#lx, len=%u", static_cast<unsigned long>(GetLastError()), 0u);
        return false;
      }
      before = cluster;
      ApplyTargetBits(cluster.data(), vcn, g.clusterSize, g.src, g.dstClusters, g.groupEnd, out.runs);
      if (!fresh && cluster == before) continue;
      if (!*wrote) {
        if (g.src < g.dstClusters)
          LOG_INFO("001.BITMAP Clear ullSrcTotalClusters=%llu, ullDstTotalClusters=%llu, dwMoreClusters=%llu",
                   (ull)g.src, (ull)g.dstClusters, (ull)(g.dstClusters - g.src));
        LOG_INFO("002.BITMAP set ullDstTotalClusters=%llu, ullDstRealSizeToCluster=%llu", (ull)g.dstClusters,
                 (ull)(g.groupEnd - g.dstClusters));
        if (out.added) LOG_INFO("003.BITMAP set ullNeedMoreVCN=%llu", (ull)out.added);
        *wrote = true;
      }
      uint64_t sector = 0;
      uint32_t count = 0;
      if (!bitmap.Place(vcn, &sector, &count)) return false;
      LOG_INFO(">>NeedWrite Cluster:%llu", (ull)(sector / count));
      if (!writer.Write(g.volume, sector, count, cluster.data())) {
        LOG_ERROR("ConfigBitmapData WriteFile Error");
        return false;
      }
    }
    next = std::max(next, span.last + 1);
  }
  return writer.Flush(g.volume);
}

// Writes record 6 in $MFT (when it changed) and in $MFTMirr (when either
// differs), after the bitmap it describes, then flushes. False (logged) when
// a write or the flush fails.
bool WriteRecord6(const Growth& g, const RecordPlace& place, const std::vector<uint8_t>& onDisk, bool recordChanged,
                     bool mirrorChanged, ReconfigWriter& writer) {
  if (recordChanged || mirrorChanged) {
    LOG_INFO("m_dstVol=%#x, fr=%#x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(g.volume)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(g.record)));
    LOG_INFO("FileRecordSize=%d ", static_cast<int>(g.recordSize));
  }
  const uint32_t sectors = g.recordSize / place.diskSector;
  if (recordChanged && !writer.Write(g.volume, place.record / place.diskSector, sectors, onDisk.data())) {
    LOG_ERROR("WriteFileRecordToFile ERROR!!!");
    LOG_ERROR("WriteFileRecordToFile error");
    return false;
  }
  if ((recordChanged || mirrorChanged) && place.mirror &&
      !writer.Write(g.volume, *place.mirror / place.diskSector, sectors, onDisk.data())) {
    LOG_ERROR("Write the $MFTMirr copy of record 6 error");
    return false;
  }
  return writer.Flush(g.volume);
}

}  // namespace

Outcome ReconfigureBitmap(CNTFSVolume* volume, uint64_t dstTotalSectors, ReconfigWriter& writer) {
  // Every check first: nothing is written while the copy may be refused.
  Growth g;
  if (!ReadGeometry(volume, dstTotalSectors, &g)) return Outcome::kRefused;
  const std::vector<uint8_t> r(g.record->GetBuffer(), g.record->GetBuffer() + g.recordSize);
  DataAttr data;
  if (!FindDataAttr(r.data(), g.recordSize, g.clusterSize, &data)) return Outcome::kRefused;
  if (!FindCopiedClusters(data, dstTotalSectors, &g)) return Outcome::kRefused;
  BitmapClusters old(volume, data.runs);
  if (!CopiedBitmapIsSound(data, g, old)) return Outcome::kRefused;
  NewRecord out;
  if (!BuildNewRecord(r, data, g, old, &out)) return Outcome::kRefused;
  RecordPlace place;
  if (!LocateRecord6(g, &place)) return Outcome::kRefused;
  const bool recordChanged = out.bytes != r;
  std::vector<uint8_t> onDisk;
  if (!ProtectedRecord(out, recordChanged, g.recordSize, &onDisk)) return Outcome::kRefused;
  bool mirrorChanged = false;
  if (place.mirror) {
    std::vector<uint8_t> mirror(g.recordSize);
    if (!volume->ReadVolumeBytes(*place.mirror, g.recordSize, mirror.data())) return Outcome::kRefused;
    mirrorChanged = mirror != onDisk;
  }

  // The writes, in order: the bitmap's clusters, a flush, record 6 and its
  // mirror, a flush. From here on a failure is a failed write.
  bool bitsWritten = false;
  if (!WriteBitmapClusters(g, data, out, writer, &bitsWritten)) return Outcome::kFailed;
  if (!WriteRecord6(g, place, onDisk, recordChanged, mirrorChanged, writer)) return Outcome::kFailed;
  return bitsWritten || recordChanged || mirrorChanged ? Outcome::kWritten : Outcome::kUnchanged;
}

}  // namespace bitmap_growth
