/*
 * Parses the volume lists that commands carry, measures volumes through Windows device calls and
 * their boot sectors, and forms the result text and the VOLUME_INFO_ lines. parsVolumeName turns a
 * comma list into records holding only a letter, and measureVolume then fills each one. That fill
 * takes the partition placement and disk numbers from device controls, the file system from the
 * volume root, and the sector counts from sector 0. parsVolumeInfors reads full records from
 * semicolon-separated text, and formVolumeInfoLine writes a record with its end offset instead of
 * its length.
 */
#include "volume_info.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "file_api.h"
#include "handle.h"
#include "ioctl.h"
#include "little_endian.h"
#include "logger.h"
#include "overflow.h"
#include "volume_naming.h"

namespace {

constexpr size_t kBootSectorSize = 512;
// The length of "\Device\" is stripped from the kernel target. It only counts characters and does
// not compare them.
constexpr size_t kDevicePrefix = 8;  // "\Device\" of a kernel device path
constexpr DWORD kFsNameSize = 32;
constexpr size_t kMaxNumberDigits = 20;

// Always returns at least one item: "" gives one empty item and "E,F," gives "E", "F" and "".
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return items;
    start = end + 1;
  }
}

// The items of a list: one trailing separator is allowed ("E,F," is E and
// F); any other empty item, an empty list among them, is refused (false,
// logged).
bool SplitItems(const std::string& text, char separator, std::vector<std::string>* items) {
  *items = Split(text, separator);
  // Only one trailing empty item is dropped. "E,F,," still leaves an empty item and is refused,
  // and an empty list ("" as one empty item) is refused.
  if (items->size() > 1 && items->back().empty()) items->pop_back();
  for (size_t i = 0; i < items->size(); ++i) {
    if ((*items)[i].empty()) {
      KLOG_ERROR("item %zu of \"%s\" is empty; the list is refused", i + 1, text.c_str());
      return false;
    }
  }
  return true;
}

// All of `text` as a decimal number not above `max`; an empty text is 0.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.size() > kMaxNumberDigits) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (MulOverflows(n, 10u, &n) || AddOverflows(n, static_cast<uint64_t>(c - '0'), &n))
      return false;
  }
  if (n > max) return false;
  *value = n;
  return true;
}

// Fields are letter, disk, partition, start, length, total sectors, hidden sectors, sectors per
// track and file system. Missing trailing fields stay 0, so "E,1,2" gives disk 1, partition 2 and
// zero for the rest.
bool ParseRecord(const std::string& text, VolumeInfor* r, std::string* error) {
  const std::vector<std::string> fields = Split(text, ',');
  if (fields[0].size() != 1 || fields[0][0] < 'A' || fields[0][0] > 'Z') {
    *error = "bad letter: " + fields[0];
    return false;
  }
  r->volName = fields[0][0];
  struct NumberField {
    size_t index;
    uint64_t max;
  };
  // Each cap matches the width of the field it fills, so the narrowing casts below cannot cut off
  // a value.
  const NumberField numbers[] = {{1, UINT32_MAX}, {2, UINT32_MAX}, {3, UINT64_MAX}, {4, UINT64_MAX},
                                 {5, UINT64_MAX}, {6, UINT32_MAX}, {7, UINT16_MAX}};
  uint64_t values[8] = {};
  for (const auto& f : numbers) {
    if (f.index < fields.size() && !ParseNumber(fields[f.index], f.max, &values[f.index])) {
      *error = "bad number in field " + std::to_string(f.index + 1) + ": " + fields[f.index];
      return false;
    }
  }
  r->diskNum = static_cast<uint32_t>(values[1]);
  r->partNum = static_cast<uint32_t>(values[2]);
  r->partBeg = values[3];
  r->partLen = values[4];
  r->totSect = values[5];
  r->hidSect = static_cast<uint32_t>(values[6]);
  r->secPerTra = static_cast<uint16_t>(values[7]);
  // Only the exact "NTFS" and "FAT32" are recognized; any other name sets the file system to 0.
  if (fields.size() > 8) r->fsType = fields[8] == "NTFS" ? kFsNtfs : fields[8] == "FAT32" ? kFsFat32 : 0;
  uint64_t end = 0;
  // A start plus length that overflows is refused here, so formVolumeInfoLine later gets a valid
  // end.
  if (AddOverflows(r->partBeg, r->partLen, &end)) {
    *error = "partition start plus length passes 64 bits";
    return false;
  }
  return true;
}

}  // namespace

// The third number is the end offset partBeg + partLen. For example, start 1048576 and length
// 41943040 give 42991616.
bool formVolumeInfoLine(const VolumeInfor& r, std::string* line) {
  uint64_t end = 0;
  if (AddOverflows(r.partBeg, r.partLen, &end)) return false;
  char text[256];
  std::snprintf(text, sizeof text, "VOLUME_INFO_%c=%" PRIu32 " %" PRIu64 " %" PRIu64 " %" PRIu32 " %" PRIu64
                                   " %" PRIu32 " %" PRIu16 " %" PRId32,
                r.volName, r.diskNum, r.partBeg, end, r.partNum, r.totSect, r.hidSect, r.secPerTra, r.fsType);
  *line = text;
  return true;
}

// Records are joined with commas and carry the length, not the end offset. The caller adds the
// answer's prefix.
std::string formVolumeInfoResult(const VolumeInfor* records, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const VolumeInfor& r = records[i];
    char item[256];
    std::snprintf(item, sizeof item,
                  "volName=%c,partNum=%" PRIu32 ",partBeg=%" PRIu64 ",partLen=%" PRIu64 ",totSect=%" PRIu64
                  ",hidSect=%" PRIu32 ",secPerTra=%" PRIu16,
                  r.volName, r.partNum, r.partBeg, r.partLen, r.totSect, r.hidSect, r.secPerTra);
    if (i > 0) text += ",";
    text += item;
  }
  return text;
}

bool parsVolumeName(const char* text, VolumeInfor* records, int* count) {
  std::vector<std::string> items;
  if (!SplitItems(text ? text : "", ',', &items)) return false;
  if (items.size() > static_cast<size_t>(kMaxVolumeInfors)) {
    KLOG_ERROR("more than %d volumes named", kMaxVolumeInfors);
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    records[i] = VolumeInfor{};
    // Any item containing C or c is recorded as letter Y. Otherwise the first character is taken
    // without checking that it is a letter.
    records[i].volName = item.find_first_of("Cc") != std::string::npos ? 'Y' : (item.empty() ? 0 : item[0]);
    KLOG_INFO("vol: %d, %c", static_cast<int>(i), records[i].volName);
  }
  *count = static_cast<int>(items.size());
  return true;
}

bool parsVolumeInfors(const char* text, VolumeInfor* records, int* count, std::string* error) {
  std::vector<std::string> items;
  if (!SplitItems(text ? text : "", ';', &items)) {
    *error = "an empty record";
    return false;
  }
  if (items.size() > static_cast<size_t>(kMaxVolumeInfors)) {
    *error = "more than " + std::to_string(kMaxVolumeInfors) + " records";
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    records[i] = VolumeInfor{};
    if (!ParseRecord(items[i], &records[i], error)) return false;
  }
  *count = static_cast<int>(items.size());
  return true;
}

bool GetDeviceName(char letter, char* deviceName) {
  if (letter < 'A' || letter > 'Z') {
    KLOG_ERROR("Volume letter is Invalid: %c.", letter ? letter : ' ');
    return false;
  }
  const char name[3] = {letter, ':', 0};
  char target[MAX_PATH] = {};
  // The target must be longer than the stripped prefix, so some name is left to follow "\\?\".
  if (QueryDosDeviceA(name, target, MAX_PATH) == 0 || std::strlen(target) <= kDevicePrefix) {
    KLOG_ERROR("GetDeviceName: QueryDosDeviceA error %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  std::snprintf(deviceName, MAX_PATH, "\\\\?\\%s", target + kDevicePrefix);
  std::printf("device:%s \ndeviceName:%s\n", target, deviceName);
  return true;
}

HANDLE OpenVolume(const char* deviceName) {
  if (deviceName == nullptr) {
    KLOG_ERROR("DeviceName is NULL");
    return INVALID_HANDLE_VALUE;
  }
  // The volume is opened for reading only, while others may keep it open for reading or writing.
  HANDLE h = CreateFileA(deviceName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_READONLY, nullptr);
  if (h == INVALID_HANDLE_VALUE) KLOG_ERROR("Create file error: %lu", static_cast<unsigned long>(GetLastError()));
  return h;
}

bool GetPartitionInfo(HANDLE volume, VolumeInfor* record) {
  if (volume == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("Invalid volume handle");
    return false;
  }
  PARTITION_INFORMATION_EX info{};
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof info, &returned, nullptr)) {
    KLOG_ERROR("IOCTL_DISK_GET_PARTITION_INFO_EX failed: %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // The start and length come from the partition entry, and the disk and partition numbers from
  // the storage device number.
  record->partBeg = static_cast<uint64_t>(info.StartingOffset.QuadPart);
  record->partLen = static_cast<uint64_t>(info.PartitionLength.QuadPart);
  STORAGE_DEVICE_NUMBER number{};
  if (!DeviceIoControl(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                       nullptr)) {
    KLOG_ERROR("IOCTL_STORAGE_GET_DEVICE_NUMBER failed: %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  record->diskNum = number.DeviceNumber;
  record->partNum = number.PartitionNumber;
  return true;
}

bool GetFileSystemType(VolumeInfor* record, const char* deviceName) {
  if (deviceName == nullptr) {
    KLOG_ERROR("GetFileSystemType:deviceName is null.");
    return false;
  }
  const std::string root = std::string(deviceName) + "\\";
  KLOG_INFO("GetFileSystemType Volume: %s.", root.c_str());
  char fs[kFsNameSize] = {};
  if (!GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, kFsNameSize)) {
    KLOG_ERROR("GetVolumefileSystemType failed.");
    return false;
  }
  // A file system other than NTFS or FAT32 is marked kFsOther and reported as failure, so
  // measureVolume does not read a boot sector for it.
  if (std::strcmp(fs, "NTFS") != 0 && std::strcmp(fs, "FAT32") != 0) {
    record->fsType = kFsOther;
    KLOG_ERROR("Unknown file system.");
    return false;
  }
  record->fsType = std::strcmp(fs, "NTFS") == 0 ? kFsNtfs : kFsFat32;
  KLOG_INFO("FileSystemType: %s.", fs);
  return true;
}

namespace {

// Sector 0 of the volume; false (logged with the caller's texts) on failure.
bool ReadBootSector(HANDLE volume, uint8_t* sector, const char* seekError, const char* readError) {
  if (SetFilePointer(volume, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    KLOG_ERROR(seekError, static_cast<unsigned long>(GetLastError()));
    return false;
  }
  DWORD got = 0;
  // A short read counts as failure, because every field is read from fixed offsets in the 512
  // bytes.
  if (!ReadFile(volume, sector, kBootSectorSize, &got, nullptr) || got != kBootSectorSize) {
    KLOG_ERROR(readError, static_cast<unsigned long>(GetLastError()), static_cast<int>(got));
    return false;
  }
  return true;
}

}  // namespace

bool ntfsReadBpbData(HANDLE* volume, VolumeInfor* record) {
  if (volume == nullptr || *volume == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("Volume handle is INVALID_HANDLE_VALUE.");
    return false;
  }
  uint8_t sector[kBootSectorSize] = {};
  if (!ReadBootSector(*volume, sector, "SetFilePointer error[%lu]!", "Read boot sector error[%lu], num = %d"))
    return false;
  // NTFS is recognized by its eight-byte OEM name at offset 3. The total sector count is 64-bit at
  // 0x28.
  if (std::memcmp(sector + 3, "NTFS    ", 8) != 0) {
    KLOG_ERROR("Volume file system is not NTFS");
    return false;
  }
  record->totSect = byteorder::GetLe64(sector + 0x28);
  record->hidSect = byteorder::GetLe32(sector + 0x1C);
  record->secPerTra = byteorder::GetLe16(sector + 0x18);
  return true;
}

bool fat32ReadBpbData(HANDLE* volume, VolumeInfor* record) {
  if (volume == nullptr || *volume == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("Volume handle is INVALID_HANDLE_VALUE");
    return false;
  }
  uint8_t sector[kBootSectorSize] = {};
  if (!ReadBootSector(*volume, sector, "SetFilePointer error[%lu]", "ReadFile error[%lu], num = %d")) return false;
  // FAT32 needs the 0x55 0xAA boot signature and "FAT32" at 0x52. Its total sector count is 32-bit
  // at 0x20.
  if (sector[510] != 0x55 || sector[511] != 0xAA) {
    KLOG_ERROR("Boot sector is invalid");
    return false;
  }
  if (std::memcmp(sector + 0x52, "FAT32", 5) != 0) {
    const std::string field(reinterpret_cast<const char*>(sector + 0x52), 8);
    KLOG_ERROR("Boot sector:is not FAT32[%s]", field.c_str());
    return false;
  }
  record->hidSect = byteorder::GetLe32(sector + 0x1C);
  record->totSect = byteorder::GetLe32(sector + 0x20);
  record->secPerTra = byteorder::GetLe16(sector + 0x18);
  KLOG_INFO("Read bpb success.");
  return true;
}

bool measureVolume(VolumeInfor* record) {
  KLOG_INFO("letter:%c", record->volName ? record->volName : ' ');
  char deviceName[MAX_PATH] = {};
  if (!GetDeviceName(record->volName, deviceName)) return false;
  HANDLE volume = OpenVolume(deviceName);
  if (volume == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("openVolume error: %c", record->volName);
    return false;
  }
  bool ok = GetPartitionInfo(volume, record);
  if (!ok) KLOG_ERROR("GetPartitionInfo  error: %c", record->volName);
  if (ok && !GetFileSystemType(record, deviceName)) {
    KLOG_ERROR("GetFileSystemType  error: %c", record->volName);
    ok = false;
  }
  // GetFileSystemType succeeds only for NTFS or FAT32, so the other branch here is FAT32. The
  // handle is closed on every path after the open.
  if (ok) ok = record->fsType == kFsNtfs ? ntfsReadBpbData(&volume, record) : fat32ReadBpbData(&volume, record);
  CloseHandle(volume);
  return ok;
}
