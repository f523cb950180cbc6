/*
 * Turns Windows paths into native ones. A drive-letter path is split into components and
 * normalized. It is then walked from the drive's folder, with one directory scan per component to
 * find each name's real spelling. A native path only has its backslashes replaced.
 * GetFullPathNameA puts the current folder in front of a relative result and reports sizes as
 * Windows does.
 */
#include "win_path.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "machine.h"
#include "win_types.h"

namespace platform {
namespace {

// Repeated, leading and trailing separators add no empty components, so "/a//b/" gives a and b.
std::vector<std::string> SplitComponents(std::string_view rest) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Drops "." and applies ".." lexically, never above the root.
std::vector<std::string> Normalize(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (p == ".") continue;
    if (p == "..") {
      // A ".." with nothing left to pop is dropped, so C:\..\x resolves to x under the drive's
      // folder.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

// The entry of `dir` whose name equals `name` ignoring ASCII case; an exact
// match wins. Empty when there is none.
std::string FindEntry(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = readdir(d)) {
    if (name == e->d_name) {
      found = e->d_name;
      break;
    }
    // A case-insensitive match is only a candidate: the scan goes on in case an exact match
    // follows, and otherwise the first candidate is kept.
    if (found.empty() && strcasecmp(name.c_str(), e->d_name) == 0) found = e->d_name;
  }
  closedir(d);
  return found;
}

}  // namespace

std::vector<std::string> PathComponents(std::string_view rest) { return Normalize(SplitComponents(rest)); }

// "C:foo" fails this check and is therefore handled as a native path.
bool IsDriveLetterPath(std::string_view path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

bool ResolveWindowsPath(std::string_view path, std::string* native) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!IsDriveLetterPath(path)) {
    std::string out(path);
    for (char& c : out)
      if (c == '\\') c = '/';
    *native = out;
    return true;
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  auto machine = CurrentMachine();
  if (!machine || !machine->drives.count(letter)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string current = machine->drives.at(letter);
  bool exists = true;  // whether `current` is an existing folder so far
  // Once a component is missing, later ones are not looked up and keep their spelling: with only
  // Agent on disk, C:\agent\new\File gives the drive folder plus /Agent/new/File.
  for (const auto& part : PathComponents(path.substr(2))) {
    std::string name = part;
    if (exists) {
      std::string entry = FindEntry(current, part);
      if (entry.empty())
        exists = false;
      else
        name = entry;
    }
    // Adds a separator only when needed, so a drive folder ending in '/' gets no double slash.
    if (current.empty() || current.back() != '/') current.push_back('/');
    current += name;
  }
  *native = current;
  return true;
}

std::string NativePath(std::string_view path) {
  std::string native;
  return ResolveWindowsPath(path, &native) ? native : std::string();
}

}  // namespace platform

DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string full;
  if (!platform::ResolveWindowsPath(name, &full)) return 0;
  // A relative native path gets the current folder in front; a current folder of "/" adds no
  // second slash.
  if (full.front() != '/') {
    char current[4096];
    if (getcwd(current, sizeof(current)) == nullptr) {
      platform::SetLastErrorFromErrno();
      return 0;
    }
    full = std::string(current) + (std::strcmp(current, "/") == 0 ? "" : "/") + full;
  }
  // A buffer of exactly full.size() bytes has no room for the terminator and gets the needed size
  // back.
  if (full.size() >= size || buffer == nullptr) return static_cast<DWORD>(full.size() + 1);
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  if (filePart) {
    // The last component starts after the final '/'; a path ending in '/' leaves filePart null.
    const size_t last = full.find_last_of('/');
    *filePart = last + 1 < full.size() ? buffer + last + 1 : nullptr;
  }
  return static_cast<DWORD>(full.size());
}
