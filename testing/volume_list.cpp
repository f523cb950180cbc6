#include "volume_list.h"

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
  if (failed) *failed = GetLastError() != ERROR_NO_MORE_FILES;
  FindVolumeClose(find);
  return names;
}

}  // namespace clonetest
