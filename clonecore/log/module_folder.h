// The folder of the program running this process (a shared library gets its
// host program's folder), from GetModuleFileNameA, with its trailing
// separator; empty when the path cannot be had.
#pragma once

#include <string>

#include "system_info.h"
#include "win_types.h"

inline std::string HostProgramFolder() {
  constexpr DWORD kPathSize = 32768;  // the longest path Windows knows
  std::string path(kPathSize, '\0');
  const DWORD length = GetModuleFileNameA(nullptr, path.data(), kPathSize);
  if (length == 0 || length >= kPathSize) return {};
  path.resize(length);
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}
