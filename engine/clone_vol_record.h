// One volume of a clone pass, as the clone job keeps it: built from the
// caller's volume description before a pass and read by the snapshot manager
// and the write monitor.
#pragma once

#include <cstdint>

#include "win_types.h"

constexpr int kCloneVolNameLength = 261;  // wide characters with the terminator
constexpr uint8_t kFileSystemNtfs = 1;
constexpr uint8_t kFileSystemFat32 = 2;

struct stCloneVolRecord {
  WCHAR volnameBS[kCloneVolNameLength];    // the volume path with its trailing backslash
  WCHAR volname[kCloneVolNameLength];      // the same without its last character
  WCHAR snapVolName[kCloneVolNameLength];  // device path of the volume's snapshot
  char pathname;                           // target letter, upper case
  uint8_t fileSystem;                      // kFileSystemNtfs or kFileSystemFat32
};
