#include "system_disk.h"

#include "file_api.h"
#include "handle.h"
#include "ioctl.h"
#include "logger.h"
#include "volume_info.h"

namespace {

constexpr size_t kMaxDiskDigits = 3;

}  // namespace

bool parseDiskNumber(const std::string& text, uint32_t* number) {
  // Leading zeros do not make another disk: "00" is disk 0.
  const size_t first = text.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : text.substr(first);
  if (text.empty() || digits.size() > kMaxDiskDigits || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *number = static_cast<uint32_t>(std::stoul(digits));
  return true;
}

bool diskOfVolume(char letter, uint32_t* disk) {
  char deviceName[MAX_PATH] = {};
  if (!GetDeviceName(letter, deviceName)) return false;
  HANDLE volume = OpenVolume(deviceName);
  if (volume == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("openVolume error: %c", letter);
    return false;
  }
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  const bool ok = DeviceIoControl(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                                  &returned, nullptr);
  if (!ok) KLOG_ERROR("IOCTL_STORAGE_GET_DEVICE_NUMBER failed: %lu", static_cast<unsigned long>(GetLastError()));
  CloseHandle(volume);
  if (ok) *disk = number.DeviceNumber;
  return ok;
}

bool volumeLength(char letter, uint64_t* bytes) {
  char deviceName[MAX_PATH] = {};
  if (!GetDeviceName(letter, deviceName)) return false;
  HANDLE volume = OpenVolume(deviceName);
  if (volume == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("openVolume error: %c", letter);
    return false;
  }
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  const bool ok =
      DeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr) &&
      length.Length.QuadPart >= 0;
  if (!ok) KLOG_ERROR("IOCTL_DISK_GET_LENGTH_INFO failed: %lu", static_cast<unsigned long>(GetLastError()));
  CloseHandle(volume);
  if (ok) *bytes = static_cast<uint64_t>(length.Length.QuadPart);
  return ok;
}

bool volumeOffSystemDisk(char letter) {
  uint32_t disk = 0;
  if (!diskOfVolume(letter, &disk)) {
    KLOG_ERROR("the disk of volume %c cannot be told; the volume is not changed", letter ? letter : ' ');
    return false;
  }
  if (disk == kSystemDiskNumber) {
    KLOG_ERROR("volume %c lies on disk %u, the environment's system disk; it is not changed", letter, disk);
    return false;
  }
  return true;
}
