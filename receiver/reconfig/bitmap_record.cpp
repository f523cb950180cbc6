#include "bitmap_record.h"

#include <cstring>
#include <functional>

#include "log_writer.h"
#include "ntfs_attr_walk.h"
#include "ntfs_bytes.h"
#include "ntfs_data_run.h"
#include "ntfs_file_record.h"
#include "ntfs_layout.h"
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
namespace attr = ntfs::attr;
namespace rec = ntfs::record;

// "$Bad" in UTF-16LE: the stream of $BadClus that spans the volume.
constexpr uint8_t kBadStreamName[] = {'$', 0, 'B', 0, 'a', 0, 'd', 0};

// One attribute as the strict walk found it.
struct AttrView {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t type = 0;
  bool nonResident = false;
  const uint8_t* name = nullptr;  // UTF-16LE
  uint32_t nameLength = 0;        // characters
};

// The receiver's own checks of one walked attribute: a known resident flag,
// an aligned length, its name, its resident value or its run list inside it.
bool AttrParses(const ntfs::AttrHeader& walked, AttrView* a) {
  const uint8_t* h = walked.bytes;
  a->offset = walked.offset;
  a->type = walked.type;
  a->length = walked.length;
  a->nonResident = walked.nonResidentFlag == 1;
  a->nameLength = h[attr::kNameLength];
  const uint32_t nameOffset = Le16(h + attr::kNameOffset);
  const uint32_t headerSize = a->nonResident ? attr::kNonResidentHeaderSize : attr::kResidentHeaderSize;
  if (walked.nonResidentFlag > 1 || a->length % attr::kAlign != 0 ||
      (a->nameLength != 0 && (nameOffset < headerSize || !InBounds(nameOffset, 2 * a->nameLength, a->length)))) {
    return false;
  }
  a->name = a->nameLength ? h + nameOffset : nullptr;
  if (!a->nonResident) {
    const uint32_t valueOffset = Le16(h + attr::kValueOffset);
    return valueOffset >= attr::kResidentHeaderSize && InBounds(valueOffset, Le32(h + attr::kValueLength), a->length);
  }
  const uint32_t runOffset = Le16(h + attr::kRunOffset);
  const uint64_t startVcn = Le64(h + attr::kStartVcn);
  const uint64_t lastVcn = Le64(h + attr::kLastVcn);
  if (runOffset < attr::kNonResidentHeaderSize || runOffset >= a->length || lastVcn >= CNTFSVolume::kMaxClusters ||
      startVcn > lastVcn + 1) {
    return false;
  }
  std::vector<tagDataRun_Entry> runs;
  return ntfs::DecodeRunList(h + runOffset, a->length - runOffset, lastVcn + 1 - startVcn, &runs).status ==
         ntfs::RunListStatus::kOk;
}

// Walks every attribute of a fixed-up record up to its end marker and checks
// the whole record on the way: its header (in use, a base record, the
// expected number where the header stores one, bytes in use inside the bytes
// allocated), each attribute's length and name, each resident value and each
// run list. The receiver's rule: a record whose walk does not reach its end
// marker inside the bytes in use is refused. False (logged) at the first
// fault; `each` sees only checked attributes.
bool WalkRecord(const uint8_t* r, uint32_t recordSize, uint64_t number, const std::function<void(const AttrView&)>& each) {
  const uint32_t bytesInUse = Le32(r + rec::kBytesInUse);
  const uint32_t bytesAllocated = Le32(r + rec::kBytesAllocated);
  if (std::memcmp(r + rec::kMagic, "FILE", 4) != 0 || bytesAllocated > recordSize || bytesInUse > bytesAllocated ||
      !(Le16(r + rec::kFlags) & rec::kInUseFlag) || Le64(r + rec::kBaseRecord) != 0 ||
      (Le16(r + rec::kUsaOffset) >= rec::kCurrentHeaderSize && Le32(r + rec::kRecordNumber) != number)) {
    LOG_ERROR("The header of record %llu is not that of a base record in use", (ull)number);
    return false;
  }
  const uint32_t first = Le16(r + rec::kFirstAttr);
  if (first % attr::kAlign != 0 || first < rec::kOldestHeaderSize) {
    LOG_ERROR("Record %llu has its first attribute at %#x", (ull)number, first);
    return false;
  }
  const ntfs::AttrWalkResult walk = ntfs::WalkAttributes(r, bytesInUse, first, [&](const ntfs::AttrHeader& walked) {
    AttrView a;
    if (!AttrParses(walked, &a)) return false;
    each(a);
    return true;
  });
  switch (walk.end) {
    case ntfs::AttrWalkEnd::kEndMarker:
      return true;
    case ntfs::AttrWalkEnd::kPastBytesInUse:
      if (walk.length == 0) {
        LOG_ERROR("Record %llu has no end marker", (ull)number);
        return false;
      }
      break;
    case ntfs::AttrWalkEnd::kShorterThanHeader:
    case ntfs::AttrWalkEnd::kStopped:
      break;
  }
  LOG_ERROR("Attribute %#x at %#x of record %llu does not parse (length %#x)", walk.type, walk.offset, (ull)number,
            walk.length);
  return false;
}

// Reads record `number` of the volume's MFT, fixed up; false when it cannot
// be read or its update sequence is malformed.
bool ReadRecord(CNTFSVolume* volume, uint64_t number, std::vector<uint8_t>* record) {
  const uint32_t size = volume->GetFileRecordSize();
  uint64_t offset = 0;
  record->assign(size, 0);
  uint32_t mismatches = 0;
  return CheckedAdd(volume->GetMftOffset(), number * size, &offset) &&
         volume->ReadVolumeBytes(offset, size, record->data()) &&
         ntfs::ApplyUpdateSequence(record->data(), size, &mismatches) && mismatches == 0;
}

// The first non-resident $DATA attribute of a walked record with the given
// name (null: unnamed).
std::optional<AttrView> FindData(const uint8_t* r, uint32_t recordSize, uint64_t number, const uint8_t* name,
                                 uint32_t nameBytes, bool* parsed) {
  std::optional<AttrView> found;
  *parsed = WalkRecord(r, recordSize, number, [&](const AttrView& a) {
    if (found || a.type != ntfs::kAttrData || !a.nonResident || 2 * a.nameLength != nameBytes) return;
    if (nameBytes == 0 || std::memcmp(a.name, name, nameBytes) == 0) found = a;
  });
  return *parsed ? found : std::nullopt;
}

}  // namespace

bool FindDataAttr(const uint8_t* r, uint32_t recordSize, uint64_t clusterSize, DataAttr* out) {
  bool parsed = false;
  bool attrList = false;
  WalkRecord(r, recordSize, MFT_IDX_BITMAP, [&](const AttrView& a) { attrList |= a.type == ntfs::kAttrAttributeList; });
  const auto data = FindData(r, recordSize, MFT_IDX_BITMAP, nullptr, 0, &parsed);
  if (!parsed) return false;
  if (!data) {
    if (attrList) LOG_ERROR("The $Bitmap's $DATA lies in another record through its attribute list");
    LOG_ERROR("GetFirstDataAttrOffset error");
    return false;
  }
  out->offset = data->offset;
  out->length = data->length;
  const uint8_t* a = r + out->offset;
  out->runOffset = Le16(a + attr::kRunOffset);
  out->lastVcn = Le64(a + attr::kLastVcn);
  out->allocated = Le64(a + attr::kAllocatedSize);
  out->dataSize = Le64(a + attr::kDataSize);
  out->initialized = Le64(a + attr::kInitializedSize);
  if (Le64(a + attr::kStartVcn) != 0 || Le16(a + attr::kCompressionUnit) != 0) {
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

std::optional<uint64_t> BadClusClusters(CNTFSVolume* volume) {
  std::vector<uint8_t> r;
  bool parsed = false;
  if (!ReadRecord(volume, ntfs::kBadClusRecord, &r)) return std::nullopt;
  const auto bad = FindData(r.data(), volume->GetFileRecordSize(), ntfs::kBadClusRecord, kBadStreamName,
                            sizeof kBadStreamName, &parsed);
  if (!bad) return std::nullopt;
  const uint64_t size = Le64(r.data() + bad->offset + attr::kDataSize);
  if (size == 0 || size % volume->GetClusterSize() != 0) return std::nullopt;
  return size / volume->GetClusterSize();
}

bool MirrorOfRecord6(CNTFSVolume* volume, uint64_t clusters, std::optional<uint64_t>* offset) {
  std::vector<uint8_t> r;
  bool parsed = false;
  const uint32_t recordSize = volume->GetFileRecordSize();
  if (!ReadRecord(volume, ntfs::kMftMirrRecord, &r)) {
    LOG_ERROR("Record 1 ($MFTMirr) cannot be read");
    return false;
  }
  const auto data = FindData(r.data(), recordSize, ntfs::kMftMirrRecord, nullptr, 0, &parsed);
  if (!data) {
    LOG_ERROR("Record 1 ($MFTMirr) has no data to check");
    return false;
  }
  const uint8_t* a = r.data() + data->offset;
  const uint64_t end = (MFT_IDX_BITMAP + 1) * uint64_t{recordSize};
  *offset = std::nullopt;
  if (Le64(a + attr::kDataSize) < end) return true;
  std::vector<tagDataRun_Entry> runs;
  const uint64_t extent = Le64(a + attr::kLastVcn) + 1 - Le64(a + attr::kStartVcn);
  ntfs::DecodeRunList(a + Le16(a + attr::kRunOffset), data->length - Le16(a + attr::kRunOffset), extent, &runs);
  const uint64_t cs = volume->GetClusterSize();
  if (Le64(a + attr::kStartVcn) != 0 || runs.empty() || runs[0].lcn < 0 || runs[0].clusters * cs < end ||
      static_cast<uint64_t>(runs[0].lcn) + runs[0].clusters > clusters) {
    LOG_ERROR("The $MFTMirr's data does not lie in one run inside the volume");
    return false;
  }
  *offset = static_cast<uint64_t>(runs[0].lcn) * cs + MFT_IDX_BITMAP * recordSize;
  return true;
}

}  // namespace bitmap_growth
