// The attributes of an NTFS file record: one object per attribute that a
// CFileRecord selects, built by CFileRecord::AllocAttr. An attribute object
// points into the record buffer that holds it; every field it reads was
// bounded by the record's bytes in use and by the attribute's own length
// when the object was built. Objects whose fields do not fit are built
// invalid (Valid() false) and refused by the factory.
//
// Text on disk is UTF-16LE and is kept as char16_t. Not thread-safe: a
// record and its attributes are used by one thread at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ntfs_data_run.h"
#include "ntfs_layout.h"
#include "slist.h"
#include "win_types.h"

class CNTFSVolume;
class CFileRecord;

namespace ntfs {
// Longest name kept by CFileName, in characters.
constexpr uint32_t kMaxNameLength = 260;
// Largest attribute list read (NTFS keeps them well below this).
constexpr uint64_t kMaxAttrListSize = 256 * 1024;
}  // namespace ntfs

// The common part of every attribute.
class CAttrBase {
 public:
  CAttrBase(const uint8_t* header, CFileRecord* owner);
  virtual ~CAttrBase() = default;
  CAttrBase(const CAttrBase&) = delete;
  CAttrBase& operator=(const CAttrBase&) = delete;

  // The attribute's data can be read.
  virtual bool RunsParsed() = 0;
  // The data size; the allocated size goes to *allocatedSize when not null.
  virtual uint64_t QueryDataSize(uint64_t* allocatedSize) = 0;
  // Copies up to length bytes of data from byte *offset (not advanced) into
  // buffer; *copied is the number copied.
  virtual bool CopyOutData(uint64_t* offset, uint8_t* buffer, uint32_t length, uint32_t* copied) = 0;

  const uint8_t* GetHeader() const { return m_header; }
  uint32_t GetType() const;
  uint32_t GetLength() const { return m_length; }
  bool IsNonResident() const;
  CFileRecord* GetOwner() const { return m_owner; }
  // False when the attribute's fields do not fit inside it.
  bool Valid() const { return m_valid; }

 protected:
  const uint8_t* m_header;
  uint16_t m_bytesPerSector;
  uint32_t m_clusterSize;
  uint32_t m_indexRecordSize;
  HANDLE m_hVolume;
  CFileRecord* m_owner;
  CNTFSVolume* m_volume;
  uint32_t m_length;  // the attribute's length, already bounded by the record
  bool m_valid = true;
};

class CAttrResident : public CAttrBase {
 public:
  CAttrResident(const uint8_t* header, CFileRecord* owner);
  bool RunsParsed() override { return true; }
  uint64_t QueryDataSize(uint64_t* allocatedSize) override;
  bool CopyOutData(uint64_t* offset, uint8_t* buffer, uint32_t length, uint32_t* copied) override;

  const uint8_t* GetValue() const { return m_value; }
  uint32_t GetValueLength() const { return m_valueLength; }

 protected:
  const uint8_t* m_residentHeader;
  const uint8_t* m_value = nullptr;
  uint32_t m_valueLength = 0;
};

class CAttrNonResident : public CAttrBase {
 public:
  CAttrNonResident(const uint8_t* header, CFileRecord* owner);
  ~CAttrNonResident() override;
  bool RunsParsed() override { return m_runsParsed != 0; }
  uint64_t QueryDataSize(uint64_t* allocatedSize) override;
  bool CopyOutData(uint64_t* offset, uint8_t* buffer, uint32_t length, uint32_t* copied) override;

  // Decodes the run list into the run list of this object; false leaves it
  // empty.
  bool ParseDataRun();
  // Reads count clusters from vcn (relative to this extent) into buffer;
  // sparse clusters read as zeros. *bytesRead tells how much was read: a read
  // that stopped early is reported only through it.
  bool ReadVirtualClusters(uint64_t vcn, uint32_t count, uint8_t* buffer, uint32_t bufferSize, uint32_t* bytesRead);

  uint64_t GetStartVcn() const { return m_startVcn; }
  uint64_t GetLastVcn() const { return m_lastVcn; }
  // Clusters the extent covers: last VCN - start VCN + 1.
  uint64_t GetExtentClusters() const { return m_extentClusters; }
  CSList<tagDataRun_Entry>& GetRuns() { return m_runs; }

 protected:
  const uint8_t* m_nonResidentHeader;
  CSList<tagDataRun_Entry> m_runs;
  int32_t m_runsParsed = 0;
  uint8_t* m_clusterBuffer = nullptr;  // one cluster, owned
  uint64_t m_startVcn = 0;
  uint64_t m_lastVcn = 0;
  uint64_t m_extentClusters = 0;
  uint64_t m_dataSize = 0;
  uint64_t m_allocatedSize = 0;
};

class CAttr_StdInfo : public CAttrResident {
 public:
  CAttr_StdInfo(const uint8_t* header, CFileRecord* owner);
  uint32_t GetFileAttributes() const;

 private:
  const uint8_t* m_stdInfo;
};

// The extension records an attribute list names, read when it is built:
// their attributes of the owner's selected types move to the owner's lists.
template <class Base>
class CAttr_AttrList : public Base {
 public:
  CAttr_AttrList(const uint8_t* header, CFileRecord* owner);
  ~CAttr_AttrList() override;
  CSList<CFileRecord>& GetExtensionRecords() { return m_records; }

 private:
  // Handles one 32-byte entry; false ends the reading.
  bool HandleEntry(const uint8_t* entry);
  CSList<CFileRecord> m_records;
  std::set<std::pair<uint64_t, uint32_t>> m_read;  // (record, type) already read
};

template <class Base>
class CAttr_Data : public Base {
 public:
  CAttr_Data(const uint8_t* header, CFileRecord* owner);
};

template <class Base>
class CAttr_Bitmap : public Base {
 public:
  CAttr_Bitmap(const uint8_t* header, CFileRecord* owner);
  ~CAttr_Bitmap() override;
  uint64_t GetBitmapSize() const { return m_bitmapSize; }
  // Bit `bit` of the data into *value; false when it cannot be read.
  bool GetBit(uint64_t bit, bool* value);

 private:
  uint64_t m_bitmapSize = 0;
  uint8_t* m_bitmapBuffer = nullptr;  // resident: the value; non-resident: one cluster
  int64_t m_bufferedVcn = -1;         // the cluster in m_bitmapBuffer (non-resident)
};

// A $FILE_NAME value and an upper-case copy of its name.
class CFileName {
 public:
  CFileName() = default;
  // value: valueLength bytes of a $FILE_NAME value.
  CFileName(const uint8_t* value, uint32_t valueLength);
  virtual ~CFileName() = default;
  CFileName(const CFileName&) = delete;
  CFileName& operator=(const CFileName&) = delete;

  const uint8_t* GetFileNameValue() const { return m_fileName; }
  const std::u16string& GetUpperName() const { return m_upperName; }
  uint32_t GetNameLength() const { return m_nameLength; }
  bool HasName() const { return m_fileName != nullptr; }

 protected:
  // Takes the name of a $FILE_NAME value; false when it does not fit.
  bool SetFileName(const uint8_t* value, uint32_t valueLength);

 private:
  const uint8_t* m_fileName = nullptr;
  std::u16string m_upperName;
  uint32_t m_nameLength = 0;
};

class CAttr_FileName : public CAttrResident, public CFileName {
 public:
  CAttr_FileName(const uint8_t* header, CFileRecord* owner);
};

class CAttr_VolInfo : public CAttrResident {
 public:
  CAttr_VolInfo(const uint8_t* header, CFileRecord* owner);
  uint8_t GetMajorVersion() const;
  uint8_t GetMinorVersion() const;
  uint16_t GetFlags() const;

 private:
  const uint8_t* m_volInfo;
};

class CAttr_VolName : public CAttrResident {
 public:
  CAttr_VolName(const uint8_t* header, CFileRecord* owner);
  const std::u16string& GetName() const { return m_name; }
  // The name in the system's code page (UTF-8 here).
  const std::string& GetNameAnsi() const { return m_nameAnsi; }

 private:
  std::u16string m_name;
  std::string m_nameAnsi;
};

// One entry of an index of file names.
class CIndexEntry : public CFileName {
 public:
  // entry: entryLength bytes of an index entry (already bounded).
  CIndexEntry(const uint8_t* entry, uint32_t entryLength);
  const uint8_t* GetEntry() const { return m_entry; }
  // The record number of the file the entry names (low 48 bits).
  uint64_t GetFileReference() const;

 private:
  const uint8_t* m_entry;
};

class CAttr_IndexRoot : public CAttrResident, public CSList<CIndexEntry> {
 public:
  CAttr_IndexRoot(const uint8_t* header, CFileRecord* owner);
};

class CAttr_IndexAlloc : public CAttrNonResident {
 public:
  CAttr_IndexAlloc(const uint8_t* header, CFileRecord* owner);
  uint64_t GetIndexBlockCount() const { return m_indexBlocks; }

 private:
  uint64_t m_indexBlocks = 0;
};

namespace ntfs {
// UTF-16LE code units to UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf16ToUtf8(const std::u16string& text);
// Upper case of one UTF-16 code unit (ASCII and Latin-1 letters).
char16_t UpcaseChar(char16_t c);
}  // namespace ntfs
