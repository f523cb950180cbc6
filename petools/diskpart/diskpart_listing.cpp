/*
 * Formats disk, volume and partition tables in fixed-width columns. Row builds each row from a
 * printf format, trims its trailing blanks and ends it with one line feed. Marker prefixes the row
 * with "* " when it is selected and with two blanks otherwise. SizeText turns byte counts into the
 * short unit text shown in the size, free and offset columns.
 */
#include "diskpart_listing.h"

#include <cstdarg>
#include <cstdio>

namespace diskpart {
namespace {

constexpr uint64_t kUnitStep = 1024;
// A value stays in its unit while below 10240: one byte under 10 MiB is 10239 KB, and 10 MiB is 10
// MB.
constexpr uint64_t kUnitLimit = 10240;
constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
// vsnprintf cuts any row longer than 159 characters.
constexpr size_t kRowText = 160;

std::string Marker(bool selected) { return selected ? "* " : "  "; }

std::string Row(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Row(const char* format, ...) {
  char text[kRowText];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string row = text;
  // Trailing blanks from empty last columns are removed. A row made only of blanks gives npos, and
  // npos + 1 wraps to 0, leaving just a line feed.
  const size_t end = row.find_last_not_of(" \n");
  return row.substr(0, end + 1) + "\n";
}

}  // namespace

// Divides by 1024 with truncation until the value is below the limit. For example, 351 MiB is
// 368050176 bytes, which becomes 359424 KB and then 351 MB. Values stop at TB even when they reach
// 10240 or more.
std::string SizeText(uint64_t bytes) {
  size_t unit = 0;
  uint64_t value = bytes;
  while (value >= kUnitLimit && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= kUnitStep;
    ++unit;
  }
  return std::to_string(value) + " " + kUnits[unit];
}

std::string DiskTable(const std::vector<DiskRow>& rows) {
  std::string out =
      "  Disk ###  Status         Size     Free     Dyn  Gpt\n"
      "  --------  -------------  -------  -------  ---  ---\n";
  for (const auto& r : rows)
    out += Marker(r.selected) + Row("Disk %-3u  %-13s  %7s  %7s  %-3s  %-3s\n", r.number, "Online",
                                    SizeText(r.sizeBytes).c_str(), SizeText(r.freeBytes).c_str(), "",
                                    r.gpt ? " *" : "");
  return out;
}

std::string VolumeTable(const std::vector<VolumeRow>& rows) {
  if (rows.empty()) return "There are no volumes.\n";
  std::string out =
      "  Volume ###  Ltr  Label        Fs     Type        Size     Status     Info\n"
      "  ----------  ---  -----------  -----  ----------  -------  ---------  --------\n";
  for (const auto& r : rows) {
    // A missing letter prints as a blank so the Ltr column keeps its width.
    const std::string letter(1, r.letter ? r.letter : ' ');
    // "Volume " plus a three-wide number and three blanks puts the letter 13 characters after
    // "Volume" while the number has at most three digits. Label and file system are cut to 11 and
    // 5 characters so the later columns keep their place.
    out += Marker(r.selected) + Row("Volume %-3u   %s   %-11.11s  %-5.5s  %-10s  %7s  %-9s  %-8s\n", r.number,
                                    letter.c_str(), r.label.c_str(), r.fileSystem.c_str(), "Partition",
                                    SizeText(r.sizeBytes).c_str(), "Healthy", "");
  }
  return out;
}

std::string PartitionTable(const std::vector<PartitionRow>& rows) {
  if (rows.empty()) return "There are no partitions on this disk to show.\n";
  std::string out =
      "  Partition ###  Type              Size     Offset\n"
      "  -------------  ----------------  -------  -------\n";
  // Rows are printed in the given order; the caller numbers the extended container 0.
  for (const auto& r : rows)
    out += Marker(r.selected) + Row("Partition %-3u  %-16s  %7s  %7s\n", r.number, r.type.c_str(),
                                    SizeText(r.sizeBytes).c_str(), SizeText(r.offsetBytes).c_str());
  return out;
}

}  // namespace diskpart
