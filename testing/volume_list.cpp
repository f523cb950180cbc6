/*
 * Volume helpers for tests: listing GUID paths through the FindFirstVolumeA/FindNextVolumeA walk,
 * and writing bytes at an offset through an opened volume handle.
 */
#include "volume_list.h"

#include "file_api.h"
#include "handle.h"
#include "volume_naming.h"

namespace clonetest {

std::vector<std::string> ListVolumes(bool* failed) {
  std::vector<std::string> names;
  if (failed) *failed = false;
  char name[64];
  HANDLE find = FindFirstVolumeA(name, sizeof name);
  if (find == INVALID_HANDLE_VALUE) return names;
  do names.emplace_back(name);
  while (FindNextVolumeA(find, name, sizeof name));
  // A walk that reaches its end leaves ERROR_NO_MORE_FILES; any other last error marks the list as
  // possibly incomplete.
  if (failed) *failed = GetLastError() != ERROR_NO_MORE_FILES;
  FindVolumeClose(find);
  return names;
}

bool WriteVolumeBytes(const std::string& volumePath, uint64_t offset, const std::string& bytes) {
  HANDLE h = CreateFileA(volumePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED ov{};
  // The 64-bit offset splits into OVERLAPPED's low and high words: 0x100000200 gives Offset 0x200
  // and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &ov);
  CloseHandle(h);
  return ok && written == bytes.size();
}

}  // namespace clonetest
