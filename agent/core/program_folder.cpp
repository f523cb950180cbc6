#include "program_folder.h"

#include <cstring>
#include <string>

#include "system_info.h"

int getExeDirectory(char* out, int len) {
  if (out == nullptr || len <= 0) return 0;
  std::memset(out, 0, static_cast<size_t>(len));
  std::string dir = platform::ExecutableDir();
  if (dir.empty()) return 0;
  dir.pop_back();
  if (dir.size() >= static_cast<size_t>(len)) return 0;
  std::memcpy(out, dir.data(), dir.size());
  return static_cast<int>(dir.size());
}
