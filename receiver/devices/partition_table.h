// The partition entries stored on a disk, read from its sectors directly: an
// MBR's primary and logical partitions or a GPT's entries. The table is read
// also while the disk's boot signature is cleared (the system then shows no
// volumes on it). Partitions are numbered as the system numbers them: MBR
// primaries in slot order, then logical partitions in chain order; GPT
// entries in array order; empty entries and extended containers take no
// number.
#pragma once

#include <cstdint>
#include <vector>

class CHardDisk;

struct StoredPartition {
  uint32_t number = 0;
  uint64_t begin = 0;  // bytes
  uint64_t end = 0;    // bytes, just past the partition
};

// Entries count in the disk's logical sectors (its geometry's bytes per
// sector). False when the disk cannot be read or its table is malformed (an
// entry or array beyond the disk's addressable range, a chain of logical partitions
// that loops or runs too long).
bool ReadStoredPartitions(CHardDisk& disk, std::vector<StoredPartition>* out);
