/*
 * Finds the running program's folder from its module path and copies it into a caller's zeroed
 * buffer.
 */
#include "program_folder.h"

#include <cstring>
#include <string>

#include "system_info.h"

int getExeDirectory(char* out, int len) {
  if (out == nullptr || len <= 0) return 0;
  std::memset(out, 0, static_cast<size_t>(len));
  constexpr DWORD kPathSize = 32768;  // the longest path Windows knows
  std::string dir(kPathSize, '\0');
  const DWORD length = GetModuleFileNameA(nullptr, dir.data(), kPathSize);
  // A return equal to the buffer size means GetModuleFileNameA truncated the path, so the folder
  // is treated as unknown.
  if (length == 0 || length >= kPathSize) return 0;
  dir.resize(length);
  const size_t separator = dir.find_last_of("\\/");
  if (separator == std::string::npos) return 0;
  dir.resize(separator);
  if (dir.size() >= static_cast<size_t>(len)) return 0;
  std::memcpy(out, dir.data(), dir.size());
  return static_cast<int>(dir.size());
}
