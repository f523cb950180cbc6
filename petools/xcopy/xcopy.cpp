/*
 * Copies files as an xcopy command on the machine's drives. RunXcopy reads the switches and
 * exactly two paths, splits the source into a folder and a wildcard mask, and decides whether the
 * destination is a folder. It then drives one Copier. CopyFolder lists the folder's entries
 * through List, which drops hidden and system entries, and passes each matching file to CopyFile.
 * CopyFile makes the parent folders, asks before replacing a file unless /y is given, and reads
 * and writes the whole file. The Copier counts copied files and records whether anything was
 * found, and RunXcopy turns these into the exit status.
 */
#include "xcopy.h"

#include <cctype>

#include "drive_files.h"
#include "help_request.h"

namespace petools {
namespace {

constexpr int kCopied = 0;
constexpr int kNotFound = 1;
constexpr int kBadArguments = 4;
constexpr int kWriteFailed = 5;
constexpr const char* kUsage =
    "Copies files and folders.\n"
    "\n"
    "XCOPY SOURCE DESTINATION [/S] [/E] [/Y]\n"
    "\n"
    "  SOURCE       a file, a folder (its files) or a folder and a name with * and ?\n"
    "  DESTINATION  a folder when it ends with \\, is a folder or SOURCE names several\n"
    "               files; otherwise the new file's name. Folders on the way are created.\n"
    "  /S           copies the files of subfolders too\n"
    "  /E           copies subfolders, the empty ones too\n"
    "  /Y           replaces existing files without asking\n"
    "Paths are on drive letters of the machine (or native paths). Hidden and system\n"
    "files are left out.\n"
    "Exit status: 0 copied, 1 nothing found, 4 bad arguments, 5 a write failed.\n";

struct Options {
  bool subfolders = false;  // /s
  bool empty = false;       // /e
  bool replace = false;     // /y
};

std::string WithSlash(std::string folder) {
  // A separator is added only where none ends the path, so "D:\x" becomes "D:\x\" while "D:" stays
  // "D:". The drive-relative form is kept, and List then searches "D:*".
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/' && folder.back() != ':') folder += '\\';
  return folder;
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates every missing folder of `folder`.
bool MakeFolders(const std::string& folder) {
  // The loop runs to i == size so that the whole path is the last prefix tried. For "D:\a\b" the
  // prefixes are "D:" (skipped for its colon), "D:\a" and "D:\a\b". A leading separator gives an
  // empty prefix, which is skipped.
  for (size_t i = 0; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '\\' && folder[i] != '/') continue;
    const std::string prefix = folder.substr(0, i);
    if (prefix.empty() || prefix.back() == ':' || IsFolder(prefix)) continue;
    // A folder that already exists does not count as a failure.
    if (!CreateDirectoryA(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}

struct Entry {
  std::string name;
  bool folder;
};

std::vector<Entry> List(const std::string& folder) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((WithSlash(folder) + "*").c_str(), &data);
  // A folder that cannot be listed, or is missing, yields no entries, exactly like an empty
  // folder.
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::string name = data.cFileName;
    if (name == "." || name == "..") continue;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) continue;
    entries.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return entries;
}

class Copier {
 public:
  Copier(const Options& options, std::istream& in, std::ostream& out) : options_(options), in_(in), out_(out) {}

  // Copies the files of `folder` matching `mask` into `target` (a folder).
  bool CopyFolder(const std::string& folder, const std::string& mask, const std::string& target) {
    // With /e the target folder is made even when no file in it matches, which is how empty
    // subfolders get copied.
    if (options_.empty && !MakeFolders(target)) return Failed(target);
    for (const auto& e : List(folder)) {
      // The mask filters files only; with /s every visible subfolder is entered whatever its name.
      if (e.folder || !platform::WildcardMatch(mask, e.name)) continue;
      // The first file that fails ends the whole copy, including the subfolders not yet visited.
      if (!CopyFile(WithSlash(folder) + e.name, WithSlash(target) + e.name)) return false;
    }
    if (!options_.subfolders) return true;
    // The folder is listed a second time, so all of its files are copied before any of its
    // subfolders.
    for (const auto& e : List(folder)) {
      if (e.folder && !CopyFolder(WithSlash(folder) + e.name, mask, WithSlash(target) + e.name)) return false;
    }
    return true;
  }

  // Copies one file; the folders of `to` are made first.
  bool CopyFile(const std::string& from, const std::string& to) {
    const size_t slash = to.find_last_of("\\/");
    if (slash != std::string::npos && !MakeFolders(to.substr(0, slash))) return Failed(to);
    if (!options_.replace && GetFileAttributesA(to.c_str()) != INVALID_FILE_ATTRIBUTES && !Confirm(to)) {
      // Declining the overwrite still counts as found, so the exit status stays 0 rather than 1.
      found_ = true;  // found, and left as it was
      return true;
    }
    std::string data;
    if (!platform::ReadDriveFile(from, &data)) {
      out_ << "File not found - " << from << "\n";
      // A read failure sets found_, so the status becomes 5 (a write failed) rather than 1
      // (nothing found).
      found_ = true;
      return false;
    }
    if (!platform::WriteDriveFile(to, data, true)) return Failed(to);
    out_ << from << "\n";
    ++copied_;
    found_ = true;
    return true;
  }

  int copied() const { return copied_; }
  bool found() const { return found_; }

 private:
  bool Confirm(const std::string& to) {
    // Once "All" is answered, every later overwrite in the same run goes ahead without asking.
    if (all_) return true;
    out_ << "Overwrite " << to << " (Yes/No/All)? ";
    out_.flush();
    std::string answer;
    std::getline(in_, answer);
    out_ << "\n";
    // Only the first character counts, so "yes" means Yes. An empty line or the end of input means
    // No.
    const char c = answer.empty() ? 'N' : static_cast<char>(std::toupper(static_cast<unsigned char>(answer[0])));
    all_ = c == 'A';
    return c == 'Y' || c == 'A';
  }

  bool Failed(const std::string& to) {
    // The error is read before anything is printed, so the printing cannot change it.
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED)
      out_ << "Access denied\n";
    else if (error == ERROR_DISK_FULL)
      out_ << "Insufficient disk space\n";
    else
      out_ << "File creation error - " << to << "\n";
    found_ = true;
    return false;
  }

  const Options& options_;
  std::istream& in_;
  std::ostream& out_;
  int copied_ = 0;
  bool found_ = false;
  bool all_ = false;
};

}  // namespace

int RunXcopy(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
  if (IsHelpRequest(args)) {
    out << kUsage;
    return 0;
  }
  Options options;
  std::vector<std::string> paths;
  for (const auto& arg : args) {
    // A native path of this machine ("/opt/agent/drv\*.sys", as the agent's
    // own folder is named) is no switch: switches hold no further separator.
    const bool nativePath = arg.size() > 1 && arg[0] == '/' && arg.find_first_of("/\\", 1) != std::string::npos;
    if (arg.empty() || arg[0] != '/' || nativePath) {
      paths.push_back(arg);
      continue;
    }
    // Only two-character switches are lowercased. Longer ones are compared whole and so are always
    // invalid.
    const std::string flag = arg.size() == 2 ? std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])))) : arg;
    if (flag == "s") options.subfolders = true;
    else if (flag == "e") options.subfolders = options.empty = true;
    else if (flag == "y") options.replace = true;
    else {
      out << "Invalid switch - " << arg << "\n";
      return kBadArguments;
    }
  }
  // A switch is never counted among the paths.
  if (paths.size() != 2 || paths[0].empty() || paths[1].empty()) {
    out << "Invalid number of parameters\n";
    return kBadArguments;
  }
  std::string source = paths[0];
  const std::string& target = paths[1];
  std::string folder, mask = "*";
  const bool trailing = source.back() == '\\' || source.back() == '/';
  // A trailing separator or an existing folder means all of its files. Otherwise the source is
  // split at its last separator: "D:\drv\*.sys" gives the folder "D:\drv\" and the mask "*.sys".
  // With no separator, "C:a.txt" gives "C:" and "a.txt", while "a.txt" gives "." and "a.txt".
  if (trailing || IsFolder(source)) {
    folder = source;
  } else {
    const size_t slash = source.find_last_of("\\/");
    folder = slash == std::string::npos ? (source.size() > 1 && source[1] == ':' ? source.substr(0, 2) : ".")
                                        : source.substr(0, slash + 1);
    mask = slash == std::string::npos ? (source.size() > 1 && source[1] == ':' ? source.substr(2) : source)
                                      : source.substr(slash + 1);
  }
  const bool several = mask.find_first_of("*?") != std::string::npos;
  // A wildcard or /s makes the destination a folder even when it does not exist yet.
  const bool targetFolder = several || options.subfolders || target.back() == '\\' || target.back() == '/' || IsFolder(target);
  Copier copier(options, in, out);
  bool ok = true;
  if (targetFolder) {
    ok = copier.CopyFolder(folder, mask, target);
  } else {
    // One file to a new name.
    const DWORD attributes = GetFileAttributesA(source.c_str());
    constexpr DWORD kSkipped = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
    // A missing, hidden, system or folder source is not copied, leaving found false, so the run
    // reports "File not found" and returns 1.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & kSkipped)) ok = copier.CopyFile(source, target);
  }
  if (!copier.found()) out << "File not found - " << mask << "\n";
  out << copier.copied() << " File(s) copied\n";
  // A failure after something was found returns 5. When nothing was found the status is 1.
  if (!ok && copier.found()) return kWriteFailed;
  return copier.found() ? kCopied : kNotFound;
}

}  // namespace petools
