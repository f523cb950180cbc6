/*
 * Decides whether a volume lies on disk 0, the system disk, and reads a volume's disk number and
 * length. Each query opens the volume by letter through GetDeviceName and OpenVolume, sends one
 * device control and closes the handle. volumeOffSystemDisk fails closed: it returns false both
 * for a volume on disk 0 and for a volume whose disk cannot be read.
 */
#include "system_disk.h"

#include "file_api.h"
#include "handle.h"
#include "ioctl.h"
#include "logger.h"
#include "volume_info.h"

namespace {

constexpr size_t kMaxDiskDigits = 3;

}  // namespace

// Leading zeros are stripped before the three-digit limit, so "0007" is 7 and "1000" is refused.
// An all-zero text becomes "0", but an empty text is still refused by the check below.
bool parseDiskNumber(const std::string& text, uint32_t* number) {
  // Leading zeros do not make another disk: "00" is disk 0.
  const size_t first = text.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : text.substr(first);
  if (text.empty() || digits.size() > kMaxDiskDigits || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *number = static_cast<uint32_t>(std::stoul(digits));
  return true;
}

namespace {

// Sends the control `code` to the volume of `letter` and reads its answer
// into `answer`; false (logged under `name`) when the volume cannot be opened
// or the control fails.
bool askVolume(char letter, DWORD code, const char* name, void* answer, DWORD size) {
  // The volume handle is closed whether or not the control succeeds.
  char deviceName[MAX_PATH] = {};
  if (!GetDeviceName(letter, deviceName)) return false;
  HANDLE volume = OpenVolume(deviceName);
  if (volume == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("openVolume error: %c", letter);
    return false;
  }
  DWORD returned = 0;
  const bool ok = DeviceIoControl(volume, code, nullptr, 0, answer, size, &returned, nullptr);
  if (!ok) KLOG_ERROR("%s failed: %lu", name, static_cast<unsigned long>(GetLastError()));
  CloseHandle(volume);
  return ok;
}

}  // namespace

bool diskOfVolume(char letter, uint32_t* disk) {
  STORAGE_DEVICE_NUMBER number{};
  if (!askVolume(letter, IOCTL_STORAGE_GET_DEVICE_NUMBER, "IOCTL_STORAGE_GET_DEVICE_NUMBER", &number, sizeof number))
    return false;
  *disk = number.DeviceNumber;
  return true;
}

bool volumeLength(char letter, uint64_t* bytes) {
  GET_LENGTH_INFORMATION length{};
  if (!askVolume(letter, IOCTL_DISK_GET_LENGTH_INFO, "IOCTL_DISK_GET_LENGTH_INFO", &length, sizeof length)) return false;
  // A negative length is refused before the cast, which would otherwise turn it into a huge
  // unsigned size.
  if (length.Length.QuadPart < 0) {
    KLOG_ERROR("IOCTL_DISK_GET_LENGTH_INFO gave a negative length for volume %c", letter);
    return false;
  }
  *bytes = static_cast<uint64_t>(length.Length.QuadPart);
  return true;
}

bool volumeOffSystemDisk(char letter) {
  uint32_t disk = 0;
  if (!diskOfVolume(letter, &disk)) {
    // A NUL letter is printed as a space.
    KLOG_ERROR("the disk of volume %c cannot be told; the volume is not changed", letter ? letter : ' ');
    return false;
  }
  if (disk == kSystemDiskNumber) {
    KLOG_ERROR("volume %c lies on disk %u, the environment's system disk; it is not changed", letter, disk);
    return false;
  }
  return true;
}
