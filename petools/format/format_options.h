// The command line of the format stand-in:
//   format X: /FS:NTFS|FAT32 [/Q] [/V:label] [/A:size] [/Y]
// Switches are case-insensitive; the cluster size takes a byte count or a
// count of kilobytes ("4096", "64K").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace format {

struct FormatOptions {
  char letter = 0;
  bool fat32 = false;
  bool quick = false;
  bool hasLabel = false;
  std::string label;
  uint32_t clusterBytes = 0;  // 0: the file system's default
  bool yes = false;
};

// The longest label each file system takes.
constexpr size_t kNtfsLabelMax = 32;
constexpr size_t kFat32LabelMax = 11;

// Parses the arguments after the program name. False with the message
// format prints ("Invalid parameter - /X") when something is wrong.
bool ParseFormatOptions(const std::vector<std::string>& args, FormatOptions* options, std::string* error);

// True when `label` may name a volume of the file system: printable
// characters without * ? / \ | . , ; : + = [ ] < > " and not too long.
bool ValidLabel(const std::string& label, bool fat32);

}  // namespace format
