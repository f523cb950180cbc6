#include "bitmap_growth.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "log_writer.h"
#include "ntfs_bytes.h"
#include "ntfs_data_run.h"
#include "ntfs_file_record.h"
#include "ntfs_volume.h"

namespace bitmap_growth {
namespace {

using ntfs::CheckedAdd;
using ntfs::CheckedMul;
using ntfs::InBounds;
using ntfs::Le16;
using ntfs::Le32;
using ntfs::Le64;
using ull = unsigned long long;

// Record header fields.
constexpr uint32_t kBytesInUseField = 0x18;
constexpr uint32_t kBytesAllocatedField = 0x1C;
constexpr uint32_t kFirstAttrField = 0x14;
// Attribute header fields.
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;
constexpr uint32_t kAttrLengthField = 0x04;
constexpr uint32_t kNonResidentFlagField = 0x08;
constexpr uint32_t kNameLengthField = 0x09;
constexpr uint32_t kStartVcnField = 0x10;
constexpr uint32_t kLastVcnField = 0x18;
constexpr uint32_t kRunOffsetField = 0x20;
constexpr uint32_t kCompressionUnitField = 0x22;
constexpr uint32_t kAllocatedSizeField = 0x28;
constexpr uint32_t kDataSizeField = 0x30;
constexpr uint32_t kInitializedSizeField = 0x38;
constexpr uint32_t kNonResidentHeaderSize = 0x40;
constexpr uint32_t kAttrAlign = 8;
constexpr uint64_t kBitmapGroup = 8;  // the bitmap's size is a multiple of 8 bytes
constexpr uint64_t kMaxClusters = 0xFFFFFFFFull;

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// One run of the bitmap's clusters, by VCN.
struct Extent {
  uint64_t vcn;
  uint64_t lcn;
  uint64_t clusters;
};

// The $DATA attribute of record 6 as found and checked.
struct DataAttr {
  uint32_t offset = 0;      // h: the attribute's offset in the record
  uint32_t length = 0;      // its length
  uint32_t runOffset = 0;   // run list offset inside the attribute
  uint32_t terminator = 0;  // the run list's terminating zero, inside the attribute
  uint64_t lastVcn = 0, allocated = 0, dataSize = 0, initialized = 0;
  std::vector<Extent> runs;
};

// Reads and writes clusters of the bitmap through the volume's disk, inside
// the partition.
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
  bool Write(uint64_t vcn, const uint8_t* buffer) {
    uint64_t sector = 0;
    uint32_t count = 0;
    return Place(vcn, &sector, &count) && volume_->WriteDisk(sector, count, buffer);
  }

 private:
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

  CNTFSVolume* volume_;
  std::vector<Extent> runs_;
};

// Walks the attributes of the record up to its end marker and checks the
// unnamed non-resident $DATA attribute and its run list.
bool FindDataAttr(const uint8_t* r, uint32_t recordSize, uint32_t bytesInUse, uint64_t clusterSize, DataAttr* out) {
  uint32_t offset = Le16(r + kFirstAttrField);
  bool found = false;
  bool attrList = false;
  for (;;) {
    if (!InBounds(offset, 4, bytesInUse)) {
      LOG_ERROR("The $Bitmap record has no end marker");
      return false;
    }
    const uint32_t type = Le32(r + offset);
    if (type == kAttrEnd) break;
    if (!InBounds(offset, 8, bytesInUse)) return false;
    const uint32_t length = Le32(r + offset + kAttrLengthField);
    if (length == 0 || length % kAttrAlign != 0 || !InBounds(offset, length, bytesInUse)) {
      LOG_ERROR("Attribute at %#x has the length %#x", offset, length);
      return false;
    }
    if (type == ntfs::kAttrAttributeList) attrList = true;
    if (!found && type == ntfs::kAttrData && r[offset + kNonResidentFlagField] == 1 &&
        r[offset + kNameLengthField] == 0) {
      found = true;
      out->offset = offset;
      out->length = length;
    }
    offset += length;
  }
  (void)recordSize;
  if (!found) {
    if (attrList) LOG_ERROR("The $Bitmap's $DATA lies in another record through its attribute list");
    LOG_ERROR("GetFirstDataAttrOffset error");
    return false;
  }
  const uint8_t* a = r + out->offset;
  if (out->length < kNonResidentHeaderSize) return false;
  out->runOffset = Le16(a + kRunOffsetField);
  out->lastVcn = Le64(a + kLastVcnField);
  out->allocated = Le64(a + kAllocatedSizeField);
  out->dataSize = Le64(a + kDataSizeField);
  out->initialized = Le64(a + kInitializedSizeField);
  if (Le64(a + kStartVcnField) != 0 || Le16(a + kCompressionUnitField) != 0 ||
      out->runOffset < kNonResidentHeaderSize || out->runOffset >= out->length || out->lastVcn >= kMaxClusters) {
    LOG_ERROR("The $Bitmap's $DATA header is not one plain extent from VCN 0");
    return false;
  }
  uint64_t allocated = 0;
  if (!CheckedMul(out->lastVcn + 1, clusterSize, &allocated) || allocated != out->allocated ||
      out->dataSize > out->allocated || out->initialized > out->dataSize) {
    LOG_ERROR("The $Bitmap's $DATA sizes do not agree: last VCN %#llx, sizes %#llx %#llx %#llx", (ull)out->lastVcn,
              (ull)out->allocated, (ull)out->dataSize, (ull)out->initialized);
    return false;
  }
  // The run list up to its terminating zero, inside the attribute.
  const uint8_t* list = a + out->runOffset;
  const uint32_t room = out->length - out->runOffset;
  uint32_t pos = 0;
  while (pos < room && list[pos] != 0) pos += 1 + (list[pos] & 0x0F) + (list[pos] >> 4);
  if (pos >= room) {
    LOG_ERROR("ParseDataRunEx error");
    return false;
  }
  out->terminator = out->runOffset + pos;
  std::vector<tagDataRun_Entry> runs;
  const ntfs::RunListResult result = ntfs::DecodeRunList(list, room, out->lastVcn + 1, &runs);
  uint64_t vcn = 0;
  for (const auto& run : runs) {
    if (run.lcn < 0) {
      LOG_ERROR("Sparse run in the $Bitmap");
      return false;
    }
    LOG_INFO("Data length =%lld clusters, LCN =%lld", (long long)run.clusters, (long long)run.lcn);
    out->runs.push_back({vcn, static_cast<uint64_t>(run.lcn), run.clusters});
    vcn += run.clusters;
  }
  if (result.status != ntfs::RunListStatus::kOk || vcn != out->lastVcn + 1) {
    LOG_ERROR("ParseDataRunEx error");
    return false;
  }
  return true;
}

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

Outcome GrowBitmap(CNTFSVolume* volume, uint64_t dstTotalSectors) {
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
  const int shift = __builtin_ctz(sectorsPerCluster);
  LOG_INFO("SectorsPerCluster=%d,FindFirstBit=%d", sectorsPerCluster, shift + 1);
  const uint64_t srcTotalSectors = volume->GetTotalSectors();
  const uint64_t srcClusters = srcTotalSectors >> shift;
  const uint64_t dstClusters = dstTotalSectors >> shift;
  LOG_INFO("ullSrcTotalSectors=%llu, ullDstTotalSectors=%llu", (ull)srcTotalSectors, (ull)dstTotalSectors);
  LOG_INFO("ullSrcTotalClusters=%llu, ullDstTotalClusters=%llu", (ull)srcClusters, (ull)dstClusters);
  if (dstClusters > kMaxClusters) {
    LOG_ERROR("A target of %llu clusters is refused", (ull)dstClusters);
    return Outcome::kRefused;
  }

  std::vector<uint8_t> r(record->GetBuffer(), record->GetBuffer() + recordSize);
  const uint32_t bytesInUse = Le32(r.data() + kBytesInUseField);
  const uint32_t bytesAllocated = Le32(r.data() + kBytesAllocatedField);
  if (bytesInUse > recordSize || bytesAllocated > recordSize) return Outcome::kRefused;
  DataAttr data;
  if (!FindDataAttr(r.data(), recordSize, bytesInUse, clusterSize, &data)) return Outcome::kRefused;
  if (data.dataSize * 8 < srcClusters) {
    LOG_ERROR("The copied bitmap of %#llx bytes does not cover %llu clusters", (ull)data.dataSize, (ull)srcClusters);
    return Outcome::kRefused;
  }
  if (dstClusters <= srcClusters) {
    LOG_INFO("NOT Reconfig RealSize and INISIZE");
    LOG_INFO("NOT Insert datarun");
    return Outcome::kUnchanged;
  }

  // The target's sizes.
  const uint64_t bitmapBytes = RoundUp((dstClusters + 7) / 8, kBitmapGroup);
  const uint64_t dstAlloc = RoundUp(bitmapBytes, clusterSize);
  const uint64_t dstLastVcn = dstAlloc / clusterSize - 1;
  LOG_INFO(">>Src Realsize ullRealSize=%#llx", (ull)data.dataSize);
  LOG_INFO(">>Dst Realsize ullRealSize=%#llx", (ull)bitmapBytes);
  const uint64_t newDataSize = std::max(data.dataSize, bitmapBytes);
  const uint64_t newInitialized = std::max(data.initialized, data.dataSize < bitmapBytes ? bitmapBytes : 0);
  const uint64_t newAllocated = std::max(data.allocated, dstAlloc);
  const uint64_t newLastVcn = std::max(data.lastVcn, dstLastVcn);
  const bool addRun = data.lastVcn < dstLastVcn;

  std::vector<Extent> runs = data.runs;
  uint64_t newLcn = 0;
  uint64_t need = 0;
  std::vector<uint8_t> runBytes;
  if (addRun) {
    need = dstLastVcn - data.lastVcn;
    const Extent& last = data.runs.back();
    BitmapClusters old(volume, data.runs);
    if (!old.Ready()) return Outcome::kRefused;
    const auto placed =
        PlaceNewRun([&](uint64_t vcn, uint8_t* cluster) { return old.Read(vcn, cluster); }, old.ClusterSize(),
                    srcClusters, dstClusters, need, last.lcn, last.lcn + last.clusters);
    if (!placed) {
      LOG_ERROR(">>No propriate clusters save the extra $BITMAP file!");
      return Outcome::kRefused;
    }
    newLcn = *placed;
    const int64_t offset = static_cast<int64_t>(newLcn) - static_cast<int64_t>(last.lcn);
    runBytes = EncodeRun(need, offset);
    LOG_INFO(">>ullNeedMoreVCN=%#llx ullOriLastDatarunLCN=%#llx needLenbytes=%d lastBitmapLen=%#llx", (ull)need,
             (ull)last.lcn, runBytes[0] & 0x0F, (ull)last.clusters);
    LOG_INFO(">>datarunFlag=%#x", runBytes[0]);
    runs.push_back({data.lastVcn + 1, newLcn, need});
  } else {
    LOG_INFO("NOT Insert datarun");
  }

  // The record's new layout: the run and a terminating zero behind the old
  // run list; the attribute grows by whole 8-byte units when they do not fit
  // its spare bytes, and what follows it moves along.
  std::vector<uint8_t> out = r;
  uint32_t grow = 0;
  if (addRun) {
    const uint64_t end = static_cast<uint64_t>(data.terminator) + runBytes.size() + 1;
    const uint64_t newLength = end <= data.length ? data.length : RoundUp(end, kAttrAlign);
    grow = static_cast<uint32_t>(newLength - data.length);
    LOG_INFO(">>1.Ori RealSize=%#x", bytesInUse);
    if (static_cast<uint64_t>(bytesInUse) + grow > bytesAllocated) {
      LOG_ERROR("FileRecord size is too large AllocSize=%#x!", bytesAllocated);
      return Outcome::kRefused;
    }
    uint8_t* a = out.data() + data.offset;
    const uint32_t tail = bytesInUse - (data.offset + data.length);
    std::memmove(a + newLength, a + data.length, tail);
    std::memset(a + data.terminator, 0, newLength - data.terminator);
    std::memcpy(a + data.terminator, runBytes.data(), runBytes.size());
    byteorder::PutLe32(a + kAttrLengthField, static_cast<uint32_t>(newLength));
    byteorder::PutLe32(out.data() + kBytesInUseField, bytesInUse + grow);
    LOG_INFO(">>Ori DataAttr TotalSize=%#x", data.length);
    LOG_INFO(">>Dst DataAttr TotalSize=%#x", static_cast<uint32_t>(newLength));
    LOG_INFO(">>1.Dst RealSize=%#x", bytesInUse + grow);
  }
  uint8_t* a = out.data() + data.offset;
  byteorder::PutLe64(a + kLastVcnField, newLastVcn);
  byteorder::PutLe64(a + kAllocatedSizeField, newAllocated);
  byteorder::PutLe64(a + kDataSizeField, newDataSize);
  byteorder::PutLe64(a + kInitializedSizeField, newInitialized);
  if (!ntfs::ProtectUpdateSequence(out.data(), recordSize)) return Outcome::kRefused;
  const uint32_t diskSector = volume->pHardDisk ? volume->pHardDisk->GetSectorSize() : 0;
  uint64_t recordOffset = 0;
  if (diskSector == 0 || recordSize % diskSector != 0 ||
      !CheckedAdd(volume->GetMftOffset(), MFT_IDX_BITMAP * recordSize, &recordOffset) ||
      recordOffset % diskSector != 0) {
    LOG_ERROR("Record 6 does not lie on whole disk sectors");
    return Outcome::kRefused;
  }

  // The bitmap clusters: those from the one holding the source's end to the
  // bitmap's end, and those holding the new run's bits. Every check is done;
  // from here on a failure is a failed write.
  BitmapClusters bitmap(volume, runs);
  if (!bitmap.Ready()) return Outcome::kRefused;
  const uint64_t bitsPerCluster = clusterSize * 8;
  struct Span {
    uint64_t first, last;  // VCNs
  };
  std::vector<Span> spans = {{srcClusters / bitsPerCluster, newLastVcn}};
  if (addRun) spans.push_back({newLcn / bitsPerCluster, (newLcn + need - 1) / bitsPerCluster});
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.first < y.first; });
  std::vector<uint8_t> cluster(clusterSize);
  std::vector<uint8_t> before(clusterSize);
  uint64_t next = 0;
  LOG_INFO("001.BITMAP Clear ullSrcTotalClusters=%llu, ullDstTotalClusters=%llu, dwMoreClusters=%llu",
           (ull)srcClusters, (ull)dstClusters, (ull)(dstClusters - srcClusters));
  LOG_INFO("002.BITMAP set ullDstTotalClusters=%llu, ullDstRealSizeToCluster=%llu", (ull)dstClusters,
           (ull)(bitmapBytes * 8 - dstClusters));
  if (addRun) LOG_INFO("003.BITMAP set ullNeedMoreVCN=%llu", (ull)need);
  for (const Span& span : spans) {
    for (uint64_t vcn = std::max(span.first, next); vcn <= span.last; ++vcn) {
      const bool fresh = vcn > data.lastVcn;
      if (fresh) {
        std::fill(cluster.begin(), cluster.end(), 0);
      } else if (!bitmap.Read(vcn, cluster.data())) {
        LOG_ERROR("ConfigBitmapData ReadFile Error: %#x, len=%u", GetLastError(), 0u);
        return Outcome::kFailed;
      }
      before = cluster;
      const uint64_t base = vcn * bitsPerCluster;
      const uint64_t limit = base + bitsPerCluster;
      // Applies value to [first, last) of the volume's bits within this cluster.
      auto apply = [&](uint64_t first, uint64_t last, bool value) {
        first = std::max(first, base);
        last = std::min(last, limit);
        if (first < last) SetBitRange(cluster.data(), first - base, last - first, value);
      };
      apply(srcClusters, dstClusters, false);
      apply(dstClusters, bitmapBytes * 8, true);
      apply(bitmapBytes * 8, newAllocated * 8, false);
      if (addRun) apply(newLcn, newLcn + need, true);
      if (fresh || cluster != before) {
        LOG_DEBUG(">>NeedWrite Cluster:%llu", (ull)vcn);
        if (!bitmap.Write(vcn, cluster.data())) {
          LOG_ERROR("ConfigBitmapData WriteFile Error");
          return Outcome::kFailed;
        }
      }
    }
    next = std::max(next, span.last + 1);
  }

  // Record 6 last, through the partition-bounded write.
  if (!volume->WriteDisk(recordOffset / diskSector, recordSize / diskSector, out.data())) {
    LOG_ERROR("WriteFileRecordToFile ERROR!!!");
    LOG_ERROR("WriteFileRecordToFile error");
    return Outcome::kFailed;
  }
  return Outcome::kGrown;
}

}  // namespace bitmap_growth
