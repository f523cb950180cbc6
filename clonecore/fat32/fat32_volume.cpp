/*
 * Reads and checks a FAT32 boot sector and describes the volume for copying as one run covering
 * every sector. ReadBpbData() reads the first 512 bytes through the open volume handle and also
 * takes the total sector count; ReadBpbData(bool) reads sector 0 through ReadDisk and takes only
 * the geometry. Both fill m_pBpb, pass it through CheckBootSector and only then TakeGeometry, so
 * bytes per sector and sectors per cluster stay zero until a sector is accepted. GetValidBlocks
 * reports m_totalSectorsFat, which only the handle path sets.
 */
#include "fat32_volume.h"

#include <cstring>
#include <limits>
#include <new>

#include "file_api.h"
#include "little_endian.h"
#include "log_writer.h"

namespace {

constexpr size_t kBootSectorSize = 512;
constexpr size_t kBytesPerSectorAt = 0x0B;
constexpr size_t kSectorsPerClusterAt = 0x0D;
constexpr size_t kTotalSectorsAt = 0x20;
constexpr size_t kTotalSectors16At = 0x13;  // used instead by small volumes
constexpr size_t kTypeAt = 0x52;
constexpr size_t kTypeLength = 8;
constexpr size_t kSignatureAt = 0x1FE;
constexpr uint32_t kMinSectorSize = 512;
// Accepted sector sizes are the powers of two from 512 to 4096: 512, 1024, 2048, 4096.
constexpr uint32_t kMaxSectorSize = 4096;

// v & (v - 1) clears the lowest set bit, leaving 0 only for a single bit: 8 & 7 = 0, but 6 & 5 =
// 4.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// Allocated without throwing; on failure m_pBpb stays null and both ReadBpbData forms return false
// at once.
CFAT32Volume::CFAT32Volume() : m_pBpb(new (std::nothrow) FAT32_BPB_T) {
  if (m_pBpb == nullptr) {
    LOG_ERROR("New FAT32_BPB_T failed");
    LOG_ERROR("CFAT32Volume init error");
    return;
  }
  std::memset(m_pBpb, 0, sizeof *m_pBpb);
}

CFAT32Volume::~CFAT32Volume() { delete m_pBpb; }

bool CFAT32Volume::CheckBootSector() {
  const uint8_t* b = m_pBpb->bytes;
  const uint16_t bytesPerSector = byteorder::GetLe16(b + kBytesPerSectorAt);
  const uint8_t sectorsPerCluster = b[kSectorsPerClusterAt];
  LOG_INFO("ReadBpbData bytesSec=%u, secClus=%u", bytesPerSector, sectorsPerCluster);
  // Byte 510 must be 0x55 and byte 511 0xAA.
  if (b[kSignatureAt] != 0x55 || b[kSignatureAt + 1] != 0xAA) {
    LOG_ERROR("Boot sector is invalid");
    return false;
  }
  char type[kTypeLength + 1] = {};  // the field has no terminator of its own
  std::memcpy(type, b + kTypeAt, kTypeLength);
  // Only the first five characters count, so "FAT32   " passes while FAT16 and NTFS labels are
  // refused and logged.
  if (std::strncmp(type, "FAT32", 5) != 0) {
    LOG_ERROR("Boot sector:is not FAT32[%s]", type);
    return false;
  }
  // Later code divides by both values.
  if (!PowerOfTwo(bytesPerSector) || bytesPerSector < kMinSectorSize || bytesPerSector > kMaxSectorSize ||
      !PowerOfTwo(sectorsPerCluster)) {
    LOG_ERROR("Boot sector is invalid");
    return false;
  }
  // With both counts 0 the copy would have nothing to copy and succeed.
  if (byteorder::GetLe32(b + kTotalSectorsAt) == 0 && byteorder::GetLe16(b + kTotalSectors16At) == 0) {
    LOG_ERROR("Boot sector is invalid");
    return false;
  }
  return true;
}

void CFAT32Volume::TakeGeometry(bool withTotalSectors) {
  const uint8_t* b = m_pBpb->bytes;
  m_sectorsPerCluster = b[kSectorsPerClusterAt];
  m_bytesPerSector = byteorder::GetLe16(b + kBytesPerSectorAt);
  // Computed in 32 bits: 4096 * 128 = 524288 would not fit 16 bits.
  m_clusterSize = static_cast<uint32_t>(m_bytesPerSector) * m_sectorsPerCluster;
  if (!withTotalSectors) return;
  // Formatters put the count of a small volume in the 16-bit field and leave
  // the 32-bit one 0; a total of 0 would copy nothing and report success.
  m_totalSectorsFat = byteorder::GetLe32(b + kTotalSectorsAt);
  if (m_totalSectorsFat == 0) m_totalSectorsFat = byteorder::GetLe16(b + kTotalSectors16At);
}

// The bool is not used; this form reads through ReadDisk and leaves m_totalSectorsFat as it was, 0
// on a fresh object.
bool CFAT32Volume::ReadBpbData(bool) {
  if (m_pBpb == nullptr) return false;
  if (!ReadDisk(0, 1, m_pBpb->bytes)) {
    LOG_ERROR("ReadFile error");
    return false;
  }
  if (!CheckBootSector()) return false;
  TakeGeometry(false);
  LOG_INFO("Read bpb success");
  return true;
}

bool CFAT32Volume::ReadBpbData() {
  if (m_pBpb == nullptr) return false;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  // Other reads on the handle move its position, so it is put back at byte 0 first.
  if (!SetFilePointerEx(hVolume, zero, nullptr, FILE_BEGIN)) {
    LOG_ERROR("SetFilePointer error[%#lx]", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  DWORD done = 0;
  // A short read counts as failure, like an error.
  if (!ReadFile(hVolume, m_pBpb->bytes, kBootSectorSize, &done, nullptr) || done != kBootSectorSize) {
    LOG_ERROR("ReadFile error[%#lx], num =%lu", static_cast<unsigned long>(GetLastError()), static_cast<unsigned long>(done));
    return false;
  }
  if (!CheckBootSector()) return false;
  TakeGeometry(true);
  LOG_INFO("Read bpb success");
  return true;
}

bool CFAT32Volume::ReadDataToBuffer(uint64_t start, uint64_t count, void* buffer) {
  if (buffer == nullptr) {
    LOG_ERROR("Readbuf is NULL");
    return false;
  }
  // 0 until a boot sector has been accepted, so reads before ReadBpbData are refused here.
  const uint64_t sectorSize = m_bytesPerSector;
  // The byte count must fit one read and the offset must not wrap.
  if (sectorSize == 0 || count > std::numeric_limits<uint32_t>::max() / sectorSize ||
      start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / sectorSize) {
    LOG_ERROR("Read file sectors[%#llx], error[%#lx]", static_cast<unsigned long long>(start), static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    return false;
  }
  LARGE_INTEGER offset;
  offset.QuadPart = static_cast<LONGLONG>(start * sectorSize);
  if (!SetFilePointerEx(hVolume, offset, nullptr, FILE_BEGIN)) {
    LOG_ERROR("SetFilePointer error[%#lx]!", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  const DWORD size = static_cast<DWORD>(count * sectorSize);
  DWORD done = 0;
  if (!ReadFile(hVolume, buffer, size, &done, nullptr) || done != size) {
    // When ReadFile returned fewer bytes yet left the last error at ERROR_SUCCESS,
    // ERROR_HANDLE_EOF is logged in its place.
    const DWORD error = GetLastError() == ERROR_SUCCESS ? ERROR_HANDLE_EOF : GetLastError();
    LOG_ERROR("Read file sectors[%#llx], error[%#lx]", static_cast<unsigned long long>(start), static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

bool CFAT32Volume::OpenAndReadVolumeInfo(const WCHAR* volName, char letter) {
  LOG_INFO(">>OpenAndReadVolumeInfo FAT32:_volname=%ls, _pathname=%c", volName ? volName : L"", letter);
  // Any other character is ignored, leaving m_driveLetter as it was.
  if (letter >= 'A' && letter <= 'Z') m_driveLetter = letter;
  if (!OpenVolume(volName, 0)) {
    LOG_ERROR("Fat32 OpenVolume [%ls] ERROR!", volName ? volName : L"");
    return false;
  }
  if (!ReadBpbData()) {
    LOG_ERROR("Fat32 Volume [%ls] ReadBpbData ERROR!", volName);
    return false;
  }
  return true;
}

// Returns 0 for null arguments, 1 when the run cannot be allocated or appended, 2 with one run
// added; a 16 MiB volume of 512-byte sectors gives a run of 32768 sectors from sector 0.
int CFAT32Volume::GetValidBlocks(CSList<tagValid_Cluster>* list, uint32_t* total) {
  if (list == nullptr || total == nullptr) {
    LOG_ERROR("GetValidBlocks parameters error:_pValidClusterList=%#x, _totalBlocks=%#x",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(list)),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(total)));
    return 0;
  }
  auto* run = new (std::nothrow) tagValid_Cluster{m_totalSectorsFat, 0};
  if (run == nullptr) return 1;
  // A failed Append leaves the entry with the caller, so it is deleted here.
  if (!list->Append(run)) {
    delete run;
    return 1;
  }
  *total = m_totalSectorsFat;
  LOG_INFO("dwTotalConvertSectors=%u, TotalSize=%u", m_totalSectorsFat, *total);
  return 2;
}
