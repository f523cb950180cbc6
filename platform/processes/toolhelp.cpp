/*
 * Takes a snapshot by scanning the numeric entries of /proc. Each pid gets its parent and thread
 * count from its stat file and a name from its executable, or from comm when that cannot be read.
 * The list is fixed once the ProcessSnapshot owning it is registered as a handle. Process32First
 * rewinds the snapshot's cursor and Process32Next advances it, so repeated walks over one handle
 * see the same entries.
 */
#include "toolhelp.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "handle.h"
#include "process.h"

namespace platform {
namespace {

// Holds the entries gathered at creation and a cursor shared by every caller of the handle.
class ProcessSnapshot : public KernelObject {
 public:
  explicit ProcessSnapshot(std::vector<PROCESSENTRY32> entries) : entries_(std::move(entries)) {}

  BOOL Next(bool first, PROCESSENTRY32* entry) {
    // An entry too small to hold the structure is rejected before the cursor moves, so the walk
    // can be retried from the same place.
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // With the lock, two threads walking one handle each get distinct entries, never the same one
    // twice.
    std::lock_guard<std::mutex> lock(mutex_);
    if (first) cursor_ = 0;
    if (cursor_ >= entries_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    *entry = entries_[cursor_++];
    return TRUE;
  }

 private:
  const std::vector<PROCESSENTRY32> entries_;
  std::mutex mutex_;  // guards cursor_
  size_t cursor_ = 0;
};

// For "/usr/bin/velkord.exe" this gives "velkord.exe". A path without '/' makes rfind return npos,
// npos + 1 wraps to 0, and the whole string is kept.
std::string ImageName(DWORD pid, const std::string& procDir) {
  const std::string image = ProcessImagePath(pid);
  if (!image.empty()) return image.substr(image.rfind('/') + 1);
  // An unreadable comm leaves the name empty instead of failing the entry.
  std::ifstream comm(procDir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Parent and thread count from /proc/PID/stat; the command name in
// parentheses may itself hold blanks and parentheses, so the fields are
// counted from the last ')'.
bool ReadStat(const std::string& procDir, PROCESSENTRY32* entry) {
  std::ifstream in(procDir + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // Fields are split on blanks only after the last ')', so a command name such as "a) b" cannot
  // shift the count.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Fields after the name: state(3) ppid(4) ... num_threads(20).
  for (int index = 3; index <= 20 && fields >> field; ++index) {
    if (index == 4) entry->th32ParentProcessID = static_cast<DWORD>(std::strtoul(field.c_str(), nullptr, 10));
    if (index == 20) entry->cntThreads = static_cast<DWORD>(std::strtoul(field.c_str(), nullptr, 10));
  }
  return true;
}

}  // namespace
}  // namespace platform

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if ((flags & TH32CS_SNAPPROCESS) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    platform::SetLastErrorFromErrno();
    return INVALID_HANDLE_VALUE;
  }
  std::vector<PROCESSENTRY32> entries;
  while (dirent* d = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(d->d_name, &end, 10);
    // Skips "." and "..", names with any non-digit, pid 0 and values that do not fit a DWORD.
    if (end == d->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    const std::string dir = std::string("/proc/") + d->d_name;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    entry.th32ProcessID = static_cast<DWORD>(pid);
    // A process that ended while it was being read is left out.
    if (!platform::ReadStat(dir, &entry)) continue;
    const std::string image = platform::ImageName(entry.th32ProcessID, dir);
    // snprintf cuts a longer name to MAX_PATH - 1 characters and always ends it with a null.
    std::snprintf(entry.szExeFile, sizeof(entry.szExeFile), "%s", image.c_str());
    entries.push_back(entry);
  }
  closedir(proc);
  return platform::RegisterHandle(std::make_shared<platform::ProcessSnapshot>(std::move(entries)));
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) {
  auto object = platform::LookupHandleAs<platform::ProcessSnapshot>(snapshot);
  // A handle that is not a process snapshot, including an unknown one, gives FALSE.
  return object ? object->Next(true, entry) : FALSE;
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) {
  auto object = platform::LookupHandleAs<platform::ProcessSnapshot>(snapshot);
  return object ? object->Next(false, entry) : FALSE;
}
