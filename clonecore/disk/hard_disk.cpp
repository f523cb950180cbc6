/*
 * Wraps one physical disk device: OpenDisk opens a cached handle for all reads and a second,
 * uncached one that only aligned writes use. Both transfer methods funnel into Transfer, which
 * picks the handle, seeks and demands that the full size moves. SetMBRSignature reads sector 0,
 * rewrites its last two bytes and writes it back, while Rescan and Flush act on the cached handle.
 * Every operation needs OpenDisk first and fails, logged, while m_hDisk is invalid.
 */
#include "hard_disk.h"

#include <cstdint>
#include <cwchar>
#include <memory>
#include <new>

#include "file_api.h"
#include "ioctl.h"
#include "log_writer.h"

namespace {
constexpr uint16_t kBootSignature = 0x55AA;
}  // namespace

CHardDisk::CHardDisk() : m_diskNumber(kDefaultDiskNumber), m_sectorSize(kSectorSize), m_hDisk(INVALID_HANDLE_VALUE) {}

CHardDisk::CHardDisk(uint32_t diskNumber)
    : m_diskNumber(diskNumber), m_sectorSize(kSectorSize), m_hDisk(INVALID_HANDLE_VALUE) {}

CHardDisk::~CHardDisk() {
  if (m_hDisk != INVALID_HANDLE_VALUE) CloseHandle(m_hDisk);
  if (m_hUncached != INVALID_HANDLE_VALUE) CloseHandle(m_hUncached);
}

bool CHardDisk::OpenDisk() {
  WCHAR name[64];
  std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\PhysicalDrive%lu", static_cast<unsigned long>(m_diskNumber));
  // Reopening closes both earlier handles first.
  if (m_hDisk != INVALID_HANDLE_VALUE) CloseDisk();  // never leak an earlier handle
  HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    LOG_ERROR("Disk %ls opened unsuccessfully with error code %lu.", name, static_cast<unsigned long>(GetLastError()));
    return false;
  }
  m_hDisk = handle;
  LOG_INFO("Disk %ls opened successfully.", name);
  // The uncached handle is optional: its failure is logged but OpenDisk still succeeds.
  m_hUncached = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  if (m_hUncached == INVALID_HANDLE_VALUE) {
    LOG_ERROR("Disk %ls cannot be opened without the cache (error %lu); every write is cached", name,
              static_cast<unsigned long>(GetLastError()));
  }
  return true;
}

void CHardDisk::CloseDisk() {
  // The uncached handle is closed even when the main handle is already invalid.
  if (m_hUncached != INVALID_HANDLE_VALUE && CloseHandle(m_hUncached)) m_hUncached = INVALID_HANDLE_VALUE;
  if (m_hDisk == INVALID_HANDLE_VALUE) return;
  if (!CloseHandle(m_hDisk)) {
    LOG_ERROR("Close disk error");
    return;
  }
  m_hDisk = INVALID_HANDLE_VALUE;
}

bool CHardDisk::ReadDiskBySector(uint64_t byteOffset, uint32_t size, uint8_t* buffer) {
  return Transfer(Direction::kRead, byteOffset, size, buffer, nullptr);
}

bool CHardDisk::WriteDiskBySector(uint64_t byteOffset, uint32_t size, const uint8_t* buffer) {
  return Transfer(Direction::kWrite, byteOffset, size, nullptr, buffer);
}

bool CHardDisk::Transfer(Direction direction, uint64_t byteOffset, uint32_t size, uint8_t* into, const uint8_t* from) {
  const bool write = direction == Direction::kWrite;
  const void* buffer = write ? static_cast<const void*>(from) : into;
  // Only the pointer for the chosen direction is checked; the other is ignored.
  if (buffer == nullptr) {
    LOG_ERROR("%s", write ? "WriteBuf is NULL" : "Readbuf is NULL");
    return false;
  }
  if (m_hDisk == INVALID_HANDLE_VALUE) {
    LOG_ERROR("Disk Handle is invalid");
    return false;
  }
  // Reads take the cached handle; an aligned write takes the uncached one.
  const bool aligned = reinterpret_cast<uintptr_t>(buffer) % kUnbufferedAlignment == 0 &&
                       byteOffset % kUnbufferedAlignment == 0 && size % kUnbufferedAlignment == 0;
  // Reads always take m_hDisk. A write takes the uncached handle only when all three values are
  // multiples of 4096 and that handle opened.
  const HANDLE handle = write && aligned && m_hUncached != INVALID_HANDLE_VALUE ? m_hUncached : m_hDisk;
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(byteOffset);
  // An offset above INT64_MAX would turn negative as LONGLONG, so it is refused before the seek.
  if (byteOffset > static_cast<uint64_t>(INT64_MAX) || !SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN)) {
    const unsigned long error = GetLastError();
    if (write) {
      LOG_INFO("SetFilePointer error[%#lx]", error);  // the write's seek failure is an info line
    } else {
      LOG_ERROR("SetFilePointer error[%#lx]", error);
    }
    return false;
  }
  DWORD done = 0;
  const BOOL moved = write ? WriteFile(handle, from, size, &done, nullptr) : ReadFile(handle, into, size, &done, nullptr);
  if (!moved || done != size) {
    // A call that moved fewer bytes without failing met the end of the disk.
    if (moved) SetLastError(ERROR_HANDLE_EOF);
    const unsigned long error = GetLastError();
    if (write) {
      LOG_ERROR("Write disk[%u] ERROR[%#lx]", m_diskNumber, error);
    } else {
      LOG_ERROR("Read disk[%u] error[%#lx]", m_diskNumber, error);
    }
    return false;
  }
  return true;
}

bool CHardDisk::SetMBRSignature(uint16_t value) {
  LOG_INFO("Setting MBR signature of Disk.%ld to 0x%04hX", static_cast<long>(m_diskNumber), value);
  // The signature sits at the end of sector 0, so a sector of at least 512 bytes is required.
  if (m_hDisk == INVALID_HANDLE_VALUE || m_sectorSize < 512) {
    LOG_ERROR("Invalid parameter:Disk[%d] hDisk[%#x], sector size[%d]", static_cast<int>(m_diskNumber),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hDisk)), static_cast<int>(m_sectorSize));
    return false;
  }
  // Zero-initialised, so a failed read leaves no stale bytes in the buffer.
  std::unique_ptr<uint8_t[]> mbr(new (std::nothrow) uint8_t[m_sectorSize]());
  if (!mbr) {
    LOG_ERROR("Failed to allocate %lu-byte memory for mbr. ", static_cast<unsigned long>(m_sectorSize));
    return false;
  }
  // The whole sector is read so that the write-back keeps everything but the two signature bytes.
  if (!ReadDiskBySector(0, m_sectorSize, mbr.get())) {
    LOG_ERROR("Read MBR error[%#lx]", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // With a 512-byte sector, these are bytes 510 and 511.
  uint8_t* signature = mbr.get() + m_sectorSize - 2;  // the last two bytes of sector 0
  LOG_INFO("Before updating, MBR signature is 0x%02x%02x", signature[0], signature[1]);
  if (value == kBootSignature) {
    signature[0] = 0x55;
    signature[1] = 0xAA;
  } else if (value == 0) {
    signature[0] = 0x00;
    signature[1] = 0x00;
  } else {
    LOG_ERROR("Invalid signature value:%#x", value);
    return false;
  }
  LOG_INFO("After updating, MBR signature is 0x%02x%02x", signature[0], signature[1]);
  // With a 512-byte sector the size is not a multiple of kUnbufferedAlignment, so this write takes
  // the cached handle.
  if (!WriteDiskBySector(0, m_sectorSize, mbr.get())) {
    LOG_ERROR("Write MBR error");
    return false;
  }
  return true;
}

bool CHardDisk::Rescan() {
  LOG_INFO("Updating disk properties for disk.[%lu].", static_cast<unsigned long>(m_diskNumber));
  if (m_hDisk == INVALID_HANDLE_VALUE) {
    LOG_ERROR("Disk Handle is invalid");
    return false;
  }
  DWORD returned = 0;
  // This control code takes no input or output buffer.
  if (!DeviceIoControl(m_hDisk, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    LOG_ERROR("IOCTL_DISK_UPDATE_PROPERTIES FAILED:%#lx", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return true;
}

bool CHardDisk::Flush() {
  if (m_hDisk == INVALID_HANDLE_VALUE) {
    LOG_ERROR("Disk Handle is invalid");
    return false;
  }
  // The flush goes through m_hDisk; the uncached handle is never flushed here.
  if (!FlushFileBuffers(m_hDisk)) {
    LOG_ERROR("FlushFileBuffers of disk %lu failed: %#lx", static_cast<unsigned long>(m_diskNumber), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return true;
}
