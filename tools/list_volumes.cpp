// list-volumes: the volumes of the machine (CLONE_MACHINE) as the system
// names them, after a header line, one line each, tab-separated: the volume
// GUID path, the harddisk-volume path, disk number, partition number, file
// system ("-" when none is recognised), size in bytes and drive letters; a
// dynamic volume shows the disks it lies on, comma-separated, and partition
// "-" (it answers no device number). The source-side driver takes an NTFS
// volume by its GUID path and a FAT32 volume by its harddisk-volume path. Exit status 1 when the machine description
// cannot be used or a volume cannot be read, 2 for usage errors.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "file_api.h"
#include "ioctl.h"
#include "volume_naming.h"

namespace {

constexpr DWORD kNameChars = 64;
constexpr DWORD kPathNamesChars = 1024;
constexpr DWORD kMaxExtents = 100;  // as many as the write monitor takes

// Where a volume lies: its disk and partition number, or for a volume that
// answers no device number (a dynamic volume: Windows fails the control for
// one that spans disks) the disks of its extents, comma-separated, and "-".
struct Place {
  std::string disks;
  std::string partition;
  uint64_t length = 0;
};

bool ExtentDisks(HANDLE h, std::string* disks) {
  struct {
    VOLUME_DISK_EXTENTS head;
    DISK_EXTENT more[kMaxExtents - 1];
  } extents{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents, &returned, nullptr))
    return false;
  std::set<DWORD> numbers;
  const DISK_EXTENT* extent = extents.head.Extents;
  for (DWORD i = 0; i < extents.head.NumberOfDiskExtents && i < kMaxExtents; ++i) numbers.insert(extent[i].DiskNumber);
  for (DWORD n : numbers) {
    if (!disks->empty()) *disks += ',';
    *disks += std::to_string(n);
  }
  return !numbers.empty();
}

bool Describe(const std::string& guidPath, Place* place) {
  const std::string device = guidPath.substr(0, guidPath.size() - 1);
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  STORAGE_DEVICE_NUMBER number{};
  GET_LENGTH_INFORMATION size{};
  bool ok = DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned, nullptr);
  if (ok) {
    place->disks = std::to_string(number.DeviceNumber);
    place->partition = std::to_string(number.PartitionNumber);
  } else if (GetLastError() == ERROR_INVALID_FUNCTION) {
    ok = ExtentDisks(h, &place->disks);
    place->partition.assign(1, '-');
  }
  ok = ok && DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &size, sizeof size, &returned, nullptr);
  CloseHandle(h);
  place->length = static_cast<uint64_t>(size.Length.QuadPart);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: list-volumes (the machine description is named by CLONE_MACHINE)\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "list-volumes: unexpected argument %s\n%s", argv[1], kUsage);
    return 2;
  }
  std::printf("guid path\tharddisk-volume path\tdisk\tpartition\tfile system\tbytes\tletters\n");
  char name[kNameChars] = {};
  HANDLE find = FindFirstVolumeA(name, kNameChars);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_NO_MORE_FILES) return 0;
    std::fprintf(stderr, "list-volumes: the volumes cannot be listed (error %lu)\n", static_cast<unsigned long>(error));
    return 1;
  }
  int rc = 0;
  do {
    Place place;
    if (!Describe(name, &place)) {
      std::fprintf(stderr, "list-volumes: %s cannot be opened (error %lu)\n", name,
                   static_cast<unsigned long>(GetLastError()));
      rc = 1;
      continue;
    }
    char device[kPathNamesChars] = {};
    const std::string guid = std::string(name).substr(10);  // "{...}\"
    char fs[MAX_PATH] = {};
    if (!GetVolumeInformationA(name, nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH)) std::strcpy(fs, "-");
    std::string letters;
    char paths[kPathNamesChars] = {};
    DWORD returned = 0;
    if (GetVolumePathNamesForVolumeNameA(name, paths, kPathNamesChars, &returned))
      for (const char* p = paths; *p != '\0'; p += std::strlen(p) + 1) letters += std::string(letters.empty() ? "" : ",") + p;
    // The harddisk-volume path names the same volume through its DOS device.
    std::string hardDisk = "-";
    if (QueryDosDeviceA(("Volume" + guid.substr(0, guid.size() - 1)).c_str(), device, kPathNamesChars) > 0) {
      const char* at = std::strstr(device, "HarddiskVolume");
      if (at != nullptr) hardDisk = std::string("\\\\?\\") + at + "\\";
    }
    std::printf("%s\t%s\t%s\t%s\t%s\t%llu\t%s\n", name, hardDisk.c_str(), place.disks.c_str(), place.partition.c_str(),
                fs, static_cast<unsigned long long>(place.length), letters.empty() ? "-" : letters.c_str());
  } while (FindNextVolumeA(find, name, kNameChars));
  FindVolumeClose(find);
  return rc;
}
