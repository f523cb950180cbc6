/*
 * Implements the attribute classes of an NTFS file record. The base class reads the attribute
 * header and the volume's geometry. Resident attributes expose a value that is checked to lie
 * inside the attribute. Non-resident attributes decode their run list into VCN runs and read
 * clusters through the volume; CopyOutData splits a byte range into a partial first cluster, whole
 * clusters and a partial last cluster. The attribute list parses extension records and moves their
 * attributes of the wanted types into the owner's lists. Bitmap, file-name, volume and index
 * attributes build on these, and case-folding and UTF-16 to UTF-8 helpers finish the file.
 */
#include "ntfs_attributes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "log_writer.h"
#include "ntfs_bytes.h"
#include "ntfs_file_record.h"
#include "ntfs_volume.h"

using ntfs::CheckedAdd;
using ntfs::CheckedMul;
using ntfs::InBounds;
using ntfs::Le16;
using ntfs::Le32;
using ntfs::Le64;

namespace {
using ull = unsigned long long;
using sll = long long;

namespace attr = ntfs::attr;
namespace attr_list = ntfs::attr_list;
namespace file_name = ntfs::file_name;
namespace index_entry = ntfs::index_entry;
namespace index_root = ntfs::index_root;
}  // namespace

// ---------------------------------------------------------------- CAttrBase

CAttrBase::CAttrBase(const uint8_t* header, CFileRecord* owner)
    : m_header(header),
      m_bytesPerSector(owner->GetVolume()->GetBytesPerSector()),
      m_clusterSize(owner->GetVolume()->GetClusterSize()),
      m_indexRecordSize(owner->GetVolume()->GetIndexRecordSize()),
      m_hVolume(owner->GetVolume()->hVolume),
      m_owner(owner),
      m_volume(owner->GetVolume()),
      m_length(Le32(header + attr::kLength)) {}

uint32_t CAttrBase::GetType() const { return Le32(m_header + attr::kType); }
bool CAttrBase::IsNonResident() const { return m_header[attr::kNonResident] != 0; }

// ------------------------------------------------------------ CAttrResident

CAttrResident::CAttrResident(const uint8_t* header, CFileRecord* owner)
    : CAttrBase(header, owner), m_residentHeader(header) {
  // Without a full resident header the value offset and length cannot be read, so the attribute is
  // left invalid with no value.
  if (m_length < attr::kResidentHeaderSize) {
    m_valid = false;
    return;
  }
  const uint32_t valueLength = Le32(header + attr::kValueLength);
  const uint16_t valueOffset = Le16(header + attr::kValueOffset);
  // The value must fit in the attribute; offset 24 with length 10 fails in a 32-byte attribute.
  if (!InBounds(valueOffset, valueLength, m_length)) {
    LOG_ERROR("Resident value (offset %u, length %u) outside the attribute (%u bytes)", valueOffset, valueLength,
              m_length);
    m_valid = false;
    return;
  }
  m_value = header + valueOffset;
  m_valueLength = valueLength;
}

// A resident value's allocated size equals its length.
uint64_t CAttrResident::QueryDataSize(uint64_t* allocatedSize) {
  if (allocatedSize != nullptr) *allocatedSize = m_valueLength;
  return m_valueLength;
}

bool CAttrResident::CopyOutData(uint64_t* offset, uint8_t* buffer, uint32_t length, uint32_t* copied) {
  *copied = 0;
  if (length == 0) return true;
  // *offset is read but never advanced, so callers move it themselves; an offset at or past the
  // value's end fails unless length is 0.
  if (*offset >= m_valueLength) return false;
  // Copies what remains, capped at length; for a 10-byte value, offset 6 and length 8 give 4
  // bytes.
  const uint32_t n = std::min<uint64_t>(length, m_valueLength - *offset);
  std::memcpy(buffer, m_value + *offset, n);
  *copied = n;
  return true;
}

// --------------------------------------------------------- CAttrNonResident

CAttrNonResident::CAttrNonResident(const uint8_t* header, CFileRecord* owner)
    : CAttrBase(header, owner), m_nonResidentHeader(header) {
  if (m_length < attr::kNonResidentHeaderSize) {
    m_valid = false;
    return;
  }
  m_startVcn = Le64(header + attr::kStartVcn);
  m_lastVcn = Le64(header + attr::kLastVcn);
  m_allocatedSize = Le64(header + attr::kAllocatedSize);
  m_dataSize = Le64(header + attr::kDataSize);
  // One cluster of scratch space for partial-cluster reads; if it is missing, CopyOutData refuses
  // to read.
  if (m_clusterSize != 0) m_clusterBuffer = new (std::nothrow) uint8_t[m_clusterSize];
  // Records the outcome of run decoding; CopyOutData and the derived classes check it before
  // reading.
  m_runsParsed = ParseDataRun() ? 1 : 0;
}

CAttrNonResident::~CAttrNonResident() { delete[] m_clusterBuffer; }

uint64_t CAttrNonResident::QueryDataSize(uint64_t* allocatedSize) {
  if (allocatedSize != nullptr) *allocatedSize = m_allocatedSize;
  return m_dataSize;
}

bool CAttrNonResident::ParseDataRun() {
  m_runs.Clear();
  LOG_INFO("Parsing Non Resident DataRun");
  LOG_INFO("Start VCN =%#llx, End VCN =%#llx, AllocSize=%#llx, RealSize=%#llx", (ull)m_startVcn, (ull)m_lastVcn,
           (ull)m_allocatedSize, (ull)m_dataSize);
  LOG_INFO("MaxClusterNo=%llx=%lld", (ull)(m_dataSize * 8 - 1), (sll)(m_dataSize * 8 - 1));
  // An extent covers last - start + 1 clusters; an empty one has last = start - 1.
  if (m_lastVcn == m_startVcn - 1) {
    m_extentClusters = 0;
  } else if (m_lastVcn < m_startVcn) {
    LOG_ERROR("DataRun decode error: VCN exceeds bound");
    return false;
  } else {
    // Start 0 and last 9 give 10 clusters.
    m_extentClusters = m_lastVcn - m_startVcn + 1;
  }
  const uint16_t runOffset = Le16(m_header + attr::kRunOffset);
  // The run list must begin after the fixed header and inside the attribute, which keeps m_length
  // - runOffset above 0.
  if (runOffset < attr::kNonResidentHeaderSize || runOffset >= m_length) {
    LOG_ERROR("Run list offset %u outside the attribute (%u bytes)", runOffset, m_length);
    return false;
  }
  std::vector<tagDataRun_Entry> runs;
  ntfs::RunListResult result;
  try {
    // The decoder is bounded both by the attribute's remaining bytes and by the extent's cluster
    // count.
    result = ntfs::DecodeRunList(m_header + runOffset, m_length - runOffset, m_extentClusters, &runs);
  } catch (const std::bad_alloc&) {
    LOG_ERROR("No memory for the runs");
    return false;
  }
  // A bad header or bad length is only logged; the runs decoded up to that point are still stored
  // below. Every other failure rejects the whole run list.
  switch (result.status) {
    case ntfs::RunListStatus::kOk:
      break;
    case ntfs::RunListStatus::kBadHeader:
      LOG_INFO("DataRun decode error 1: 0x%02X", result.header);
      break;
    case ntfs::RunListStatus::kBadLength:
      LOG_INFO("DataRun length error: %lld", (sll)result.length);
      break;
    case ntfs::RunListStatus::kZeroLength:
      LOG_ERROR("DataRun length error: 0");
      return false;
    case ntfs::RunListStatus::kNegativeLcn:
      LOG_ERROR("DataRun decode error 2");
      return false;
    case ntfs::RunListStatus::kPastExtent:
      LOG_ERROR("DataRun decode error: VCN exceeds bound");
      return false;
    case ntfs::RunListStatus::kNoTerminator:
      LOG_ERROR("DataRun decode error: no terminator");
      return false;
  }
  // previousLcn feeds only the log's relative offset; sparse runs (lcn < 0) leave it unchanged.
  int64_t previousLcn = 0;
  for (const auto& run : runs) {
    LOG_INFO("Data offset = %lld, length = %#llx clusters, LCN = %lld",
             (sll)(run.lcn < 0 ? 0 : run.lcn - previousLcn), (ull)run.clusters, (sll)run.lcn);
    if (run.lcn < 0) {
      LOG_INFO("Sparse Data");
    } else {
      previousLcn = run.lcn;
    }
    // Each decoded run is copied into a heap node; any failure clears the whole list instead of
    // keeping a list with a gap.
    auto* entry = new (std::nothrow) tagDataRun_Entry(run);
    if (entry == nullptr || m_runs.Append(entry) == 0) {
      // A dropped run would shift every later VCN.
      delete entry;
      LOG_ERROR("Cannot store a data run");
      m_runs.Clear();
      return false;
    }
  }
  return true;
}

bool CAttrNonResident::ReadVirtualClusters(uint64_t vcn, uint32_t count, uint8_t* buffer, uint32_t bufferSize,
                                           uint32_t* bytesRead) {
  *bytesRead = 0;
  uint64_t end = 0;
  // The end must not overflow and must stay inside the extent; with 10 clusters, vcn 8 and count 3
  // give end 11, which is refused.
  if (!CheckedAdd(vcn, count, &end) || end > m_extentClusters) {
    LOG_ERROR("Cluster exceeds DataRun bounds");
    return false;
  }
  uint64_t bytes = 0;
  // Checking the total against bufferSize also bounds each nBytes cast below.
  if (!CheckedMul(count, m_clusterSize, &bytes) || bytes > bufferSize) {
    LOG_ERROR("Buffer size too small");
    return false;
  }
  uint64_t clustersRead = 0;
  uint8_t* out = buffer;
  // Runs are visited once, in list order; after each covering run, vcn advances so that a later
  // run can serve the rest of the request.
  for (tagDataRun_Entry* run : m_runs) {
    if (count == 0) break;
    if (run == nullptr || vcn < run->startVcn || vcn > run->lastVcn) continue;
    // Clusters left in this run from vcn, capped at count; for a run covering 10..19, vcn 15 and
    // count 8 give 5.
    const uint64_t n = std::min<uint64_t>(run->lastVcn - vcn + 1, count);
    const uint32_t nBytes = static_cast<uint32_t>(n * m_clusterSize);  // <= bufferSize
    if (run->lcn < 0) {
      LOG_INFO("Sparse Data, Fill the buffer with 0");
      std::memset(out, 0, nBytes);
    } else {
      const uint64_t lcn = static_cast<uint64_t>(run->lcn) + (vcn - run->startVcn);  // checked when decoded
      uint64_t offset = 0;
      if (!CheckedMul(lcn, m_clusterSize, &offset)) {
        LOG_ERROR("Cannot locate cluster with LCN %lld", (sll)lcn);
        // Breaking out still returns true, but *bytesRead then covers only the clusters read
        // before this one; callers compare it with what they asked for.
        break;
      }
      if (!m_volume->ReadVolumeBytes(offset, nBytes, out)) {
        LOG_ERROR("Cannot read cluster with LCN %lld", (sll)lcn);
        break;
      }
      LOG_INFO("Successfully read %u clusters from LCN %lld", static_cast<uint32_t>(n), (sll)lcn);
    }
    clustersRead += n;
    // The request ends inside this run.
    if (n == count) break;
    vcn += n;
    count -= static_cast<uint32_t>(n);
    out += nBytes;
  }
  *bytesRead = static_cast<uint32_t>(clustersRead * m_clusterSize);
  return true;
}

bool CAttrNonResident::CopyOutData(uint64_t* offset, uint8_t* buffer, uint32_t length, uint32_t* copied) {
  *copied = 0;
  if (length == 0) return true;
  // An offset equal to the data size passes this check and is clamped to a zero-length read, which
  // succeeds.
  if (m_dataSize < *offset) return false;
  if (m_clusterSize == 0 || m_clusterBuffer == nullptr || m_runsParsed == 0) return false;
  if (length > m_dataSize - *offset) length = static_cast<uint32_t>(m_dataSize - *offset);
  if (length == 0) return true;
  // With 4096-byte clusters, offset 5000 and length 10000: vcn 1, r 904. That gives 3192 head
  // bytes, then 1 whole cluster (4096 bytes), then 2712 tail bytes from cluster 3.
  uint64_t vcn = *offset / m_clusterSize;
  const uint32_t r = static_cast<uint32_t>(*offset % m_clusterSize);
  uint32_t got = 0;
  if (r != 0) {
    // The partial first cluster goes through the scratch buffer so the copy can start at byte r.
    if (!ReadVirtualClusters(vcn, 1, m_clusterBuffer, m_clusterSize, &got) || got < m_clusterSize) return false;
    const uint32_t n = std::min(m_clusterSize - r, length);
    std::memcpy(buffer, m_clusterBuffer + r, n);
    *copied += n;
    ++vcn;
    length -= n;
    if (length == 0) return true;
  }
  const uint32_t f = length / m_clusterSize;
  if (f != 0) {
    const uint32_t fBytes = f * m_clusterSize;
    // Whole clusters are read straight into the caller's buffer.
    if (!ReadVirtualClusters(vcn, f, buffer + *copied, fBytes, &got) || got < fBytes) return false;
    *copied += fBytes;
    length %= m_clusterSize;
    if (length == 0) return true;
    vcn += f;
  }
  // The partial last cluster also goes through the scratch buffer, because only its first length
  // bytes are wanted.
  if (!ReadVirtualClusters(vcn, 1, m_clusterBuffer, m_clusterSize, &got) || got < m_clusterSize) return false;
  std::memcpy(buffer + *copied, m_clusterBuffer, length);
  *copied += length;
  return true;
}

// ------------------------------------------------------------ CAttr_StdInfo

CAttr_StdInfo::CAttr_StdInfo(const uint8_t* header, CFileRecord* owner)
    : CAttrResident(header, owner), m_stdInfo(m_value) {
  LOG_INFO("Attribute: Standard Information");
  // A non-resident value, or one too short for the file attributes, is
  // malformed.
  if (IsNonResident() || m_valueLength < ntfs::std_info::kMinSize) m_valid = false;
}

// Returns 0 when the attribute is invalid.
uint32_t CAttr_StdInfo::GetFileAttributes() const { return m_valid ? Le32(m_stdInfo + ntfs::std_info::kFileAttributes) : 0; }

// ----------------------------------------------------------- CAttr_AttrList

template <class Base>
CAttr_AttrList<Base>::CAttr_AttrList(const uint8_t* header, CFileRecord* owner) : Base(header, owner) {
  LOG_INFO("Attribute: Attribute List");
  // No entries are followed for an owner whose record number is all ones.
  if (!this->m_valid || owner->GetRecordNumber() == static_cast<uint64_t>(-1)) return;
  uint64_t allocated = 0;
  const uint64_t size = this->QueryDataSize(&allocated);
  // The size cap bounds how many entries the loop below can visit.
  if (size > ntfs::kMaxAttrListSize) {
    LOG_ERROR("Attribute list of %llu bytes is too large", (ull)size);
    return;
  }
  uint8_t entry[attr_list::kEntrySize];
  uint64_t offset = 0;
  while (offset < size) {
    uint32_t copied = 0;
    // Only the fixed part of each entry is copied; a short read ends the list.
    if (!this->CopyOutData(&offset, entry, attr_list::kEntrySize, &copied) || copied < attr_list::kEntrySize) break;
    const uint16_t entryLength = Le16(entry + attr_list::kLength);
    // The entry is handled before its length is checked, so an entry with a bad length is still
    // used once before it ends the list.
    if (!HandleEntry(entry)) break;
    // A length below the minimum (0, for example) would not move the offset forward.
    if (entryLength < attr_list::kEntryMinLength) {
      LOG_ERROR("Attribute list entry of length %u ends the list", entryLength);
      break;
    }
    offset += entryLength;
  }
}

template <class Base>
bool CAttr_AttrList<Base>::HandleEntry(const uint8_t* entry) {
  CFileRecord* owner = this->m_owner;
  const uint32_t type = Le32(entry + attr_list::kType);
  // Type 0x80 gives index 7; types below 16 wrap to a huge index and are refused just below.
  const uint32_t index = type / 16 - 1;
  if (index > 16) {
    LOG_ERROR("Attribute List parse error1");
    return false;
  }
  const uint64_t reference = Le64(entry + attr_list::kReference);
  LOG_INFO("Attribute List: 0x%04x StartVCN=%lld BaseRef=%lld AttrId=%#x", type, (sll)Le64(entry + attr_list::kStartVcn),
           (sll)reference, Le16(entry + attr_list::kId));
  const uint64_t record = reference & ntfs::kRecordNumberMask;
  // An attribute list is never followed from another one, so a cycle of
  // lists cannot form; each (record, type) is read once, so no attribute is
  // moved twice.
  if (record == owner->GetRecordNumber() || type == ntfs::kAttrAttributeList) return true;
  // Only types the owner's mask asks for are collected.
  if (!(owner->m_attrMask & (1u << (index % 32)))) return true;
  if (index >= ntfs::kAttrListCount) return true;
  // A (record, type) pair seen before is skipped, so no record is parsed twice for the same type.
  if (!m_read.insert({record, type}).second) return true;
  // Extension records are kept in m_records, which the destructor clears.
  auto* extension = new (std::nothrow) CFileRecord(owner->GetVolume());
  if (extension == nullptr || m_records.Append(extension) == 0) {
    delete extension;
    LOG_ERROR("Attribute List parse error2");
    return false;
  }
  // The extension is asked to parse only the type of this entry.
  extension->m_attrMask = 1u << index;
  if (!extension->ParseFileRecord(record)) {
    LOG_ERROR("Attribute List parse error2");
    return false;
  }
  const int64_t stored = extension->GetStoredRecordNumber();
  // The extension must name the owner as its base, and its stored number, when present (0 or
  // more), must match the referenced record.
  if (extension->GetBaseRecordNumber() != owner->GetRecordNumber() ||
      (stored >= 0 && static_cast<uint64_t>(stored) != record)) {
    LOG_ERROR("Attribute List parse error2: record %llu is not an extension of record %llu", (ull)record,
              (ull)owner->GetRecordNumber());
    return false;
  }
  extension->ParseAttrs();
  // Move the extension's attributes of the type to the owner's list.
  CSList<CAttrBase>& from = extension->m_attrList[index];
  CSList<CAttrBase>& to = owner->m_attrList[index];
  // Each moved entry is set to null in the source, so only the owner's list refers to it.
  for (auto* node = from.GetHead(); node != nullptr; node = node->next) {
    if (node->entry == nullptr) continue;
    // If an append fails partway, the attributes moved before it stay with the owner.
    if (to.Append(node->entry) == 0) {
      LOG_ERROR("Cannot move an attribute of record %llu", (ull)record);
      return false;
    }
    node->entry = nullptr;
  }
  from.Clear();
  return true;
}

template <class Base>
CAttr_AttrList<Base>::~CAttr_AttrList() {
  m_records.Clear();
}

template class CAttr_AttrList<CAttrResident>;
template class CAttr_AttrList<CAttrNonResident>;

// --------------------------------------------------------------- CAttr_Data

template <class Base>
CAttr_Data<Base>::CAttr_Data(const uint8_t* header, CFileRecord* owner) : Base(header, owner) {
  LOG_INFO("Attribute: Data (%sResident)", this->IsNonResident() ? "Non" : "");
}

template class CAttr_Data<CAttrResident>;
template class CAttr_Data<CAttrNonResident>;

// ------------------------------------------------------------- CAttr_Bitmap

template <>
CAttr_Bitmap<CAttrNonResident>::CAttr_Bitmap(const uint8_t* header, CFileRecord* owner)
    : CAttrNonResident(header, owner) {
  LOG_INFO("Attribute: Bitmap (NonResident)");
  // The bitmap is read lazily, one cluster at a time, so it needs parsed runs and a cluster size.
  if (!m_valid || !RunsParsed() || m_clusterSize == 0) return;
  m_bitmapSize = m_dataSize;
  m_bitmapBuffer = new (std::nothrow) uint8_t[m_clusterSize];
}

template <>
CAttr_Bitmap<CAttrResident>::CAttr_Bitmap(const uint8_t* header, CFileRecord* owner) : CAttrResident(header, owner) {
  LOG_INFO("Attribute: Bitmap (Resident)");
  if (!m_valid) return;
  m_bitmapSize = m_valueLength;
  // At least one byte is allocated, so a zero-length value still gets a buffer and copies 0 bytes
  // without failing.
  m_bitmapBuffer = new (std::nothrow) uint8_t[m_valueLength ? m_valueLength : 1];
  uint64_t offset = 0;
  uint32_t copied = 0;
  if (m_bitmapBuffer != nullptr && CopyOutData(&offset, m_bitmapBuffer, m_valueLength, &copied) &&
      copied == m_valueLength) {
    LOG_INFO("%u bytes of resident Bitmap data read", copied);
  } else {
    LOG_INFO("Read Resident Bitmap data failed");
    // Without a buffer, GetBit fails for every bit.
    delete[] m_bitmapBuffer;
    m_bitmapBuffer = nullptr;
  }
}

template <class Base>
CAttr_Bitmap<Base>::~CAttr_Bitmap() {
  delete[] m_bitmapBuffer;
}

template <>
bool CAttr_Bitmap<CAttrResident>::GetBit(uint64_t bit, bool* value) {
  if (m_bitmapBuffer == nullptr || bit / 8 >= m_bitmapSize) return false;
  *value = (m_bitmapBuffer[bit / 8] >> (bit % 8)) & 1;
  return true;
}

template <>
bool CAttr_Bitmap<CAttrNonResident>::GetBit(uint64_t bit, bool* value) {
  if (m_bitmapBuffer == nullptr || bit / 8 >= m_bitmapSize) return false;
  const uint64_t byte = bit / 8;
  // With 4096-byte clusters, bit 40000 lies in byte 5000, which is byte 904 of VCN 1.
  const int64_t vcn = static_cast<int64_t>(byte / m_clusterSize);
  if (vcn != m_bufferedVcn) {
    uint32_t got = 0;
    // The cache tag is cleared before reading, so a failed read never leaves stale bytes marked as
    // valid.
    m_bufferedVcn = -1;
    if (!ReadVirtualClusters(vcn, 1, m_bitmapBuffer, m_clusterSize, &got) || got < m_clusterSize) return false;
    m_bufferedVcn = vcn;
  }
  *value = (m_bitmapBuffer[byte % m_clusterSize] >> (bit % 8)) & 1;
  return true;
}

template class CAttr_Bitmap<CAttrResident>;
template class CAttr_Bitmap<CAttrNonResident>;

// ---------------------------------------------------------------- CFileName

CFileName::CFileName(const uint8_t* value, uint32_t valueLength) { SetFileName(value, valueLength); }

bool CFileName::SetFileName(const uint8_t* value, uint32_t valueLength) {
  // The value must reach at least to the name itself.
  if (valueLength < file_name::kName) return false;
  const uint32_t length = value[file_name::kNameLength];
  // The name length counts UTF-16 units of 2 bytes each; length 5 needs 10 bytes from the name's
  // offset.
  if (!InBounds(file_name::kName, 2ull * length, valueLength)) return false;
  m_fileName = value;
  m_nameLength = length;
  m_upperName.clear();
  // The upcased copy is capped at kMaxNameLength, while m_nameLength keeps the full stored length.
  const uint32_t kept = std::min(length, ntfs::kMaxNameLength);
  m_upperName.reserve(kept);
  for (uint32_t i = 0; i < kept; ++i) m_upperName.push_back(ntfs::UpcaseChar(Le16(value + file_name::kName + 2 * i)));
  return true;
}

CAttr_FileName::CAttr_FileName(const uint8_t* header, CFileRecord* owner) : CAttrResident(header, owner) {
  LOG_INFO("Attribute: File Name");
  if (!m_valid || IsNonResident() || !SetFileName(m_value, m_valueLength)) m_valid = false;
}

// ------------------------------------------------- CAttr_VolInfo, _VolName

CAttr_VolInfo::CAttr_VolInfo(const uint8_t* header, CFileRecord* owner)
    : CAttrResident(header, owner), m_volInfo(m_value) {
  LOG_INFO("Attribute: Volume Information");
  // Getters return 0 when the value is non-resident or too short.
  if (IsNonResident() || m_valueLength < ntfs::vol_info::kMinSize) m_valid = false;
}

uint8_t CAttr_VolInfo::GetMajorVersion() const { return m_valid ? m_volInfo[ntfs::vol_info::kMajorVersion] : 0; }
uint8_t CAttr_VolInfo::GetMinorVersion() const { return m_valid ? m_volInfo[ntfs::vol_info::kMinorVersion] : 0; }
uint16_t CAttr_VolInfo::GetFlags() const { return m_valid ? Le16(m_volInfo + ntfs::vol_info::kFlags) : 0; }

CAttr_VolName::CAttr_VolName(const uint8_t* header, CFileRecord* owner) : CAttrResident(header, owner) {
  LOG_INFO("Attribute: Volume Name");
  if (!m_valid || IsNonResident()) {
    m_valid = false;
    return;
  }
  // An odd trailing byte is dropped; 9 bytes give 4 characters.
  const uint32_t characters = m_valueLength / 2;
  m_name.reserve(characters);
  for (uint32_t i = 0; i < characters; ++i) m_name.push_back(Le16(m_value + 2 * i));
  m_nameAnsi = ntfs::Utf16ToUtf8(m_name);
}

// ------------------------------------------------- index root and entries

CIndexEntry::CIndexEntry(const uint8_t* entry, uint32_t entryLength) : m_entry(entry) {
  const uint16_t keyLength = Le16(entry + index_entry::kKeyLength);
  // The key must be non-empty, fit in the entry after its header and parse as a file name.
  // Otherwise this is only logged, and the entry still exists but has no name.
  if (keyLength == 0 || !InBounds(index_entry::kHeaderSize, keyLength, entryLength) ||
      !SetFileName(entry + index_entry::kHeaderSize, keyLength)) {
    LOG_INFO("No FileName stream found");
  }
}

uint64_t CIndexEntry::GetFileReference() const { return Le64(m_entry + index_entry::kReference) & ntfs::kRecordNumberMask; }

CAttr_IndexRoot::CAttr_IndexRoot(const uint8_t* header, CFileRecord* owner) : CAttrResident(header, owner) {
  LOG_INFO("Attribute: Index Root");
  // The value must be long enough to hold the index root header.
  if (!m_valid || IsNonResident() || m_valueLength < index_root::kMinSize) {
    m_valid = false;
    return;
  }
  // Roots that index anything other than file names stay valid but collect no entries.
  if (Le32(m_value + index_root::kIndexedType) != ntfs::kAttrFileName) {
    LOG_INFO("Index View not supported");
    return;
  }
  const uint8_t* indexHeader = m_value + index_root::kIndexHeader;
  const uint32_t room = m_valueLength - index_root::kIndexHeader;
  const uint32_t entriesOffset = Le32(indexHeader + index_root::kEntriesOffset);
  // The stored end of the entries is clamped to the bytes actually in the value.
  const uint32_t entriesEnd = std::min(Le32(indexHeader + index_root::kEntriesEnd), room);
  uint32_t pos = entriesOffset;
  while (InBounds(pos, index_entry::kHeaderSize, entriesEnd)) {
    const uint8_t* entry = indexHeader + pos;
    const uint16_t entryLength = Le16(entry + index_entry::kLength);
    const uint16_t flags = Le16(entry + index_entry::kFlags);
    // The entry carrying the last flag ends the walk and is not collected.
    if (flags & index_entry::kLastFlag) {
      LOG_INFO("Last Index Entry");
      break;
    }
    // The length must cover the entry's header, so pos always moves forward, and the entry must
    // end inside the entries area.
    if (entryLength < index_entry::kHeaderSize || !InBounds(pos, entryLength, entriesEnd)) {
      LOG_ERROR("Index entry of length %u does not fit the index root", entryLength);
      break;
    }
    auto* indexEntry = new (std::nothrow) CIndexEntry(entry, entryLength);
    // If an entry cannot be stored, the whole root is marked invalid.
    if (indexEntry == nullptr || Append(indexEntry) == 0) {
      delete indexEntry;
      m_valid = false;
      return;
    }
    pos += entryLength;
  }
}

CAttr_IndexAlloc::CAttr_IndexAlloc(const uint8_t* header, CFileRecord* owner) : CAttrNonResident(header, owner) {
  LOG_INFO("Attribute: Index Allocation");
  if (!m_valid) return;
  if (!RunsParsed()) {
    LOG_ERROR("Index Allocation DataRun parse error");
    return;
  }
  // The block count needs an exact multiple; 16384 bytes with 4096-byte index records give 4
  // blocks.
  if (m_indexRecordSize == 0 || m_dataSize % m_indexRecordSize != 0) {
    LOG_ERROR("Cannot calulate number of IndexBlocks, total size = %llu, unit = %u", (ull)m_dataSize,
              m_indexRecordSize);
    return;
  }
  m_indexBlocks = m_dataSize / m_indexRecordSize;
}

// ------------------------------------------------------------------- text

namespace ntfs {

char16_t UpcaseChar(char16_t c) {
  // Only ASCII and Latin-1 lowercase letters are mapped; every other unit is returned unchanged.
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  // In Latin-1 the capitals lie 0x20 below, except for 0xF7, the division sign, which has no case.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  return c;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // A high surrogate followed by a low one combines into one code point; D83D DE00 gives
    // 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner becomes U+FFFD.
      cp = 0xFFFD;
    }
    // Code points take 1, 2, 3 or 4 bytes, split at 0x80, 0x800 and 0x10000.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace ntfs
