/*
 * Lists the system's DOS device names with QueryDosDeviceA, growing the buffer until the whole
 * list fits. Each name is sorted into drive letters, volume GUID names or partition names by its
 * shape, and its current target is looked up separately. Drive letters are defined and removed
 * with DefineDosDeviceA on raw target paths. GetDevices clears all three lists first, so a failure
 * leaves them partly filled.
 */
#include "nt_devices.h"

#include <algorithm>

#include "log_writer.h"
#include "volume_naming.h"

namespace {
constexpr DWORD kFirstBufferChars = 1024;
constexpr DWORD kMaxBufferChars = 1u << 24;
// A target longer than this buffer makes Target fail.
constexpr DWORD kTargetChars = 256;
constexpr size_t kGuidNameLength = 44;
}  // namespace

bool NTDevices::Target(const std::string& name, std::string* target) {
  std::vector<char> buffer(kTargetChars);
  if (QueryDosDeviceA(name.c_str(), buffer.data(), kTargetChars) == 0) {
    LOG_ERROR("Get device name error:%#lx", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  *target = buffer.data();  // the current target is the first of the list
  return true;
}

bool NTDevices::GetDevices() {
  letters.clear();
  volumeGuids.clear();
  partitions.clear();
  std::vector<char> names;
  DWORD length = 0;
  // Sizes double from 1024 to 1u << 24 (1024, 2048, … 16777216, which is 15 attempts). The loop
  // fails if the list still does not fit at the largest size, or on any error other than an
  // insufficient buffer.
  for (DWORD size = kFirstBufferChars;; size *= 2) {
    names.assign(size, '\0');
    length = QueryDosDeviceA(nullptr, names.data(), size);
    if (length != 0) break;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size >= kMaxBufferChars) {
      LOG_ERROR("QueryDosDevice error: %#lx ", static_cast<unsigned long>(GetLastError()));
      LOG_ERROR("QueryDevices failed");
      return false;
    }
    LOG_INFO("Failed to query dos device because of insufficient buffer[%lu].", (unsigned long)size);
  }
  LOG_INFO("retNum [%lu]", static_cast<unsigned long>(length));
  // The buffer holds NUL-terminated names one after another. Reading stops at the returned length
  // or at the first empty name.
  for (size_t at = 0; at < length && names[at] != '\0';) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    std::vector<Entry>* list = nullptr;
    // A drive letter is exactly two characters, the second a colon, for example "E:".
    if (name.size() == 2 && name[1] == ':') {
      list = &letters;
    } else if (name.find("Volume{") != std::string::npos && name.size() == kGuidNameLength) {
      list = &volumeGuids;
    } else if (name.find("Harddisk") != std::string::npos && name.find("Partition") != std::string::npos) {
      list = &partitions;
    }
    if (list == nullptr) continue;
    std::string target;
    // A single failed target lookup fails the whole listing.
    if (!Target(name, &target)) return false;
    LOG_INFO("The dos device name for %s is %s.", name.c_str(), target.c_str());
    list->emplace_back(name, target);
  }
  // Pairs sort by name and then by target.
  for (auto* list : {&letters, &volumeGuids, &partitions}) std::sort(list->begin(), list->end());
  return true;
}

bool NTDevices::GetDevNameByPartition(uint32_t disk, uint32_t partition, Entry& out) {
  out.first = "Harddisk" + std::to_string(disk) + "Partition" + std::to_string(partition);
  return Target(out.first, &out.second);
}

bool NTDevices::DeleteLetter(const Entry& entry) {
  LOG_INFO("Remove %s", entry.first.c_str());
  // With DDD_EXACT_MATCH_ON_REMOVE, only the definition whose target equals entry.second is
  // removed. Another definition of the same name stays in place.
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, entry.first.c_str(),
                        entry.second.c_str())) {
    LOG_ERROR("Remove %s error:%#lx", entry.first.c_str(), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return true;
}

bool NTDevices::DefineLetter(char letter, const std::string& target) {
  const std::string name = std::string(1, letter) + ":";
  // Without the remove flag, the new target is placed in front of any targets the name already
  // has, which is why Target takes the first one.
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name.c_str(), target.c_str())) {
    LOG_ERROR("Define %s %s error:%#lx\n", name.c_str(), target.c_str(), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return true;
}
