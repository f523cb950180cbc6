// stCloneVolRecord: one volume of a clone job's pass, built from the caller's
// tagstCloneVolInfo; the job owns the array, the snapshot manager copies
// what it needs from it.
#pragma once

#include <cstdint>

#include "clone_records.h"
#include "protocol.h"
#include "win_types.h"

struct stCloneVolRecord {
  WCHAR volnameBS[kVolNameSize];    // the caller's path, with its trailing backslash
  WCHAR volname[kVolNameSize];      // the same without its last character
  WCHAR snapVolName[kVolNameSize];  // the volume's snapshot device (snapshot passes)
  VolumeLetter pathname;            // target letter, upper case
  uint8_t fileSystem;               // FS_NTFS or FS_FAT32
};
