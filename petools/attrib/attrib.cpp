/*
 * Shows or changes the read-only, archive, system and hidden bits of the files one path matches,
 * writing messages to the given stream and returning an exit code. RunAttrib first sorts its
 * arguments into one Change and one path, then walks the FindFirstFileA matches. With no change
 * requested it prints each file through Letters; otherwise it rewrites each file's attributes with
 * SetFileAttributesA and prints only failures.
 */
#include "attrib.h"

#include <cctype>

#include "drive_files.h"
#include "help_request.h"

namespace petools {
namespace {

constexpr int kDone = 0;
constexpr int kNotFound = 1;
constexpr int kFailed = 2;
constexpr const char* kGap = "       ";  // between the letters and the path
constexpr const char* kUsage =
    "Displays or changes file attributes.\n"
    "\n"
    "ATTRIB [+R | -R] [+A | -A] [+S | -S] [+H | -H] PATH\n"
    "\n"
    "  +   Sets an attribute.    -   Clears an attribute.\n"
    "  R   Read-only.  A   Archive.  S   System.  H   Hidden.\n"
    "  PATH  files on a drive letter of the machine (* and ? match in the last name).\n"
    "Without a change, shows the attributes of the files PATH names.\n"
    "Exit status: 0 done, 1 not found, 2 bad parameters or a failed change.\n";

// Bits gathered from every +X and -X argument. A bit named both ways ("+R -R") lands in both
// masks, and set wins because it is ORed in after clear is removed.
struct Change {
  DWORD set = 0;
  DWORD clear = 0;
};

// "+R", "-h", ...; false for anything else.
bool ParseChange(const std::string& arg, Change* change) {
  if (arg.size() != 2 || (arg[0] != '+' && arg[0] != '-')) return false;
  DWORD bit = 0;
  switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
    case 'R': bit = FILE_ATTRIBUTE_READONLY; break;
    case 'H': bit = FILE_ATTRIBUTE_HIDDEN; break;
    case 'S': bit = FILE_ATTRIBUTE_SYSTEM; break;
    case 'A': bit = FILE_ATTRIBUTE_ARCHIVE; break;
    default: return false;
  }
  (arg[0] == '+' ? change->set : change->clear) |= bit;
  return true;
}

std::string Letters(DWORD attributes) {
  // Six columns: A at 0, S at 3, H at 4 and R at 5. With kGap after it, an archive-only file gives
  // "A" and twelve spaces before the path.
  std::string text = "      ";
  if (attributes & FILE_ATTRIBUTE_ARCHIVE) text[0] = 'A';
  if (attributes & FILE_ATTRIBUTE_SYSTEM) text[3] = 'S';
  if (attributes & FILE_ATTRIBUTE_HIDDEN) text[4] = 'H';
  if (attributes & FILE_ATTRIBUTE_READONLY) text[5] = 'R';
  return text;
}

}  // namespace

int RunAttrib(const std::vector<std::string>& args, std::ostream& out) {
  if (IsHelpRequest(args)) {
    out << kUsage;
    return kDone;
  }
  Change change;
  std::string path;
  for (const auto& arg : args) {
    if (ParseChange(arg, &change)) continue;
    // An argument that is not a valid change is refused if it is empty, starts with /, + or -, or
    // is a second path, so "+Q" fails here.
    if (arg.empty() || arg[0] == '/' || arg[0] == '+' || arg[0] == '-' || !path.empty()) {
      out << "Parameter format not correct - " << arg << "\n";
      return kFailed;
    }
    path = arg;
  }
  if (path.empty()) {
    out << "Parameter format not correct - \n";
    return kFailed;
  }
  const size_t slash = path.find_last_of("\\/");
  // cFileName holds only the name, so the pattern's folder, up to and including its last slash, is
  // put back in front: "E:\*.ini" gives "E:\boot.ini".
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(path.c_str(), &data);
  // Moves from not found to done at the first file and to failed at any failed change; failed is
  // never lowered again, and matches that are all directories leave not found.
  int code = kNotFound;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;  // files only, as without /D
      const std::string file = folder + data.cFileName;
      if (code == kNotFound) code = kDone;
      if (change.set == 0 && change.clear == 0) {
        out << Letters(data.dwFileAttributes) << kGap << file << "\n";
        continue;
      }
      // Clears, then sets, and drops FILE_ATTRIBUTE_NORMAL: archive plus read-only (0x21) with -R
      // gives 0x20. A result of 0 is sent as FILE_ATTRIBUTE_NORMAL instead.
      const DWORD now = (data.dwFileAttributes & ~change.clear & ~FILE_ATTRIBUTE_NORMAL) | change.set;
      if (!SetFileAttributesA(file.c_str(), now ? now : FILE_ATTRIBUTE_NORMAL)) {
        out << (GetLastError() == ERROR_ACCESS_DENIED ? "Access denied - " : "Unable to change attributes - ") << file
            << "\n";
        code = kFailed;
      }
    } while (FindNextFileA(find, &data));
    FindClose(find);
  }
  if (code == kNotFound) out << "File not found - " << path << "\n";
  return code;
}

}  // namespace petools
