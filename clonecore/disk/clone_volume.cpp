/*
 * Implements the parts of a volume shared by every file system: opening and closing the volume
 * device handle, reading its place on the disk into the owned partition record, and moving whole
 * sectors of the partition through the shared CHardDisk. GetPartitionInfo must fill pPartition
 * before ReadDisk or WriteDisk can pass DiskRange, and pHardDisk must be set by the creator. Each
 * transfer is checked by DiskRange first, so a range outside the partition never reaches the disk.
 * A refused range is only logged, with sums that saturate instead of wrapping.
 */
#include "clone_volume.h"

#include <cwchar>
#include <limits>
#include <new>

#include "code_page.h"
#include "file_api.h"
#include "ioctl.h"
#include "log_writer.h"
#include "overflow.h"

bool stPartitionInfo::SetVolumeName(const WCHAR* name) {
  WCHAR* copy = nullptr;
  // A null name leaves copy null, so the old name is freed and the field cleared.
  if (name != nullptr) {
    const size_t length = std::wcslen(name);
    copy = new (std::nothrow) WCHAR[length + 1];
    if (copy == nullptr) return false;
    std::wmemcpy(copy, name, length + 1);
  }
  // The old name is freed only after the copy succeeded, so a failed allocation keeps it.
  delete[] volumeName;
  volumeName = copy;
  return true;
}

CloneVolume::~CloneVolume() {
  // Drops this volume's share of the disk; the disk object itself goes away only with its last
  // owner.
  pHardDisk.reset();
  delete pPartition;
  pPartition = nullptr;
}

bool CloneVolume::OpenVolume(const WCHAR* volName, int openFlag) {
  if (hVolume != INVALID_HANDLE_VALUE) {
    LOG_ERROR("Cannot open volume %ls", volName ? volName : L"");
    CloseVolume();
    return false;
  }
  DWORD access = 0;
  DWORD attributes = 0;
  // Any flag other than 0 or 1 is refused before a handle is opened.
  if (openFlag == 0) {
    access = GENERIC_READ;
    attributes = FILE_ATTRIBUTE_READONLY;
  } else if (openFlag == 1) {
    access = GENERIC_READ | GENERIC_WRITE;
    attributes = FILE_ATTRIBUTE_NORMAL;
  } else {
    LOG_ERROR("openflag error:%d", openFlag);
    return false;
  }
  if (volName == nullptr) {
    LOG_ERROR("createfile error[%#lx]", static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    return false;
  }
  HANDLE handle = CreateFileW(volName, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    LOG_ERROR("createfile error[%#lx]", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  hVolume = handle;
  LOG_INFO("CreateFile volume=%ls success", volName);
  return true;
}

bool CloneVolume::OpenVolume(const char* volName, int openFlag) {
  WCHAR wide[MAX_PATH + 1];
  // The count includes the terminator, and a name too long for the buffer makes the conversion
  // return 0, so it fails here.
  if (volName == nullptr || MultiByteToWideChar(CP_ACP, 0, volName, -1, wide, MAX_PATH + 1) == 0) {
    LOG_ERROR("MultiByteToWideChar error");
    return false;
  }
  if (!OpenVolume(wide, openFlag)) {
    LOG_ERROR("OpenVolume error");
    return false;
  }
  return true;
}

bool CloneVolume::CloseVolume() {
  if (hVolume != INVALID_HANDLE_VALUE) {
    CloseHandle(hVolume);
    hVolume = INVALID_HANDLE_VALUE;
  }
  return true;
}

bool CloneVolume::GetPartitionInfo(uint32_t* diskNumber) {
  if (pPartition == nullptr || hVolume == INVALID_HANDLE_VALUE || diskNumber == nullptr) {
    LOG_ERROR("pPartition is nullptr or hVolume is INVALID_HANDLE_VALUE, hVolume=%d, devNum=%d",
              static_cast<int>(reinterpret_cast<intptr_t>(hVolume)),
              static_cast<int>(reinterpret_cast<intptr_t>(diskNumber)));
    return false;
  }
  PARTITION_INFORMATION_EX info{};
  DWORD returned = 0;
  // The partition's offset and length both come from this control code on the volume handle.
  if (!DeviceIoControl(hVolume, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof info, &returned,
                       nullptr)) {
    LOG_ERROR("IOCTL_DISK_GET_PARTITION_INFO_EX failed");
    return false;
  }
  STORAGE_DEVICE_NUMBER number{};
  // The disk and partition numbers come from a second control code on the same handle.
  if (!DeviceIoControl(hVolume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                       nullptr)) {
    LOG_ERROR("IOCTL_STORAGE_GET_DEVICE_NUMBER failed");
    return false;
  }
  pPartition->begin = static_cast<uint64_t>(info.StartingOffset.QuadPart);
  // end is one byte past the partition, so the range is [begin, end).
  pPartition->end = static_cast<uint64_t>(info.StartingOffset.QuadPart) + static_cast<uint64_t>(info.PartitionLength.QuadPart);
  pPartition->diskNumber = number.DeviceNumber;
  pPartition->partitionNumber = number.PartitionNumber;
  *diskNumber = number.DeviceNumber;
  return true;
}

// The checks use no product that can overflow: the start must lie within the
// partition's whole sectors and the count within the rest, and the byte count
// must fit one transfer.
bool CloneVolume::DiskRange(uint64_t startSector, uint32_t sectorCount, uint64_t* offset, uint32_t* size) const {
  // An inverted record would make the subtraction below wrap, so it is refused.
  if (pPartition == nullptr || !pHardDisk || pPartition->end < pPartition->begin) return false;
  const uint64_t sectorSize = pHardDisk->GetSectorSize();
  if (sectorSize == 0) return false;
  // Only whole sectors count; a trailing partial sector is never addressable.
  const uint64_t sectors = (pPartition->end - pPartition->begin) / sectorSize;
  // Example: 512-byte sectors and a 4096-byte partition give 8 sectors; start 6 with count 2
  // passes (2 <= 8 - 6), count 3 fails. Written as a difference, the test cannot overflow.
  if (startSector > sectors || sectorCount > sectors - startSector) return false;
  // This cannot overflow: the count is at most 32 bits and the sector size comes from a 32-bit
  // field.
  const uint64_t bytes = uint64_t{sectorCount} * sectorSize;
  // A single ReadFile or WriteFile takes a 32-bit size.
  if (bytes > std::numeric_limits<uint32_t>::max()) return false;
  *offset = pPartition->begin + startSector * sectorSize;
  *size = static_cast<uint32_t>(bytes);
  return true;
}

namespace {
// a + b * c for the boundary messages, saturating instead of wrapping.
unsigned long long Saturated(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t product = 0;
  uint64_t sum = 0;
  // Either step overflowing yields the largest value, so the log shows a maximum rather than a
  // small wrapped number.
  if (MulOverflows(b, c, &product) || AddOverflows(product, a, &sum)) return std::numeric_limits<unsigned long long>::max();
  return sum;
}
}  // namespace

bool CloneVolume::ReadDisk(uint64_t startSector, uint32_t sectorCount, uint8_t* buffer) {
  uint64_t offset = 0;
  uint32_t size = 0;
  if (!DiskRange(startSector, sectorCount, &offset, &size)) {
    // The fallbacks exist only for the message; with no disk or partition, DiskRange has already
    // failed.
    const uint64_t sectorSize = pHardDisk ? pHardDisk->GetSectorSize() : CHardDisk::kSectorSize;
    const uint64_t begin = pPartition ? pPartition->begin : 0;
    const unsigned long long end = pPartition ? pPartition->end : 0;
    const unsigned long long last = Saturated(Saturated(begin, startSector, sectorSize), sectorCount, sectorSize);
    LOG_ERROR("Over the volume boundary: begin+size:%llu, endoffset:%llu", last, end);
    return false;
  }
  // offset and size were set by DiskRange, which also proved that pHardDisk is non-null.
  return pHardDisk->ReadDiskBySector(offset, size, buffer);
}

bool CloneVolume::WriteDisk(uint64_t startSector, uint32_t sectorCount, const uint8_t* buffer) {
  uint64_t offset = 0;
  uint32_t size = 0;
  if (!DiskRange(startSector, sectorCount, &offset, &size)) {
    const unsigned long long sectorSize = pHardDisk ? pHardDisk->GetSectorSize() : CHardDisk::kSectorSize;
    LOG_ERROR("Over the volume boundary: beginOffset:%llu, bytesPerSec:%llu, startSectorNo:%llu, size:%llu, end:%llu",
              static_cast<unsigned long long>(pPartition ? pPartition->begin : 0), sectorSize,
              static_cast<unsigned long long>(startSector), Saturated(0, sectorCount, sectorSize),
              static_cast<unsigned long long>(pPartition ? pPartition->end : 0));
    return false;
  }
  return pHardDisk->WriteDiskBySector(offset, size, buffer);
}
