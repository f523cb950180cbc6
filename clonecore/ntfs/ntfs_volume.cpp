/*
 * Reads an NTFS volume's geometry and its $Bitmap, and turns the bitmap into the list of runs of
 * used clusters. OpenAndReadVolumeInfo opens the volume, checks the boot sector (ParseBootSector
 * stores the geometry only when every field passes), then parses MFT record 6 into m_bitmapRecord
 * and points m_bitmapExtents at its unnamed non-resident $DATA extents. Those extents stay owned
 * by m_bitmapRecord, so the list is detached before each reparse and before the record is deleted.
 * GetValidBlocks later checks that the extents are contiguous, reads the bitmap in pieces into a
 * scanner and verifies that the boot sector, the first MFT records and the bitmap itself are
 * marked used.
 */
#include "ntfs_volume.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "file_api.h"
#include "ioctl.h"
#include "log_writer.h"
#include "memory_pool.h"
#include "ntfs_bytes.h"
#include "ntfs_layout.h"

using ntfs::CheckedAdd;
using ntfs::CheckedMul;
using ntfs::Le16;
using ntfs::Le32;
using ntfs::Le64;

namespace {
using ull = unsigned long long;

constexpr char kNtfsOemId[] = "NTFS    ";
namespace boot = ntfs::boot;

// Record and index sizes outside 512 bytes to 64 KiB are refused by DecodeRecordSize.
constexpr uint32_t kMinRecordSize = 512;
constexpr uint32_t kMaxRecordSize = 65536;
constexpr uint32_t kMaxSectorsPerCluster = 128;  // the field is one byte
// The attribute types the $Bitmap record is read for: $STANDARD_INFORMATION,
// $ATTRIBUTE_LIST and $DATA.
constexpr uint32_t kBitmapRecordMask = 0x83;
// List index 7 of CFileRecord::m_attrList, the one holding $DATA.
constexpr uint32_t kDataListIndex = ntfs::kAttrData / 16 - 1;
constexpr uint32_t kScanBufferSize = 0x2000000;  // the data part of MAX_DATA_BUF_SIZE

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A record or index size field: v >= 1 means v clusters, v <= 0 means 2^-v
// bytes. 0 when it does not give a sane size.
uint32_t DecodeRecordSize(uint8_t field, uint32_t clusterSize) {
  // Examples: field 0xF6 is -10, giving 1 << 10 = 1024 bytes; field 2 with 4096-byte clusters
  // gives 8192. The -v < 32 check keeps the shift in range, so field 0x80 (-128) yields 0.
  const int8_t v = static_cast<int8_t>(field);
  uint64_t size = 0;
  if (v >= 1) {
    size = static_cast<uint64_t>(v) * clusterSize;
  } else if (-v < 32) {
    size = 1ull << -v;
  }
  if (!IsPowerOfTwo(size) || size < kMinRecordSize || size > kMaxRecordSize) return 0;
  return static_cast<uint32_t>(size);
}

// Empties a list that refers to entries it does not own.
void DetachAll(CSList<CAttrBase>& list) {
  // Entries are nulled before Clear so that nothing Clear does with them reaches the attributes
  // m_bitmapRecord owns.
  for (auto* node = list.GetHead(); node != nullptr; node = node->next) node->entry = nullptr;
  list.Clear();
}
}  // namespace

CNTFSVolume::CNTFSVolume() {
  // Allocation failures are only logged; ReadBpbData and GetBitmapFileRecord check these pointers
  // for null before use.
  m_bootSector = new (std::nothrow) uint8_t[kBootSectorSize];
  if (m_bootSector == nullptr) LOG_ERROR("bpb NULL");
  m_bitmapRecord = new (std::nothrow) CFileRecord(this);
  if (m_bitmapRecord == nullptr) LOG_ERROR("BitmapRecord NULL");
}

CNTFSVolume::~CNTFSVolume() {
  LOG_INFO(">>~CNTFSolume");
  // The extents point into m_bitmapRecord's attributes, so the list is emptied before the record
  // that owns them is deleted.
  DetachAll(m_bitmapExtents);
  delete m_bitmapRecord;
  delete[] m_bootSector;
  LOG_INFO("<<~CNTFSolume");
}

uint64_t CNTFSVolume::GetClusterCount() const {
  // Counts whole clusters only, dropping a trailing partial cluster; 0 before any boot sector has
  // been parsed.
  return m_sectorsPerCluster ? m_bootTotalSectors / m_sectorsPerCluster : 0;
}

bool CNTFSVolume::ParseBootSector(const uint8_t* s, uint64_t availableBytes) {
  // Every check works on locals and the members are written only at the end, so a refused boot
  // sector leaves the previous geometry in place.
  if (std::memcmp(s + boot::kOemId, kNtfsOemId, 8) != 0) {
    LOG_ERROR("Volume file system is not NTFS");
    return false;
  }
  const uint16_t bytesPerSector = Le16(s + boot::kBytesPerSector);
  if (!IsPowerOfTwo(bytesPerSector) || bytesPerSector < 512 || bytesPerSector > 4096) {
    LOG_ERROR("Bytes per sector %u refused", bytesPerSector);
    return false;
  }
  const uint8_t spcField = s[boot::kSectorsPerCluster];
  uint64_t sectorsPerCluster = spcField;
  // A field above 0x80 is a negative power of two: 0xF4 gives 1 << 12 = 4096, which the 128 limit
  // then refuses; 0x80 itself is taken as 128, and 0 fails the power-of-two test.
  if (spcField > 0x80) sectorsPerCluster = 256 - spcField < 32 ? 1ull << (256 - spcField) : 0;
  if (!IsPowerOfTwo(sectorsPerCluster) || sectorsPerCluster > kMaxSectorsPerCluster) {
    LOG_ERROR("Sectors per cluster field %#x refused", spcField);
    return false;
  }
  // At most 4096 * 128 bytes, that is 512 KiB, which fits 32 bits.
  const uint32_t clusterSize = bytesPerSector * static_cast<uint32_t>(sectorsPerCluster);
  const uint64_t totalSectors = Le64(s + boot::kTotalSectors);
  const uint64_t clusters = totalSectors / sectorsPerCluster;
  if (clusters == 0 || clusters > CNTFSVolume::kMaxClusters) {
    LOG_ERROR("A volume of %llu clusters is refused", (ull)clusters);
    return false;
  }
  // Clusters outside the volume would be listed and copied from elsewhere.
  if (clusters * clusterSize > availableBytes) {
    LOG_ERROR("A volume of %llu clusters of %u bytes does not fit its %llu bytes", (ull)clusters, clusterSize,
              (ull)availableBytes);
    return false;
  }
  const uint64_t mftLcn = Le64(s + boot::kMftLcn);
  // The MFT must start on a cluster inside the volume.
  if (mftLcn >= clusters) {
    LOG_ERROR("MFT LCN %llu lies outside the volume", (ull)mftLcn);
    return false;
  }
  const uint32_t fileRecordSize = DecodeRecordSize(s[boot::kFileRecordSize], clusterSize);
  const uint32_t indexRecordSize = DecodeRecordSize(s[boot::kIndexRecordSize], clusterSize);
  if (fileRecordSize == 0 || indexRecordSize == 0) {
    LOG_ERROR("Record size fields %#x, %#x refused", s[boot::kFileRecordSize], s[boot::kIndexRecordSize]);
    return false;
  }
  m_bytesPerSector = bytesPerSector;
  m_sectorsPerCluster = static_cast<uint8_t>(sectorsPerCluster);
  m_clusterSize = clusterSize;
  m_bootTotalSectors = totalSectors;
  m_fileRecordSize = fileRecordSize;
  m_indexRecordSize = indexRecordSize;
  m_mftOffset = mftLcn * clusterSize;  // below 2^32 clusters of at most 512 KiB
  return true;
}

bool CNTFSVolume::ReadBpbData() {
  LOG_INFO("Ready to read BPB(bios parameter block).");
  if (hVolume == INVALID_HANDLE_VALUE) {
    LOG_ERROR("The handle of NTFS volume %c is invalid.", GetVolPathName());
    return false;
  }
  if (m_bootSector == nullptr) return false;
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(hVolume, zero, nullptr, FILE_BEGIN)) {
    LOG_ERROR("SetFilePointer error:[%d]", static_cast<int>(GetLastError()));
    return false;
  }
  DWORD read = 0;
  if (!ReadFile(hVolume, m_bootSector, kBootSectorSize, &read, nullptr) || read != kBootSectorSize) {
    LOG_ERROR("Read boot sector error");
    return false;
  }
  // The length bounds the clusters the boot sector may claim; 0 means neither the disk control nor
  // the file size gave one.
  const uint64_t length = VolumeLength();
  if (length == 0) {
    LOG_ERROR("The length of NTFS volume %c is unknown", GetVolPathName());
    return false;
  }
  if (!ParseBootSector(m_bootSector, length)) return false;
  LOG_INFO("Sector Size =%u bytes", m_bytesPerSector);
  LOG_INFO("Cluster Size =%u bytes", m_clusterSize);
  LOG_INFO("FileRecord Size =%u bytes", m_fileRecordSize);
  // Each of the three values is printed twice, once in hex and once in decimal.
  LOG_INFO("HiddenSectors = %#lX[%lu] TotalSectors = %#llX[%llu] SectorsPerTrack= %#hX[%hu]",
           (unsigned long)Le32(m_bootSector + boot::kHiddenSectors),
           (unsigned long)Le32(m_bootSector + boot::kHiddenSectors), (ull)m_bootTotalSectors, (ull)m_bootTotalSectors,
           Le16(m_bootSector + boot::kSectorsPerTrack), Le16(m_bootSector + boot::kSectorsPerTrack));
  LOG_INFO("MFT address = 0x%016llX", (ull)m_mftOffset);
  LOG_INFO("Read BPB(bios parameter block) successfully.");
  return true;
}

bool CNTFSVolume::ReadBpbData(bool /*viaDisk*/) {
  LOG_INFO("Ready to read BPB(bios parameter block).");
  if (m_bootSector == nullptr || pHardDisk == nullptr) {
    LOG_ERROR("Read volumepath:[%c] bpb error", GetVolPathName());
    return false;
  }
  // One sector of the disk's sector size, of which the first 512 bytes hold
  // the boot sector.
  const uint32_t sectorSize = pHardDisk->GetSectorSize();
  std::vector<uint8_t> sector;
  // A sector smaller than the boot sector cannot hold it, so it is refused before any read.
  if (sectorSize < kBootSectorSize) {
    LOG_ERROR("Read volumepath:[%c] bpb error", GetVolPathName());
    return false;
  }
  // resize throws on allocation failure; the throw becomes a false return.
  try {
    sector.resize(sectorSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!ReadDisk(0, 1, sector.data())) {
    LOG_ERROR("Read volumepath:[%c] bpb error", GetVolPathName());
    return false;
  }
  std::memcpy(m_bootSector, sector.data(), kBootSectorSize);
  // ReadDisk succeeded, so the partition is known and ends after it begins.
  if (!ParseBootSector(m_bootSector, pPartition->end - pPartition->begin)) return false;
  LOG_INFO("Sector Size = %u bytes", m_bytesPerSector);
  LOG_INFO("Cluster Size = %u bytes", m_clusterSize);
  LOG_INFO("FileRecord Size = %lu bytes", (unsigned long)m_fileRecordSize);
  LOG_INFO("IndexRecord Size = %lu bytes", (unsigned long)m_indexRecordSize);
  LOG_INFO("HiddenSectors = %#lX TotalSectors = %#llX SectorsPerTrack= %#hX",
           (unsigned long)Le32(m_bootSector + boot::kHiddenSectors), (ull)m_bootTotalSectors,
           Le16(m_bootSector + boot::kSectorsPerTrack));
  LOG_INFO("MFT address = 0x%016llX", (ull)m_mftOffset);
  LOG_INFO("Read BPB(bios parameter block) successfully.");
  return true;
}

uint64_t CNTFSVolume::VolumeLength() {
  // Two sources in order: the disk's length control, then the file size; each must answer with a
  // positive length.
  GET_LENGTH_INFORMATION info{};
  DWORD returned = 0;
  if (DeviceIoControl(hVolume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned, nullptr) &&
      returned == sizeof(info) && info.Length.QuadPart > 0) {
    return static_cast<uint64_t>(info.Length.QuadPart);
  }
  // A plain file holding a volume image answers no disk controls.
  LARGE_INTEGER size{};
  if (GetFileSizeEx(hVolume, &size) && size.QuadPart > 0) return static_cast<uint64_t>(size.QuadPart);
  return 0;
}

bool CNTFSVolume::ReadVolumeBytes(uint64_t offset, uint32_t length, uint8_t* buffer) {
  if (buffer == nullptr) return false;
  if (hVolume != INVALID_HANDLE_VALUE) {
    // LARGE_INTEGER is signed, so offsets above INT64_MAX cannot reach SetFilePointerEx; a short
    // read counts as a failure.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(hVolume, position, nullptr, FILE_BEGIN)) return false;
    DWORD read = 0;
    return ReadFile(hVolume, buffer, length, &read, nullptr) && read == length;
  }
  // No handle (the receiver): through the disk, inside the partition.
  if (pPartition == nullptr || pHardDisk == nullptr) return false;
  // Partition bounds are in bytes: the read spans begin + offset to begin + offset + length, both
  // sums checked for overflow, and must end at or before pPartition->end; e.g. begin 1,048,576,
  // offset 4096 and length 1024 end at 1,053,696.
  uint64_t begin = 0;
  uint64_t end = 0;
  if (!CheckedAdd(pPartition->begin, offset, &begin) || !CheckedAdd(begin, length, &end) ||
      end > pPartition->end) {
    LOG_ERROR("Read of %u bytes at %llu passes the partition's end %llu", length, (ull)offset,
              (ull)pPartition->end);
    return false;
  }
  return pHardDisk->ReadDiskBySector(begin, length, buffer);
}

bool CNTFSVolume::ReadDataToBuffer(uint64_t start, uint64_t count, void* buffer) {
  if (buffer == nullptr) {
    LOG_ERROR("Readbuf is NULL");
    return false;
  }
  uint64_t offset = 0;
  uint64_t bytes = 0;
  // Clusters become bytes: start 100 and count 3 with 1024-byte clusters read 3072 bytes at byte
  // 102,400; the byte count must fit 32 bits because ReadVolumeBytes takes a uint32_t length.
  if (!CheckedMul(start, m_clusterSize, &offset) || offset > static_cast<uint64_t>(INT64_MAX)) {
    LOG_ERROR("SetFilePointer error[%#lx]!", static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    return false;
  }
  if (!CheckedMul(count, m_clusterSize, &bytes) || bytes > UINT32_MAX) {
    LOG_ERROR("ReadFile cluster[%lld] ERROR[%#lx]!", (long long)start, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    return false;
  }
  if (!ReadVolumeBytes(offset, static_cast<uint32_t>(bytes), static_cast<uint8_t*>(buffer))) {
    LOG_ERROR("ReadFile cluster[%lld] ERROR[%#lx]!", (long long)start, static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return true;
}

bool CNTFSVolume::OpenAndReadVolumeInfo(const WCHAR* volName, char letter) {
  LOG_INFO(">>OpenAndReadVolumeInfo NTFS:_volname=%ls, _pathname=%c", volName ? volName : L"", letter);
  // Only an upper-case letter is stored as the path name; the three steps run in order and the
  // first failure ends the call.
  if (letter >= 'A' && letter <= 'Z') SetVolPathName(letter);
  if (!OpenVolume(volName, 0)) {
    LOG_ERROR("NTFS OpenVolume [%ls] ERROR!", volName ? volName : L"");
    return false;
  }
  if (!ReadBpbData()) {
    LOG_ERROR("NTFS ReadBpbData [%ls] ERROR!", volName);
    return false;
  }
  if (!GetBitmapFileRecord()) {
    LOG_ERROR("GetBitmapFileRecord Error!");
    return false;
  }
  return true;
}

// Checks the bitmap's size against the cluster count of the boot sector already parsed.
bool CNTFSVolume::GetBitmapFileRecord() { return GetBitmapFileRecord(GetClusterCount()); }

bool CNTFSVolume::GetBitmapFileRecord(uint64_t clusters) {
  LOG_INFO("Get the $Bitmap file record.");
  // The list refers to attributes that the next parse deletes.
  DetachAll(m_bitmapExtents);
  if (m_bitmapRecord == nullptr) return false;
  m_bitmapRecord->m_attrMask = kBitmapRecordMask;
  if (!m_bitmapRecord->ParseFileRecord(MFT_IDX_BITMAP)) {
    LOG_ERROR("MFT_IDX_BITMAP is NULL");
    return false;
  }
  // A wrong MFT cluster in the boot sector puts another record here.
  const int64_t stored = m_bitmapRecord->GetStoredRecordNumber();
  // A stored number of -1 (oldest header layout) skips the number check, but any record with a
  // nonzero base is refused.
  if ((stored >= 0 && static_cast<uint64_t>(stored) != MFT_IDX_BITMAP) || m_bitmapRecord->GetBaseRecordNumber() != 0) {
    LOG_ERROR("The record at the place of MFT record 6 is record %lld (base %llu): the MFT is not where the boot "
              "sector says",
              (long long)stored, (ull)m_bitmapRecord->GetBaseRecordNumber());
    return false;
  }
  // A failed attribute parse is only logged; whatever extents it did build are still examined
  // below.
  if (!m_bitmapRecord->ParseAttrs()) LOG_INFO("The $Bitmap record's attributes were not all parsed");
  bool resident = false;
  std::vector<CAttrNonResident*> found;
  for (CAttrBase* attr : m_bitmapRecord->m_attrList[kDataListIndex]) {
    // Only the unnamed $DATA stream is the bitmap.
    if (attr == nullptr || attr->GetType() != ntfs::kAttrData || attr->GetHeader()[9] != 0) continue;
    // A resident one is noted rather than returned at once, and it fails the call after the loop
    // even when non-resident extents were found.
    if (!attr->IsNonResident()) {
      resident = true;
      continue;
    }
    LOG_INFO("Get notResident bitmap Data");
    try {
      found.push_back(static_cast<CAttrNonResident*>(attr));
    } catch (const std::bad_alloc&) {
      LOG_ERROR("bitmapData is NULL");
      return false;
    }
  }
  // The list holds the extents in VCN order (the record's list holds those of
  // extension records first), so that every walker numbers the bitmap's
  // clusters by the running sum of the run lengths.
  std::stable_sort(found.begin(), found.end(),
                   [](CAttrNonResident* a, CAttrNonResident* b) { return a->GetStartVcn() < b->GetStartVcn(); });
  for (CAttrNonResident* attr : found) {
    // Append returning 0 is a failure; the list is detached so it never keeps only part of the
    // extents.
    if (m_bitmapExtents.Append(attr) == 0) {
      DetachAll(m_bitmapExtents);
      LOG_ERROR("bitmapData is NULL");
      return false;
    }
  }
  if (resident) {
    LOG_ERROR("Resident bitmap data where a non-resident one is needed");
    DetachAll(m_bitmapExtents);
    return false;
  }
  if (m_bitmapExtents.GetCount() > 0) {
    LOG_INFO("Get bitmapData Count %d", static_cast<int>(m_bitmapExtents.GetCount()));
    // The first extent (VCN 0) carries the data's size.
    const uint64_t size = found.front()->QueryDataSize(nullptr);
    // After the sort the first extent has the lowest VCN; it must be 0 and the data must hold at
    // least BitmapBytesFor(clusters) bytes, or the list is emptied and the call fails.
    if (found.front()->GetStartVcn() != 0 || size < BitmapBytesFor(clusters)) {
      LOG_ERROR("The $Bitmap holds %llu bytes where a volume of %llu clusters needs %llu: not this volume's bitmap",
                (ull)size, (ull)clusters, (ull)BitmapBytesFor(clusters));
      DetachAll(m_bitmapExtents);
      return false;
    }
    return true;
  }
  // No non-resident extent was found, so the call fails; a missing attribute list is only
  // reported.
  LOG_INFO("Get the bitmapData in Attribute list.");
  if (m_bitmapRecord->m_attrList[ntfs::kAttrAttributeList / 16 - 1].GetCount() == 0) LOG_ERROR("AttrList is NULL");
  LOG_ERROR("bitmapData is NULL");
  return false;
}

bool CNTFSVolume::SortedBitmapExtents(std::vector<CAttrNonResident*>* extents, uint64_t* clusters) {
  *clusters = 0;
  // Extents are appended to the caller's vector without clearing it; each must be non-resident
  // with a decoded run list.
  for (CAttrBase* attr : m_bitmapExtents) {
    auto* extent = dynamic_cast<CAttrNonResident*>(attr);
    if (extent == nullptr || !extent->RunsParsed()) {
      LOG_ERROR("A $Bitmap extent has no usable run list");
      return false;
    }
    extents->push_back(extent);
  }
  std::sort(extents->begin(), extents->end(),
            [](CAttrNonResident* a, CAttrNonResident* b) { return a->GetStartVcn() < b->GetStartVcn(); });
  // Each extent must start at the VCN where the previous one ended: extents of 10 and 5 clusters
  // must start at VCNs 0 and 10 and give 15 clusters in all.
  uint64_t next = 0;
  for (CAttrNonResident* extent : *extents) {
    if (extent->GetStartVcn() != next) {
      LOG_ERROR("$Bitmap extent at VCN %llu where VCN %llu was expected", (ull)extent->GetStartVcn(), (ull)next);
      return false;
    }
    uint64_t covered = 0;
    for (tagDataRun_Entry* run : extent->GetRuns()) {
      // A negative LCN marks a sparse run, which has no clusters on disk to read.
      if (run->lcn < 0) {
        LOG_ERROR("Read datarun error: sparse run in the $Bitmap");
        return false;
      }
      covered += run->clusters;  // bounded by the extent when decoded
    }
    // The runs must cover the extent exactly, so no VCN of the bitmap is missing or counted twice.
    if (covered != extent->GetExtentClusters()) {
      LOG_ERROR("$Bitmap extent at VCN %llu has runs for %llu of its %llu clusters", (ull)extent->GetStartVcn(),
                (ull)covered, (ull)extent->GetExtentClusters());
      return false;
    }
    next += covered;  // equals the extent's last VCN + 1, which fits
  }
  *clusters = next;
  return true;
}

bool CNTFSVolume::RequireMetadataClusters(const std::vector<CAttrNonResident*>& extents, uint64_t clusterCount,
                                          ntfs::RequiredClusters* required) {
  // The boot sector and the MFT's first records, up to the $Bitmap's own.
  required->Add(0, 1);
  // Example: 1024-byte clusters, the MFT at byte 0x400000 and 1024-byte records give mftLcn 4096
  // and mftEnd 0x401C00, so records 0 to 6 fill clusters 4096 to 4102 and mftClusters is 7.
  const uint64_t mftLcn = m_mftOffset / m_clusterSize;
  const uint64_t mftEnd = m_mftOffset + (MFT_IDX_BITMAP + 1) * uint64_t{m_fileRecordSize};
  const uint64_t mftClusters = (mftEnd + m_clusterSize - 1) / m_clusterSize - mftLcn;
  if (mftLcn + mftClusters > clusterCount) {
    LOG_ERROR("The MFT's first records pass the end of the volume");
    return false;
  }
  required->Add(mftLcn, mftClusters);
  for (CAttrNonResident* extent : extents) {
    for (tagDataRun_Entry* run : extent->GetRuns()) {
      // Runs are not sparse here (checked with the extents).
      const uint64_t lcn = static_cast<uint64_t>(run->lcn);
      // Written as a subtraction so lcn + clusters cannot overflow; a run must end at or before
      // the volume's last cluster.
      if (lcn >= clusterCount || run->clusters > clusterCount - lcn) {
        LOG_ERROR("A $Bitmap run at LCN %llu of %llu clusters lies outside the volume", (ull)lcn, (ull)run->clusters);
        return false;
      }
      required->Add(lcn, run->clusters);
    }
  }
  // Prepare runs once, after every required range has been added and before the scan uses the set.
  required->Prepare();
  return true;
}

// Returns 0 for bad arguments, bad geometry, an unusable $Bitmap, a failed read or an unmarked
// required cluster; 1 when the buffer cannot be allocated or the scanner refuses data; 2 on
// success, with *total set to the counted clusters.
int CNTFSVolume::GetValidBlocks(CSList<tagValid_Cluster>* list, uint32_t* total) {
  LOG_INFO("Querying valid blocks of volume %c which cluster size is %lu bytes.", GetVolPathName(),
           (unsigned long)GetClusterSize());
  if (list == nullptr || total == nullptr) {
    LOG_ERROR("GetValidBlocks parameters error:_pValidClusterList=%d, _totalBlocks=%d", list != nullptr,
              total != nullptr);
    return 0;
  }
  const uint32_t shift = FindFirstBit(GetSectorsPerCluster());
  // A zero result is refused because the shift below subtracts one from it.
  if (shift == 0) {
    LOG_ERROR("GetValidBlocks parameters error:FindFirstBit(GetSectorsPerCluster())=%lu", (unsigned long)shift);
    return 0;
  }
  const uint64_t clusterCount = GetTotalSectors() >> (shift - 1);
  if (clusterCount == 0 || clusterCount > CNTFSVolume::kMaxClusters || m_clusterSize == 0) {
    LOG_ERROR("GetValidBlocks error: volume of %llu clusters", (ull)clusterCount);
    return 0;
  }
  LOG_INFO("The last cluster number of volume %c is LCN.%llu", GetVolPathName(), (ull)(clusterCount - 1));

  std::vector<CAttrNonResident*> extents;
  uint64_t bitmapClusters = 0;
  uint64_t bitmapBits = 0;
  if (!SortedBitmapExtents(&extents, &bitmapClusters)) return 0;
  // The bitmap needs one bit per cluster: one 1024-byte bitmap cluster holds 8192 bits and covers
  // a volume of up to 8192 clusters.
  if (!CheckedMul(bitmapClusters, uint64_t{m_clusterSize} * 8, &bitmapBits) || bitmapBits < clusterCount) {
    if (bitmapBits < clusterCount) {
      LOG_ERROR("The $Bitmap holds %llu clusters of bits for a volume of %llu clusters", (ull)bitmapClusters,
                (ull)clusterCount);
      return 0;
    }
  }

  ntfs::RequiredClusters required;
  if (!RequireMetadataClusters(extents, clusterCount, &required)) return 0;

  auto* buffer = new (std::nothrow) uint8_t[MAX_DATA_BUF_SIZE];
  if (buffer == nullptr) {
    LOG_ERROR("GetValidBlocks error:clusterBuf is NULL");
    return 1;
  }
  ntfs::BitmapRunScanner scanner(clusterCount);
  ntfs::RunListSink sink(list, &required);
  // Bitmap clusters are read in pieces of at most kScanBufferSize bytes, and at least one cluster:
  // 32,768 clusters per piece for 1024-byte clusters.
  const uint64_t pieceClusters = std::max<uint64_t>(1, kScanBufferSize / m_clusterSize);
  int result = 2;
  for (CAttrNonResident* extent : extents) {
    LOG_INFO("The number of data runs in the $Bitmap of volume %c is %d", GetVolPathName(),
             static_cast<int>(extent->GetRuns().GetCount()));
    for (tagDataRun_Entry* run : extent->GetRuns()) {
      LOG_INFO("LCN=%#llx StartVCN=%#llx LastVCN=%#llx Cluster=%#llx dwClusterSize=%lu", (ull)run->lcn,
               (ull)run->startVcn, (ull)run->lastVcn, (ull)run->clusters, (unsigned long)m_clusterSize);
      // Reading stops once scanner.nextBit() reaches clusterCount, leaving bitmap bytes past the
      // volume's bits unread, or as soon as result leaves 2.
      for (uint64_t i = 0; i < run->clusters && scanner.nextBit() < clusterCount && result == 2;) {
        const uint64_t n = std::min(pieceClusters, run->clusters - i);
        if (!ReadDataToBuffer(static_cast<uint64_t>(run->lcn) + i, n, buffer)) {
          LOG_ERROR("Read datarun error");
          result = 0;
          break;
        }
        // A refused feed sets result to 1, and the loop condition then ends the reads.
        if (!scanner.Feed(buffer, n * m_clusterSize, sink)) result = 1;
        i += n;
      }
      if (result != 2) break;
    }
    if (result != 2) break;
  }
  delete[] buffer;
  if (result == 2) {
    LOG_INFO("End of bitmaplist");
    // Finish runs only after a scan with no failure.
    if (!scanner.Finish(sink)) result = 1;
  }
  // A sink failure is only logged here; the return value comes from result.
  if (sink.failed()) LOG_ERROR("GetValidBlocks error: a run could not be appended");
  if (result != 2) return result;
  uint64_t missing = 0;
  // Checked only after a complete scan: every cluster added to required must be marked used, or
  // this is not the volume's bitmap.
  if (!required.Satisfied(&missing)) {
    LOG_ERROR("The $Bitmap does not mark cluster %llu (boot sector, MFT or the bitmap itself) as used: not this "
              "volume's bitmap",
              (ull)missing);
    return 0;
  }
  *total = static_cast<uint32_t>(scanner.counted());
  LOG_INFO("The valid data for migration of volume %c occupies %lu clusters, that is %llu bytes.", GetVolPathName(),
           (unsigned long)*total, (ull)scanner.counted() * m_clusterSize);
  return 2;
}
