// The listings of the diskpart stand-in, in diskpart's column layout, which
// the agent parses: "list disk" rows begin with "Disk" and the number; in
// "list volume" and "detail disk" rows the letter stands 13 characters after
// the start of "Volume" (inside the "Ltr" column, which begins at 12) and
// every row is longer than 42 characters from there; "list partition" shows
// the extended container as a row of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace diskpart {

struct DiskRow {
  unsigned number = 0;
  uint64_t sizeBytes = 0;
  uint64_t freeBytes = 0;
  bool gpt = false;
  bool selected = false;
};

struct VolumeRow {
  unsigned number = 0;
  char letter = 0;  // 0: none
  std::string label;
  std::string fileSystem;  // "NTFS", "FAT32", "RAW"
  uint64_t sizeBytes = 0;
  bool selected = false;
};

struct PartitionRow {
  unsigned number = 0;  // 0 for the extended container
  std::string type;     // "Primary", "Extended", "Logical", "System", "Reserved", "Unknown"
  uint64_t sizeBytes = 0;
  uint64_t offsetBytes = 0;
  bool selected = false;
};

// A size as diskpart shows it: the smallest unit of B, KB, MB, GB, TB in
// which the number stays below 10240 ("1024 KB", "351 MB", "60 GB").
std::string SizeText(uint64_t bytes);

std::string DiskTable(const std::vector<DiskRow>& rows);
// "There are no volumes." when empty.
std::string VolumeTable(const std::vector<VolumeRow>& rows);
// "There are no partitions on this disk to show." when empty.
std::string PartitionTable(const std::vector<PartitionRow>& rows);

}  // namespace diskpart
