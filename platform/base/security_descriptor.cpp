#include "security_descriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace platform {
namespace {

// A descriptor of this layer: the permission bits it gives a new file. The
// marker tells it from memory that is none of ours.
struct Descriptor {
  static constexpr uint32_t kMarker = 0x53444452;  // "SDDR"
  uint32_t marker = kMarker;
  mode_t fileMode = 0;
};

// The owner's bits for the rights of an access entry; 0 for rights that are
// not served.
mode_t OwnerBits(const std::string& rights) {
  if (rights == "FA" || rights == "GA") return 0600;
  if (rights == "FR" || rights == "GR") return 0400;
  if (rights == "FW" || rights == "GW") return 0200;
  return 0;
}

// Inheritance flags of an entry: object and container inherit ("OI", "CI"),
// which matter to folders only.
bool InheritanceFlags(const std::string& flags) {
  for (size_t at = 0; at < flags.size(); at += 2) {
    const std::string flag = flags.substr(at, 2);
    if (flag != "OI" && flag != "CI") return false;
  }
  return true;
}

// Parses "D:P" followed by allow entries for the owner, "(A;flags;rights;;;OW)".
bool ParseOwnerOnly(const std::string& text, mode_t* mode) {
  const std::string head = "D:P";
  if (text.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  mode_t bits = 0;
  bool any = false;
  while (at < text.size()) {
    if (text[at] != '(') return false;
    const size_t end = text.find(')', at);
    if (end == std::string::npos) return false;
    const std::string entry = text.substr(at + 1, end - at - 1);
    const std::string allow = "A;";
    const std::string owner = ";;;OW";
    const size_t flagsEnd = entry.find(';', allow.size());
    if (entry.compare(0, allow.size(), allow) != 0 || flagsEnd == std::string::npos ||
        !InheritanceFlags(entry.substr(allow.size(), flagsEnd - allow.size())) ||
        entry.size() <= flagsEnd + 1 + owner.size() ||
        entry.compare(entry.size() - owner.size(), owner.size(), owner) != 0) {
      return false;
    }
    const mode_t granted = OwnerBits(entry.substr(flagsEnd + 1, entry.size() - flagsEnd - 1 - owner.size()));
    if (granted == 0) return false;
    bits |= granted;
    any = true;
    at = end + 1;
  }
  if (!any) return false;
  *mode = bits;
  return true;
}

}  // namespace

mode_t NewFileMode(const SECURITY_ATTRIBUTES* security, mode_t otherwise) {
  if (security == nullptr || security->lpSecurityDescriptor == nullptr) return otherwise;
  const auto* descriptor = static_cast<const Descriptor*>(security->lpSecurityDescriptor);
  return descriptor->marker == Descriptor::kMarker ? descriptor->fileMode : otherwise;
}

mode_t NewFolderMode(const SECURITY_ATTRIBUTES* security, mode_t otherwise) {
  const mode_t file = NewFileMode(security, 0);
  if (file == 0) return otherwise;
  return file | ((file & 0400) ? 0100 : 0);  // reading a folder's list goes with searching it
}

bool IsPrivateFolder(const char* path) {
  struct stat st {};
  return path != nullptr && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

}  // namespace platform

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                         PSECURITY_DESCRIPTOR* descriptor, ULONG* size) {
  mode_t mode = 0;
  if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1 ||
      !platform::ParseOwnerOnly(text, &mode)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* made = new platform::Descriptor;
  made->fileMode = mode;
  *descriptor = made;
  if (size) *size = sizeof(platform::Descriptor);
  return TRUE;
}

HLOCAL LocalFree(HLOCAL memory) {
  delete static_cast<platform::Descriptor*>(memory);
  return nullptr;
}
