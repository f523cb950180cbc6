// CFileRecord: one record of an NTFS master file table, read, checked and
// repaired with its update-sequence fix-up, and parsed into one attribute
// object per selected attribute type. An attribute list is followed into the
// extension records it names.
//
// The calling order is: construct, set m_attrMask, ParseFileRecord,
// ParseAttrs, then walk the lists. Both parse steps may be repeated; each
// first deletes the attributes of the previous parse. Not thread-safe.
#pragma once

#include <cstdint>

#include "ntfs_attr_walk.h"
#include "ntfs_attributes.h"
#include "slist.h"

class CNTFSVolume;

namespace ntfs {
constexpr uint32_t kAttrListCount = 16;
// The update-sequence fix-up protects every 512-byte stride of a record,
// whatever the sector size.
constexpr uint32_t kFixupStride = 512;

// Repairs a record in place: checks the update sequence array against the
// record (its count must be size / 512 + 1 and it must lie inside the first
// stride) and puts each stride's true last two bytes back. A stride whose end
// does not hold the update sequence number is logged and counted in
// *mismatches, and still repaired. False when the array is malformed (the
// record is then unchanged).
bool ApplyUpdateSequence(uint8_t* record, uint32_t size, uint32_t* mismatches);
// The reverse, for a record about to be written: stores each stride's last
// two bytes in the update sequence array and the update sequence number over
// them. The same checks on the array; false (record unchanged) when it is
// malformed.
bool ProtectUpdateSequence(uint8_t* record, uint32_t size);
}  // namespace ntfs

class CFileRecord {
 public:
  // The volume must outlive the record; it gives the geometry and the reads.
  explicit CFileRecord(CNTFSVolume* volume);
  virtual ~CFileRecord();
  CFileRecord(const CFileRecord&) = delete;
  CFileRecord& operator=(const CFileRecord&) = delete;

  // Reads record recordNumber, checks its magic and fixes it up.
  bool ParseFileRecord(uint64_t recordNumber);
  // A new buffer (delete[]) with the raw bytes of the record, or null.
  uint8_t* ReadFileRecord(uint64_t recordNumber);
  // ParseFileRecord's checks on bytes the caller already has: bytes (new[],
  // the volume's file record size, taken over in every case) stand for
  // record recordNumber.
  bool LoadFileRecord(uint64_t recordNumber, uint8_t* bytes);
  // Builds the attribute objects of the buffered record.
  bool ParseAttrs();
  // The attribute factory; null when the object cannot be built or its
  // fields do not fit inside the record.
  CAttrBase* AllocAttr(const uint8_t* header, bool* unhandled);

  CNTFSVolume* GetVolume() const { return m_volume; }
  uint64_t GetRecordNumber() const { return m_recordNumber; }
  const uint8_t* GetBuffer() const { return m_buffer; }
  uint32_t GetRecordSize() const { return m_recordSize; }
  // The record's bytes in use (bounded by its size); 0 without a record.
  uint32_t GetBytesInUse() const { return m_bytesInUse; }
  // The base record this record extends (low 48 bits; 0 for a base record).
  uint64_t GetBaseRecordNumber() const;
  // The record's own number as stored in its header, or -1 when the header
  // has none (records of the oldest layout).
  int64_t GetStoredRecordNumber() const;
  // Deletes the attributes of every list.
  void ClearAttrs();

  // Bit i selects attribute type (i + 1) * 0x10.
  uint32_t m_attrMask = 0xFFFFFFFF;
  // List i holds the attributes of type (i + 1) * 0x10.
  CSList<CAttrBase> m_attrList[ntfs::kAttrListCount];

 private:
  void FreeBuffer();
  // Builds and appends the object of one walked attribute when the mask
  // selects its type; false (logged) ends the parse.
  bool AddAttr(const ntfs::AttrHeader& a);

  CNTFSVolume* m_volume;
  uint8_t* m_buffer = nullptr;
  uint32_t m_recordSize = 0;
  uint32_t m_bytesInUse = 0;
  uint64_t m_recordNumber = static_cast<uint64_t>(-1);
};
