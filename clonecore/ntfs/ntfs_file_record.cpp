/*
 * Reads one MFT file record from the volume, checks it and turns its attributes into objects.
 * ParseFileRecord reads the record number times the record size past the MFT offset and hands the
 * bytes to LoadFileRecord. LoadFileRecord takes ownership, checks the FILE magic, undoes the
 * update sequence fixups and bounds the header lengths before keeping the buffer. ParseAttrs then
 * walks the attributes inside the bytes in use and stores an object in that type's list for each
 * type selected by m_attrMask. Those objects point into m_buffer, so each path here clears them
 * before the buffer is freed or replaced.
 */
#include "ntfs_file_record.h"

#include <cstring>
#include <new>

#include "log_writer.h"
#include "ntfs_attr_walk.h"
#include "ntfs_bytes.h"
#include "ntfs_layout.h"
#include "ntfs_volume.h"

using ntfs::InBounds;
using ntfs::Le16;
using ntfs::Le32;
using ntfs::Le64;

namespace {
using ull = unsigned long long;
using sll = long long;
namespace record = ntfs::record;
}  // namespace

namespace ntfs {

namespace {
// The offset of a record's update sequence array, checked to fit; 0 when the
// array is malformed.
uint32_t CheckedUsaOffset(const uint8_t* record, uint32_t size) {
  if (size < kFixupStride || size % kFixupStride != 0) return 0;
  const uint32_t usaOffset = Le16(record + record::kUsaOffset);
  const uint32_t usaCount = Le16(record + record::kUsaCount);
  // The array holds the sequence number and then one saved word per stride, so a record of two
  // strides needs a count of 3. It must also end before the last two bytes of the first stride,
  // since those bytes are themselves replaced.
  if (usaCount != size / kFixupStride + 1 || usaOffset < 8 || usaOffset % 2 != 0 ||
      !InBounds(usaOffset, 2ull * usaCount, kFixupStride - 2)) {
    LOG_ERROR("Update sequence array (offset %#x, count %u) does not fit a record of %u bytes", usaOffset, usaCount,
              size);
    return 0;
  }
  return usaOffset;
}
}  // namespace

// Prepares a record for writing, the reverse of ApplyUpdateSequence. Each stride's last two bytes
// are saved in the array slot after the sequence number and then overwritten with that number,
// which is used as it stands.
bool ProtectUpdateSequence(uint8_t* record, uint32_t size) {
  const uint32_t usaOffset = CheckedUsaOffset(record, size);
  if (usaOffset == 0) return false;
  uint8_t* usa = record + usaOffset;
  for (uint32_t i = 0; i < size / kFixupStride; ++i) {
    uint8_t* end = record + (i + 1) * kFixupStride - 2;
    std::memcpy(usa + 2 + 2 * i, end, 2);
    std::memcpy(end, usa, 2);
  }
  return true;
}

// Undoes the fixups on a record read from disk. Each stride whose last two bytes differ from the
// sequence number is counted and logged, but every stride is restored from the array regardless.
// Returns false only when the array is malformed, leaving the record untouched.
bool ApplyUpdateSequence(uint8_t* record, uint32_t size, uint32_t* mismatches) {
  *mismatches = 0;
  const uint32_t usaOffset = CheckedUsaOffset(record, size);
  if (usaOffset == 0) return false;
  const uint32_t strides = size / kFixupStride;
  const uint8_t* usa = record + usaOffset;
  const uint16_t usn = Le16(usa);
  LOG_INFO("usn=%#x usarray=%#x", usn, Le16(usa + 2));
  for (uint32_t i = 0; i < strides; ++i) {
    uint8_t* end = record + (i + 1) * kFixupStride - 2;
    if (Le16(end) != usn) {
      ++*mismatches;
      LOG_INFO("not correct: sector=%#x usn=%#x usarray0=%#x usarray1=%#x", Le16(end), usn, Le16(usa + 2),
               strides > 1 ? Le16(usa + 4) : 0);
    }
    std::memcpy(end, usa + 2 + 2 * i, 2);
  }
  return true;
}

}  // namespace ntfs

CFileRecord::CFileRecord(CNTFSVolume* volume) : m_volume(volume) {}

// Attributes go first because they point into the buffer.
CFileRecord::~CFileRecord() {
  ClearAttrs();
  FreeBuffer();
}

void CFileRecord::ClearAttrs() {
  for (auto& list : m_attrList) list.Clear();
}

void CFileRecord::FreeBuffer() {
  delete[] m_buffer;
  m_buffer = nullptr;
  m_recordSize = 0;
  m_bytesInUse = 0;
}

// Returns a new one-record buffer that the caller must delete[]. It returns null on a zero record
// size, an overflowing offset, a failed allocation or a failed read. For example, record 5 with
// 1024-byte records lies 5120 bytes past the MFT offset.
uint8_t* CFileRecord::ReadFileRecord(uint64_t recordNumber) {
  const uint32_t size = m_volume->GetFileRecordSize();
  uint64_t offset = 0;
  if (size == 0 || !ntfs::CheckedMul(recordNumber, size, &offset) ||
      !ntfs::CheckedAdd(offset, m_volume->GetMftOffset(), &offset)) {
    return nullptr;
  }
  if (m_volume->hVolume != INVALID_HANDLE_VALUE) {
    LOG_INFO("MFTAddr is %llu, FileRecordSize is %u, fileRef is %llu, QuadPart is %lld",
             (ull)m_volume->GetMftOffset(), size, (ull)recordNumber, (sll)offset);
  }
  auto* buffer = new (std::nothrow) uint8_t[size];
  if (buffer == nullptr) return nullptr;
  if (!m_volume->ReadVolumeBytes(offset, size, buffer)) {
    delete[] buffer;
    return nullptr;
  }
  return buffer;
}

// A failed read leaves m_recordNumber with all bits set, the same marker that LoadFileRecord
// leaves on rejection.
bool CFileRecord::ParseFileRecord(uint64_t recordNumber) {
  ClearAttrs();
  FreeBuffer();
  LOG_INFO("Parsing file record %llu", (ull)recordNumber);
  uint8_t* bytes = ReadFileRecord(recordNumber);
  if (bytes == nullptr) {
    LOG_ERROR("Cannot read file record:%llu", (ull)recordNumber);
    m_recordNumber = static_cast<uint64_t>(-1);
    return false;
  }
  return LoadFileRecord(recordNumber, bytes);
}

// Takes ownership of bytes: they become m_buffer on success and are deleted on every rejection, so
// the caller frees them in neither case.
bool CFileRecord::LoadFileRecord(uint64_t recordNumber, uint8_t* bytes) {
  ClearAttrs();
  FreeBuffer();
  m_recordNumber = recordNumber;
  const uint32_t size = m_volume->GetFileRecordSize();
  auto reject = [&](const char* why) {
    LOG_ERROR("Invalid file record: %s", why);
    delete[] bytes;
    m_recordNumber = static_cast<uint64_t>(-1);
    return false;
  };
  if (bytes == nullptr) return reject("no bytes");
  if (size < ntfs::kFixupStride) return reject("record size");
  // Non-printable magic bytes are logged as '?' so the line stays readable; zero bytes are left as
  // they are.
  char magic[5] = {static_cast<char>(bytes[0]), static_cast<char>(bytes[1]), static_cast<char>(bytes[2]),
                   static_cast<char>(bytes[3]), 0};
  for (char& c : magic) {
    if (c != 0 && (c < 0x20 || c > 0x7E)) c = '?';
  }
  LOG_INFO("File record magic: %s", magic);
  if (std::memcmp(bytes + record::kMagic, "FILE", 4) != 0) {
    LOG_ERROR("Invalid file record");
    delete[] bytes;
    m_recordNumber = static_cast<uint64_t>(-1);
    return false;
  }
  uint32_t mismatches = 0;
  // The mismatch count plays no part in this decision; only a malformed array rejects the record.
  if (!ntfs::ApplyUpdateSequence(bytes, size, &mismatches)) return reject("update sequence array");
  const uint32_t inUse = Le32(bytes + record::kBytesInUse);
  const uint32_t firstAttr = Le16(bytes + record::kFirstAttr);
  // The first attribute must start inside the bytes in use. With 1024-byte records, inUse 0x1A0
  // and firstAttr 0x38 pass, but firstAttr 0x1A0 fails.
  if (inUse > size || firstAttr >= inUse) return reject("header lengths");
  m_buffer = bytes;
  m_recordSize = size;
  m_bytesInUse = inUse;
  LOG_INFO("File Record:%llu Found", (ull)recordNumber);
  return true;
}

uint64_t CFileRecord::GetBaseRecordNumber() const {
  return m_buffer ? Le64(m_buffer + record::kBaseRecord) & ntfs::kRecordNumberMask : 0;
}

// Returns -1 when no record is loaded or the update sequence array starts before
// kCurrentHeaderSize; otherwise it reads the field at kRecordNumber.
int64_t CFileRecord::GetStoredRecordNumber() const {
  if (m_buffer == nullptr || Le16(m_buffer + record::kUsaOffset) < record::kCurrentHeaderSize) return -1;
  return Le32(m_buffer + record::kRecordNumber);
}

// Rebuilds every attribute list from the loaded buffer and returns false when no record is loaded.
// A refused attribute ends the walk, and attributes stored before it may stay in the lists.
bool CFileRecord::ParseAttrs() {
  ClearAttrs();
  if (m_buffer == nullptr) return false;
  bool failed = false;
  const ntfs::AttrWalkResult walk = ntfs::WalkAttributes(
      m_buffer, m_bytesInUse, Le16(m_buffer + record::kFirstAttr), [&](const ntfs::AttrHeader& a) {
        failed = !AddAttr(a);
        return !failed;
      });
  switch (walk.end) {
    case ntfs::AttrWalkEnd::kEndMarker:
      return true;
    case ntfs::AttrWalkEnd::kPastBytesInUse:
      // The reader's rule: an attribute past the bytes in use ends the walk.
      if (walk.length != 0) {
        LOG_INFO("Attribute 0x%04X passes the bytes in use; the walk ends", walk.type);
      } else {
        LOG_INFO("Attribute walk reached the end of the bytes in use");
      }
      return true;
    case ntfs::AttrWalkEnd::kShorterThanHeader:
      LOG_ERROR("Attribute 0x%04X of length %u is shorter than its header", walk.type, walk.length);
      return false;
    // Falls through to return !failed, which is false whenever AddAttr refused an attribute.
    case ntfs::AttrWalkEnd::kStopped:
      break;
  }
  return !failed;
}

bool CFileRecord::AddAttr(const ntfs::AttrHeader& a) {
  // The type picks a list: 0x10 gives index 0, 0x30 gives 2 and 0x80 gives 7. The mask bit is
  // taken modulo 32 so the shift stays in range. The mask test comes first, so an unselected type
  // is skipped with success even when its index is out of range.
  const uint32_t index = a.type / 16 - 1;
  if (!(m_attrMask & (1u << (index % 32)))) return true;
  if (index >= ntfs::kAttrListCount) {
    LOG_ERROR("Invalid Attribute Type: 0x%04X", a.type);
    return false;
  }
  bool unhandled = false;
  // Null covers an attribute that does not fit, an object built invalid and a failed allocation;
  // unknown types still get a generic object and set unhandled.
  CAttrBase* attr = AllocAttr(a.bytes, &unhandled);
  if (attr == nullptr) {
    LOG_ERROR("Attribute Parse error:0x%04X", a.type);
    return false;
  }
  if (unhandled) LOG_INFO("Unhandled attribute:0x%04X", a.type);
  if (m_attrList[index].Append(attr) == 0) {
    // An attribute list has already moved attributes that point into its
    // extension records; drop them before the list object goes.
    ClearAttrs();
    delete attr;
    LOG_ERROR("Attribute Parse error:0x%04X", a.type);
    return false;
  }
  // After each stored attribute, every standard-information object in list 0 is checked again. A
  // compressed or encrypted flag rejects the record, while the attribute just appended stays in
  // its list until the next ClearAttrs.
  for (CAttrBase* entry : m_attrList[0]) {
    auto* stdInfo = dynamic_cast<CAttr_StdInfo*>(entry);
    if (stdInfo != nullptr &&
        (stdInfo->GetFileAttributes() & (ntfs::kFileAttributeCompressed | ntfs::kFileAttributeEncrypted))) {
      LOG_ERROR("Compressed and Encrypted file not supported yet!");
      return false;
    }
  }
  return true;
}

// Builds the caller-owned object for one attribute, or returns null. The header's common part must
// lie in the bytes in use, and its length must cover the resident or non-resident header and stay
// inside them; every attribute object relies on that bound.
CAttrBase* CFileRecord::AllocAttr(const uint8_t* header, bool* unhandled) {
  *unhandled = false;
  if (m_buffer == nullptr) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(header);
  const auto base = reinterpret_cast<uintptr_t>(m_buffer);
  // Testing at < base first keeps at - base from wrapping.
  if (at < base || !InBounds(at - base, ntfs::attr::kCommonHeaderSize, m_bytesInUse)) return nullptr;
  const uint32_t offset = static_cast<uint32_t>(at - base);
  const uint32_t length = Le32(header + ntfs::attr::kLength);
  const bool nonResident = header[ntfs::attr::kNonResident] != 0;
  if (length < (nonResident ? ntfs::attr::kNonResidentHeaderSize : ntfs::attr::kResidentHeaderSize) ||
      !InBounds(offset, length, m_bytesInUse)) {
    return nullptr;
  }
  CAttrBase* attr = nullptr;
  // Data, bitmap, attribute-list and unknown types pick their resident or non-resident base from
  // the header flag; the other types always use a fixed base.
  switch (Le32(header + ntfs::attr::kType)) {
    case ntfs::kAttrStandardInformation:
      attr = new (std::nothrow) CAttr_StdInfo(header, this);
      break;
    case ntfs::kAttrAttributeList:
      attr = nonResident ? static_cast<CAttrBase*>(new (std::nothrow) CAttr_AttrList<CAttrNonResident>(header, this))
                         : new (std::nothrow) CAttr_AttrList<CAttrResident>(header, this);
      break;
    case ntfs::kAttrFileName:
      attr = new (std::nothrow) CAttr_FileName(header, this);
      break;
    case ntfs::kAttrVolumeName:
      attr = new (std::nothrow) CAttr_VolName(header, this);
      break;
    case ntfs::kAttrVolumeInformation:
      attr = new (std::nothrow) CAttr_VolInfo(header, this);
      break;
    case ntfs::kAttrData:
      attr = nonResident ? static_cast<CAttrBase*>(new (std::nothrow) CAttr_Data<CAttrNonResident>(header, this))
                         : new (std::nothrow) CAttr_Data<CAttrResident>(header, this);
      break;
    case ntfs::kAttrIndexRoot:
      attr = new (std::nothrow) CAttr_IndexRoot(header, this);
      break;
    case ntfs::kAttrIndexAllocation:
      attr = new (std::nothrow) CAttr_IndexAlloc(header, this);
      break;
    case ntfs::kAttrBitmap:
      attr = nonResident ? static_cast<CAttrBase*>(new (std::nothrow) CAttr_Bitmap<CAttrNonResident>(header, this))
                         : new (std::nothrow) CAttr_Bitmap<CAttrResident>(header, this);
      break;
    default:
      *unhandled = true;
      attr = nonResident ? static_cast<CAttrBase*>(new (std::nothrow) CAttrNonResident(header, this))
                         : new (std::nothrow) CAttrResident(header, this);
      break;
  }
  // A constructor that found its fields out of bounds marks the object invalid; it is deleted
  // here, so callers only receive objects that passed.
  if (attr != nullptr && !attr->Valid()) {
    delete attr;
    return nullptr;
  }
  return attr;
}
