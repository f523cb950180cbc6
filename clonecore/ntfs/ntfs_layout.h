// The NTFS on-disk layout that this system reads and writes: the boot
// sector, the file record header, the attribute headers, the attribute list
// entry and the few attribute values it looks into. Offsets are in bytes from
// the start of the structure; integers on disk are little-endian and are read
// with the helpers of ntfs_bytes.h, never by casting a buffer. Every NTFS
// offset of the product is defined here once.
#pragma once

#include <cstdint>

namespace ntfs {

// Boot sector (sector 0 of the volume).
namespace boot {
constexpr uint32_t kOemId = 0x03;  // 8 bytes, "NTFS    "
constexpr uint32_t kBytesPerSector = 0x0B;
constexpr uint32_t kSectorsPerCluster = 0x0D;
constexpr uint32_t kSectorsPerTrack = 0x18;
constexpr uint32_t kHiddenSectors = 0x1C;
constexpr uint32_t kTotalSectors = 0x28;
constexpr uint32_t kMftLcn = 0x30;
constexpr uint32_t kMftMirrorLcn = 0x38;
constexpr uint32_t kFileRecordSize = 0x40;   // signed: v >= 1 clusters, else 2^-v bytes
constexpr uint32_t kIndexRecordSize = 0x44;  // same rule
}  // namespace boot

// File record header (one MFT record).
namespace record {
constexpr uint32_t kMagic = 0x00;  // 4 bytes, "FILE"
constexpr uint32_t kUsaOffset = 0x04;
constexpr uint32_t kUsaCount = 0x06;
constexpr uint32_t kFirstAttr = 0x14;
constexpr uint32_t kFlags = 0x16;
constexpr uint32_t kBytesInUse = 0x18;
constexpr uint32_t kBytesAllocated = 0x1C;
constexpr uint32_t kBaseRecord = 0x20;  // file reference; 0 in a base record
constexpr uint32_t kNextAttrId = 0x28;
constexpr uint32_t kRecordNumber = 0x2C;  // only in headers of the current layout
// Headers of the current layout end here and put their update sequence
// array here, after the record's own number; older ones put it at 0x2A.
constexpr uint32_t kCurrentHeaderSize = 0x30;
// The smallest header that holds every field up to the next attribute id.
constexpr uint32_t kOldestHeaderSize = 0x28;
constexpr uint16_t kInUseFlag = 0x01;
}  // namespace record

// Records of the MFT's own files that the receiver reads besides $Bitmap
// (MFT_IDX_BITMAP, 6).
constexpr uint64_t kMftMirrRecord = 1;
constexpr uint64_t kBadClusRecord = 8;

// A file reference: the record number in the low 48 bits, the sequence
// number in the top 16.
constexpr uint64_t kRecordNumberMask = 0xFFFFFFFFFFFFull;

// Attribute header: the common part, then the resident or non-resident part.
namespace attr {
constexpr uint32_t kType = 0x00;
constexpr uint32_t kLength = 0x04;
constexpr uint32_t kNonResident = 0x08;  // 0 resident, 1 non-resident
constexpr uint32_t kNameLength = 0x09;   // characters
constexpr uint32_t kNameOffset = 0x0A;
// The common part; enough to read the type, length and resident flag.
constexpr uint32_t kCommonHeaderSize = 0x10;
// Resident part.
constexpr uint32_t kValueLength = 0x10;
constexpr uint32_t kValueOffset = 0x14;
constexpr uint32_t kResidentHeaderSize = 0x18;
// Non-resident part.
constexpr uint32_t kStartVcn = 0x10;
constexpr uint32_t kLastVcn = 0x18;
constexpr uint32_t kRunOffset = 0x20;
constexpr uint32_t kCompressionUnit = 0x22;
constexpr uint32_t kAllocatedSize = 0x28;
constexpr uint32_t kDataSize = 0x30;
constexpr uint32_t kInitializedSize = 0x38;
constexpr uint32_t kNonResidentHeaderSize = 0x40;
// Attributes start on 8-byte boundaries and their lengths are multiples of 8.
constexpr uint32_t kAlign = 8;
static_assert(kValueOffset + 2 <= kResidentHeaderSize && kInitializedSize + 8 == kNonResidentHeaderSize);
static_assert(kNameOffset + 2 <= kCommonHeaderSize && kNonResident < kCommonHeaderSize);
}  // namespace attr

// Attribute types.
constexpr uint32_t kAttrStandardInformation = 0x10;
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrVolumeName = 0x60;
constexpr uint32_t kAttrVolumeInformation = 0x70;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrBitmap = 0xB0;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;  // ends the attributes of a record

// $ATTRIBUTE_LIST entry (read as a 32-byte unit).
namespace attr_list {
constexpr uint32_t kType = 0x00;
constexpr uint32_t kLength = 0x04;
constexpr uint32_t kStartVcn = 0x08;
constexpr uint32_t kReference = 0x10;
constexpr uint32_t kId = 0x18;
constexpr uint32_t kEntrySize = 32;
// The shortest entry: its fixed fields up to the name.
constexpr uint32_t kEntryMinLength = 0x1A;
}  // namespace attr_list

// $STANDARD_INFORMATION value.
namespace std_info {
constexpr uint32_t kFileAttributes = 0x20;
constexpr uint32_t kMinSize = kFileAttributes + 4;
}  // namespace std_info
// $STANDARD_INFORMATION file attribute bits that the reader refuses.
constexpr uint32_t kFileAttributeCompressed = 0x800;
constexpr uint32_t kFileAttributeEncrypted = 0x4000;

// $FILE_NAME value.
namespace file_name {
constexpr uint32_t kNameLength = 0x40;  // characters
constexpr uint32_t kName = 0x42;        // UTF-16LE
}  // namespace file_name

// $VOLUME_INFORMATION value.
namespace vol_info {
constexpr uint32_t kMajorVersion = 0x08;
constexpr uint32_t kMinorVersion = 0x09;
constexpr uint32_t kFlags = 0x0A;
constexpr uint32_t kMinSize = 0x0C;
}  // namespace vol_info

// $INDEX_ROOT value: the indexed type, then the index header; the index
// header gives the entries' offset and end, relative to itself.
namespace index_root {
constexpr uint32_t kIndexedType = 0x00;
constexpr uint32_t kIndexHeader = 0x10;
constexpr uint32_t kEntriesOffset = 0x00;  // in the index header
constexpr uint32_t kEntriesEnd = 0x04;     // in the index header
constexpr uint32_t kMinSize = 0x20;
}  // namespace index_root

// Index entry: file reference, entry length, key length, flags, key.
namespace index_entry {
constexpr uint32_t kReference = 0x00;
constexpr uint32_t kLength = 0x08;
constexpr uint32_t kKeyLength = 0x0A;
constexpr uint32_t kFlags = 0x0C;
constexpr uint32_t kHeaderSize = 0x10;
constexpr uint16_t kLastFlag = 0x02;
}  // namespace index_entry

}  // namespace ntfs
