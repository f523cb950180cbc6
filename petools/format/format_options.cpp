/*
 * Turns format's arguments into FormatOptions and checks volume labels. ParseFormatOptions resets
 * the options, then takes each argument in turn. It requires a drive letter and a /FS switch. The
 * label is checked only after all arguments have been read, so /V: placed before /FS:FAT32 still
 * gets the 11-character limit.
 */
#include "format_options.h"

#include <cctype>
#include <cstring>

namespace format {
namespace {

constexpr uint32_t kMinCluster = 512;
constexpr uint32_t kMaxCluster = 65536;
constexpr size_t kMaxClusterDigits = 6;
constexpr const char* kLabelForbidden = "*?/\\|.,;:+=[]<>\"";

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "64K" becomes 64 × 1024 = 65536 and is accepted; the six-digit cap keeps even 999999K well
// inside uint64_t.
bool ParseCluster(const std::string& text, uint32_t* bytes) {
  std::string digits = Upper(text);
  uint32_t scale = 1;
  if (!digits.empty() && digits.back() == 'K') {
    digits.pop_back();
    scale = 1024;
  }
  if (digits.empty() || digits.size() > kMaxClusterDigits) return false;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  n *= scale;
  // n & (n - 1) is zero only for powers of two, so 3072 is refused.
  if (n < kMinCluster || n > kMaxCluster || (n & (n - 1)) != 0) return false;
  *bytes = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

bool ValidLabel(const std::string& label, bool fat32) {
  if (label.size() > (fat32 ? kFat32LabelMax : kNtfsLabelMax)) return false;
  for (char c : label) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII are refused, so any non-ASCII UTF-8 label fails, while an
    // empty label passes.
    if (u < 0x20 || u > 0x7E || std::strchr(kLabelForbidden, c) != nullptr) return false;
  }
  return true;
}

bool ParseFormatOptions(const std::vector<std::string>& args, FormatOptions* options, std::string* error) {
  *options = FormatOptions{};
  bool hasFs = false;
  for (const auto& arg : args) {
    const std::string upper = Upper(arg);
    // The value keeps its original case, so a label such as "Data" is stored unchanged.
    const std::string value = arg.find(':') == std::string::npos ? "" : arg.substr(arg.find(':') + 1);
    // Only the first bare "X:" is taken as the letter; a second one falls through to "Invalid
    // parameter".
    if (arg.size() == 2 && arg[1] == ':' && std::isalpha(static_cast<unsigned char>(arg[0])) && !options->letter) {
      options->letter = upper[0];
    } else if (upper == "/FS:NTFS" || upper == "/FS:FAT32") {
      options->fat32 = upper == "/FS:FAT32";
      hasFs = true;
    } else if (upper == "/Q") {
      options->quick = true;
    } else if (upper == "/Y") {
      options->yes = true;
    } else if (upper.rfind("/V:", 0) == 0) {
      options->hasLabel = true;
      options->label = value;
    } else if (upper.rfind("/A:", 0) == 0 && ParseCluster(value, &options->clusterBytes)) {
    } else {
      *error = "Invalid parameter - " + arg;
      return false;
    }
  }
  if (!options->letter) {
    *error = "Required parameter missing - drive letter";
    return false;
  }
  if (!hasFs) {
    *error = "Required parameter missing - /FS:NTFS or /FS:FAT32";
    return false;
  }
  if (options->hasLabel && !ValidLabel(options->label, options->fat32)) {
    *error = "Invalid volume label";
    return false;
  }
  return true;
}

}  // namespace format
