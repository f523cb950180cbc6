// One run of a volume to copy: `count` units from unit `start`. The unit is
// the cluster on NTFS and the sector on FAT32.
#pragma once

#include <cstdint>

struct tagValid_Cluster {
  uint32_t count;
  uint64_t start;
};
