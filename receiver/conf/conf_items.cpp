/*
 * Keeps the receiver's paths and its IPv6 flag in file-local globals, and reads, removes and
 * appends conf.ini items through ConfFile. ReadConfItem scans whatever file it is given, while
 * DeleteConfItem, WriteConfItem and ReadIpv6Flag use the conf.ini path last set by
 * SetReceiverFolder. Each failure is logged and answered with false.
 */
#include "conf_items.h"

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "conf_file.h"
#include "log_writer.h"

namespace {

ReceiverPaths g_paths;
// Atomic, so Ipv6Flag can be read on any thread while ReadIpv6Flag stores it; it stays false until
// a matching line sets it.
std::atomic<bool> g_ipv6{false};

constexpr std::string_view kIpv6Key = "ipv6";
constexpr std::string_view kIpv6On = "True";
constexpr std::string_view kYes = "yes";

}  // namespace

void SetReceiverFolder(const std::string& folder) {
  g_paths.folder = folder;
  g_paths.conf = folder + "conf.ini";
  g_paths.config = folder + "config.cfg";
  g_paths.logs = folder + "Logs/";
}

const ReceiverPaths& GetReceiverPaths() { return g_paths; }

bool ReadConfItem(const char* path, const char* item, void* out, int kind) {
  if (path == nullptr || item == nullptr || out == nullptr || (kind != kConfItemYesFlag && kind != kConfItemShortText)) {
    LOG_ERROR("ReadConfItem checkerror");
    return false;
  }
  std::vector<std::string> lines;
  if (!ConfFile(path).ReadLines(&lines)) {
    LOG_ERROR("Open file [%s] failed", path);
    return false;
  }
  for (const std::string& line : lines) {
    // This is a prefix match only: item "ITEM" also matches "ITEMS=yes", and the first such line
    // decides even if an exact line follows.
    if (!std::string_view(line).starts_with(item)) continue;
    LOG_INFO("Read config file success. The text of the line is: %s.", line.c_str());
    // A line without "=" gives the empty string, so kind 4 yields 0 and kind 8 yields empty text.
    const std::string value = ConfValue(line).value_or("");
    if (kind == kConfItemYesFlag) {
      // The compare is exact: "Yes" or "yes " (with a trailing blank) give 0.
      const uint32_t yes = value == kYes ? 1 : 0;
      if (yes) LOG_INFO("Got Host snap complete notice");
      LOG_INFO("Get isSnapComplete : %d", static_cast<int>(yes));
      std::memcpy(out, &yes, sizeof yes);
      return true;
    }
    LOG_INFO("debug level : %s", value.c_str());
    char* text = static_cast<char*>(out);
    // The buffer is zeroed first, so a value of 10 or more characters leaves it empty, and a
    // 9-character value still ends with a zero byte.
    std::memset(text, 0, kShortTextSize);
    if (value.size() < kShortTextSize) std::memcpy(text, value.data(), value.size());
    return true;
  }
  LOG_ERROR("Can not find config item %s.", item);
  return false;
}

bool DeleteConfItem(const char* item) {
  if (item == nullptr) {
    LOG_ERROR("DeleteConfItem ERROR:configItem is NULL.");
    return false;
  }
  if (!ConfFile(g_paths.conf).RemoveLinesWithPrefix(item)) {
    LOG_ERROR("Open conf.ini failed");
    return false;
  }
  return true;
}

bool WriteConfItem(const char* item, const char* text) {
  if (item == nullptr || text == nullptr) {
    LOG_ERROR("WriteConfItem: a null item or text");
    return false;
  }
  if (!ConfFile(g_paths.conf).AppendLine(std::string(item) + "=" + text)) {
    LOG_ERROR("Open conf.ini failed");
    return false;
  }
  return true;
}

bool ReadIpv6Flag(const char* skipItem) {
  std::vector<std::string> lines;
  if (!ConfFile(g_paths.conf).ReadLines(&lines)) {
    LOG_ERROR("Open conf.ini failed");
    return false;
  }
  for (const std::string& line : lines) {
    if (skipItem != nullptr && std::string_view(line).starts_with(skipItem)) continue;
    // The search covers the whole line, not just the key, and "True" is case-sensitive, so
    // "ipv6=true" clears the flag.
    if (line.find(kIpv6Key) == std::string::npos) continue;
    LOG_INFO("Read ipv6 flag success. The text of the line is: %s.", line.c_str());
    g_ipv6 = line.find(kIpv6On) != std::string::npos;
    // Only the first matching line counts; with no matching line the flag keeps its earlier value
    // and the result is still true.
    break;
  }
  return true;
}

bool Ipv6Flag() { return g_ipv6.load(); }
