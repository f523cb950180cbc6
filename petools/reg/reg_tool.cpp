/*
 * Runs the reg commands against the registry interface, using hivex to read hive files for
 * restore. RunReg parses the arguments into Options and picks a Command method from a table by the
 * first argument. For a command that changes a hive, it holds back the success line until the
 * hives are written back, unless that write-back is deferred. Each method checks its positional
 * arguments and resolves its key below HKEY_LOCAL_MACHINE, and every failure prints "ERROR:" lines
 * and returns 1. Query and export walks note unreadable parts and fail at their end, while import
 * and restore check all data before their first change.
 */
#include "reg_tool.h"

#include <hivex.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>

#include "code_page.h"
#include "drive_files.h"
#include "file_api.h"
#include "format_message.h"
#include "help_request.h"
#include "hive_check.h"
#include "hive_mounts.h"
#include "privilege.h"
#include "reg_file.h"
#include "registry.h"
#include "win_path.h"

namespace regtool {
namespace {

constexpr const char* kSuccess = "The operation completed successfully.";
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";
constexpr const char* kUsage =
    "REG OPERATION [Parameter List]\n"
    "\n"
    "  REG LOAD HKLM\\NAME FILE              mounts the hive file FILE at HKLM\\NAME\n"
    "  REG UNLOAD HKLM\\NAME                  writes it back and unmounts it\n"
    "  REG QUERY KEY [/v NAME | /ve] [/s]     shows values (/s: and every sub-key)\n"
    "  REG ADD KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  REG DELETE KEY [/v NAME | /ve | /va] [/f]\n"
    "  REG EXPORT KEY FILE [/y]               writes KEY and its sub-keys as a .reg file\n"
    "  REG IMPORT FILE                        applies a .reg file\n"
    "  REG RESTORE KEY FILE                   replaces KEY with the hive file FILE\n"
    "\n"
    "KEY is HKLM\\PATH (HKEY_LOCAL_MACHINE\\PATH); HKLM's keys are the loaded hives.\n"
    "TYPE is REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD or\n"
    "REG_NONE. FILE is a path on a drive letter of the machine. Without /f or /y a\n"
    "change asks for confirmation on standard input.\n"
    "Prints \"The operation completed successfully.\" and exits 0 when done; a failure\n"
    "prints its reason and exits non-zero.\n";
constexpr const char* kSyntax = "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.";
constexpr const char* kBadKey = "ERROR: Invalid key name.\r\nType \"REG /?\" for usage.";
constexpr const char* kImportFailed = "ERROR: Error accessing the registry.";
constexpr const char* kCanceled = "The operation was canceled by the user.";
constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";
constexpr const char* kNewLine = "\r\n";
// An import fails once the bytes read from its file pass this limit (64 MiB).
constexpr DWORD kMaxFileSize = 64u << 20;  // a .reg file to import
// Name buffers get one more byte than this for the terminator.
constexpr DWORD kEnumNameSize = 16384;

// Case-insensitive comparison, used for command names, root names and type names.
bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Whether the registry can store `data` as a value of `type`: string data
// is stored as UTF-16LE, and no stored value may pass
// kRegMaxWrittenValueSize. An import or restore checks every value first, so
// it is refused before its first change rather than left half done (a key
// emptied and never refilled).
bool Storable(DWORD type, const std::string& data) {
  // String types are measured in their stored UTF-16LE form, not in the interface form passed in.
  const bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
  return (text ? platform::ToUtf16Le(data).size() : data.size()) <= kRegMaxWrittenValueSize;
}

// Options after the fixed arguments: "/v name", "/f", ...
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;  // lower-case switch -> its value ("" for flags)
  bool Has(const char* name) const { return named.count(name) != 0; }
  // An absent switch gives an empty string, so /ve and an absent /v both give the empty name,
  // which stands for the default value.
  std::string Get(const char* name) const {
    const auto it = named.find(name);
    return it == named.end() ? std::string() : it->second;
  }
};

// Parsing starts at args[1], since args[0] is the command name. Surrounding double quotes are
// removed. An argument is positional if it is shorter than two characters, does not start with /
// or -, or has a digit as its second character (such as -1). Switch names are lower-cased and
// always start with "/", so -V and /v are the same switch. A repeated switch, or a value switch
// with nothing after it, fails the whole parse.
bool ParseOptions(const std::vector<std::string>& args, Options* options) {
  static const char* const kWithValue[] = {"/v", "/t", "/d", "/s"};
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-') || std::isdigit(static_cast<unsigned char>(arg[1]))) {
      options->positional.push_back(arg);
      continue;
    }
    std::string name = "/";
    for (size_t k = 1; k < arg.size(); ++k) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(arg[k]))));
    if (options->named.count(name) != 0) return false;
    bool takesValue = false;
    for (const char* w : kWithValue) takesValue = takesValue || name == w;
    // "/s" takes a separator only for add; query's "/s" is a flag.
    if (takesValue && name == "/s" && !Same(args[0], "add")) takesValue = false;
    if (takesValue) {
      if (i + 1 >= args.size()) return false;
      // The value is taken exactly as given; quotes are removed only from the switch itself.
      options->named[name] = args[++i];
    } else {
      options->named[name] = "";
    }
  }
  return true;
}

// "HKLM\p2v\X" -> "p2v\X" below HKEY_LOCAL_MACHINE; false for another root
// or a bad name (`served` tells the two apart).
bool SplitKey(const std::string& text, std::string* rest, bool* served) {
  const size_t slash = text.find('\\');
  const std::string root = text.substr(0, slash);
  *rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  while (!rest->empty() && rest->back() == '\\') rest->pop_back();
  *served = Same(root, "HKLM") || Same(root, kRootName);
  // These roots are known but not served: the function returns true with served false, which
  // callers report as not found rather than as an invalid name.
  static const char* const kOthers[] = {"HKCU", "HKEY_CURRENT_USER", "HKCR", "HKEY_CLASSES_ROOT",
                                        "HKU",  "HKEY_USERS",        "HKCC", "HKEY_CURRENT_CONFIG"};
  bool known = *served;
  for (const char* other : kOthers) known = known || Same(root, other);
  return known;
}

// The system text is requested on one line. When no text is found, the decimal code itself is
// shown.
std::string ErrorText(DWORD error) {
  char text[512];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                     FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                 nullptr, error, 0, text, sizeof(text), nullptr);
  if (n == 0) return "ERROR: Error " + std::to_string(error) + ".";
  return "ERROR: " + std::string(text, n);
}

// The question is flushed before the answer is read, so it appears first. Only an answer starting
// with y or Y counts as yes, and the end of input counts as no.
bool Confirm(std::istream& in, std::ostream& out, const std::string& question) {
  out << question << " " << std::flush;
  std::string answer;
  std::getline(in, answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// The restore and backup privileges are enabled one at a time. One that cannot be looked up or
// enabled is skipped, and the load or unload that follows reports its own failure.
void EnableHivePrivileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
  for (const char* name : {SE_RESTORE_NAME, SE_BACKUP_NAME}) {
    TOKEN_PRIVILEGES p{};
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueA(nullptr, name, &p.Privileges[0].Luid))
      AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

// An open key, closed when it goes.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

struct ValueItem {
  std::string name;
  DWORD type = 0;
  std::string data;
};

// The data buffer is sized from the key's longest value and grows when a call returns
// ERROR_MORE_DATA with a larger size. Any other failure returns that code and keeps the values
// already read in out.
DWORD ReadValues(HKEY key, std::vector<ValueItem>* out) {
  DWORD count = 0;
  DWORD longest = 0;
  LSTATUS status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                                    &longest, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  std::vector<char> name(kEnumNameSize + 1);
  // Text comes out in this code page, up to half again as long as stored.
  std::string buffer(size_t{longest} + longest / 2 + 16, '\0');
  for (DWORD i = 0; i < count; ++i) {
    ValueItem item;
    for (;;) {
      DWORD nameSize = static_cast<DWORD>(name.size());
      DWORD size = static_cast<DWORD>(buffer.size());
      status = RegEnumValueA(key, i, name.data(), &nameSize, nullptr, &item.type,
                             reinterpret_cast<LPBYTE>(buffer.data()), &size);
      // The call is retried only when the reported size exceeds the buffer, so the loop cannot
      // repeat with the same size.
      if (status == ERROR_MORE_DATA && size > buffer.size()) {
        buffer.resize(size);
        continue;
      }
      if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
      item.name.assign(name.data(), nameSize);
      item.data.assign(buffer.data(), size);
      break;
    }
    out->push_back(std::move(item));
  }
  return ERROR_SUCCESS;
}

// Enumerates by index until ERROR_NO_MORE_ITEMS and stops at the first other failure, keeping the
// names already read.
DWORD ReadSubKeys(HKEY key, std::vector<std::string>* out) {
  std::vector<char> name(kEnumNameSize + 1);
  for (DWORD i = 0;; ++i) {
    DWORD size = static_cast<DWORD>(name.size());
    const LSTATUS status = RegEnumKeyExA(key, i, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    out->emplace_back(name.data(), size);
  }
}

// Any type not listed here is shown as REG_NONE.
const char* TypeName(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_NONE";
  }
}

// Matches case-insensitively against TypeName's names, so "reg_dword" is accepted.
bool TypeByName(const std::string& name, DWORD* type) {
  static const DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD, REG_NONE};
  for (DWORD t : kTypes) {
    if (Same(name, TypeName(t))) {
      *type = t;
      return true;
    }
  }
  return false;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char h[3];
    std::snprintf(h, sizeof(h), "%02X", c);
    out += h;
  }
  return out;
}

// Trailing NULs are dropped from strings. A REG_MULTI_SZ shows its inner NULs as \0, so "a", NUL,
// "b", NUL, NUL shows as a\0b. A number of exactly the right size is shown as 0x hex; any other
// size or type is shown as upper-case hex without separators.
std::string DisplayData(const ValueItem& v) {
  auto text = [&v]() {
    std::string s = v.data;
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  };
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return text();
    case REG_MULTI_SZ: {
      std::string s = text();
      std::string out;
      for (char c : s) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    case REG_DWORD:
    case REG_QWORD:
      if (v.data.size() == (v.type == REG_DWORD ? 4u : 8u)) {
        uint64_t n = 0;
        // The bytes are combined from the last one down, which reads them little-endian: 02 00 00
        // 01 gives 0x1000002.
        for (size_t k = v.data.size(); k > 0; --k) n = (n << 8) | static_cast<unsigned char>(v.data[k - 1]);
        char out[24];
        std::snprintf(out, sizeof(out), "0x%llx", static_cast<unsigned long long>(n));
        return out;
      }
      return Hex(v.data);
    default: return Hex(v.data);
  }
}

void PrintValue(std::ostream& out, const ValueItem& v) {
  out << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << TypeName(v.type) << "    " << DisplayData(v)
      << kNewLine;
}

// Converts /d text to the registry interface's form of `type`.
bool DataFor(DWORD type, const std::string& text, const std::string& separator, std::string* out) {
  // Decimal text may contain only digits, so signs and spaces are refused. Hex text needs 0x and
  // at least one digit after it. errno catches overflow past 64 bits, and limit caps a DWORD at
  // 0xFFFFFFFF.
  auto number = [&text](uint64_t limit, uint64_t* n) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!hex && text.find_first_not_of("0123456789") != std::string::npos) return false;
    *n = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    return errno == 0 && *end == '\0' && *n <= limit;
  };
  switch (type) {
    case REG_SZ:
    // Each string gets one terminator, so an empty /d stores just the terminator.
    case REG_EXPAND_SZ: *out = text + std::string(1, '\0'); return true;
    // The default separator is the two characters \0. Each piece gets a terminator and the list
    // gets a final one, so a\0b becomes "a", NUL, "b", NUL, NUL, and empty text becomes a single
    // NUL.
    case REG_MULTI_SZ: {
      const std::string sep = separator.empty() ? "\\0" : separator;
      out->clear();
      size_t start = 0;
      while (!text.empty() && start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        *out += text.substr(start, end - start) + std::string(1, '\0');
        start = end + sep.size();
      }
      out->push_back('\0');
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      uint64_t n = 0;
      const bool dword = type == REG_DWORD;
      if (!number(dword ? 0xFFFFFFFFull : ~0ull, &n)) return false;
      out->clear();
      for (int k = 0; k < (dword ? 4 : 8); ++k) out->push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
      return true;
    }
    default: {
      // Other types, such as REG_BINARY and REG_NONE, take pairs of hex digits with no separators.
      // An odd length is refused, and empty text gives empty data.
      if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
      out->clear();
      for (size_t k = 0; k < text.size(); k += 2)
        out->push_back(static_cast<char>(std::strtoul(text.substr(k, 2).c_str(), nullptr, 16)));
      return true;
    }
  }
}

class Command {
 public:
  // Options and both streams are held by reference and must outlive the Command. One Command runs
  // one command and gathers walk problems across its recursive calls.
  Command(const Options& options, std::istream& in, std::ostream& out) : o_(options), in_(in), out_(out) {}

  int Fail(const std::string& message) {
    out_ << message << kNewLine;
    return 1;
  }
  // A command that changes a hive says it is done only after the hive is
  // written back (RunReg), so its success line is never printed for changes
  // that did not reach the file.
  void HoldSuccessLine() { holdSuccess_ = true; }
  int Done() { return holdSuccess_ ? 0 : Succeeded(); }
  int Succeeded() {
    out_ << kSuccess << kNewLine;
    return 0;
  }
  // ERROR_FILE_NOT_FOUND is shown as the not-found message; any other code is shown with its
  // system text.
  int FailCode(DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND) return Fail(kNotFound);
    return Fail(ErrorText(error));
  }

  // Resolves positional argument 0 as a key below HKEY_LOCAL_MACHINE.
  bool KeyArgument(std::string* rest, int* exitCode) {
    bool served = false;
    if (!SplitKey(o_.positional[0], rest, &served)) {
      *exitCode = Fail(kBadKey);
      return false;
    }
    if (!served) {
      *exitCode = Fail(kNotFound);
      return false;
    }
    return true;
  }

  // Checks the syntax, resolves the key argument and opens it; on failure
  // *exitCode holds the command's result.
  bool OpenKeyArgument(bool syntaxOk, REGSAM access, bool allowRoot, Key* key, std::string* rest, int* exitCode) {
    if (!syntaxOk) {
      *exitCode = Fail(kSyntax);
      return false;
    }
    if (!KeyArgument(rest, exitCode)) return false;
    if ((!allowRoot && rest->empty()) ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, rest->c_str(), 0, access, key->out()) != ERROR_SUCCESS) {
      *exitCode = Fail(kNotFound);
      return false;
    }
    return true;
  }

  // The mount name must sit directly below HKLM, so both "HKLM\A\B" and "HKLM" alone are bad key
  // names. The file argument is passed on as given.
  int Load() {
    std::string name;
    int code = 0;
    if (o_.positional.size() != 2) return Fail(kSyntax);
    if (!KeyArgument(&name, &code)) return code;
    if (name.empty() || name.find('\\') != std::string::npos) return Fail(kBadKey);
    EnableHivePrivileges();
    const LSTATUS status = RegLoadKeyA(HKEY_LOCAL_MACHINE, name.c_str(), o_.positional[1].c_str());
    if (status == ERROR_SUCCESS) return Done();
    // A damaged hive: the line after the error says what is wrong, and where.
    const std::string problem = platform::LastHiveLoadProblem();
    return Fail(ErrorText(static_cast<DWORD>(status)) + (problem.empty() ? "" : kNewLine + ("ERROR: " + problem)));
  }

  // Uses the same naming rule as Load. A failure goes through FailWriteBack, because unloading
  // writes the hive back.
  int Unload() {
    std::string name;
    int code = 0;
    if (o_.positional.size() != 1) return Fail(kSyntax);
    if (!KeyArgument(&name, &code)) return code;
    if (name.empty() || name.find('\\') != std::string::npos) return Fail(kBadKey);
    EnableHivePrivileges();
    const LSTATUS status = RegUnLoadKeyA(HKEY_LOCAL_MACHINE, name.c_str());
    return status == ERROR_SUCCESS ? Done() : FailWriteBack(static_cast<DWORD>(status));
  }

  // A failed write-back or unload; a hive file that another program
  // rewrote gets a second line naming it.
  int FailWriteBack(DWORD error) {
    const std::string problem = platform::LastHiveWriteBackProblem();
    return Fail(ErrorText(error) + (problem.empty() ? "" : kNewLine + ("ERROR: " + problem)));
  }

  // A part of a walk of keys that could not be read; the walk goes on and
  // the command fails at its end with every such line (FailWalk).
  void NoteProblem(DWORD error, const std::string& problem) {
    // Only the first error code is kept, for the first line, but every problem adds a line of its
    // own.
    if (walkError_ == ERROR_SUCCESS) walkError_ = error;
    walkProblems_.push_back(problem);
  }
  int FailWalk() {
    std::string text = ErrorText(walkError_);
    for (const auto& p : walkProblems_) text += kNewLine + ("ERROR: " + p);
    return Fail(text);
  }

  // The sub-keys of `key` at `path`, for a walk now `depth` keys below its
  // start; none, with the problem noted, when they cannot be listed or lie
  // deeper than a walk goes.
  std::vector<std::string> WalkSubKeys(HKEY key, const std::string& path, size_t depth) {
    std::vector<std::string> subKeys;
    const DWORD error = ReadSubKeys(key, &subKeys);
    if (error != ERROR_SUCCESS) {
      NoteProblem(error, path + ": its sub-keys cannot be listed");
      return {};
    }
    if (depth == platform::kMaxKeyDepth && !subKeys.empty()) {
      NoteProblem(ERROR_BADDB, path + ": its sub-keys lie more than " + std::to_string(platform::kMaxKeyDepth) +
                                   " levels below the key walked, deeper than a walk goes");
      return {};
    }
    return subKeys;
  }

  // Prints the key at `path`, `depth` keys below the key queried, and with
  // `recurse` every key below it; a part that cannot be read is noted.
  void PrintKey(HKEY key, const std::string& path, bool recurse, size_t depth) {
    std::vector<ValueItem> values;
    // HKEY_LOCAL_MACHINE itself holds the hives, and no values.
    const DWORD error = path == kRootName ? ERROR_SUCCESS : ReadValues(key, &values);
    if (error != ERROR_SUCCESS) NoteProblem(error, path + ": its values cannot be read");
    const std::vector<std::string> subKeys = WalkSubKeys(key, path, depth);
    out_ << kNewLine << path << kNewLine;
    for (const auto& v : values) PrintValue(out_, v);
    if (!recurse) {
      if (!values.empty()) out_ << kNewLine;
      for (const auto& s : subKeys) out_ << path << "\\" << s << kNewLine;
      return;
    }
    for (const auto& s : subKeys) {
      Key sub;
      const LSTATUS opened = RegOpenKeyExA(key, s.c_str(), 0, KEY_READ, sub.out());
      if (opened == ERROR_SUCCESS)
        PrintKey(sub.get(), path + "\\" + s, true, depth + 1);
      else
        NoteProblem(static_cast<DWORD>(opened), path + "\\" + s + ": the key cannot be opened");
    }
  }

  int Query() {
    std::string rest;
    int code = 0;
    // On bad syntax, KeyArgument is skipped and rest stays empty, so OpenKeyArgument reports the
    // syntax error before any key check.
    const bool syntaxOk = !(o_.positional.size() != 1 || (o_.Has("/v") && o_.Has("/ve")));
    // One look at the hive for the whole query, its key's opening included.
    if (syntaxOk && !KeyArgument(&rest, &code)) return code;
    // The hold is taken before the key is opened and lasts until Query returns.
    const platform::RegistryReadHold hold(HKEY_LOCAL_MACHINE, rest.c_str());
    Key key;
    if (!OpenKeyArgument(syntaxOk, KEY_READ, true, &key, &rest, &code)) return code;
    const std::string path = rest.empty() ? std::string(kRootName) : std::string(kRootName) + "\\" + rest;
    // Names are matched case-insensitively, and /ve gives an empty wanted name, which matches the
    // default value. If the values cannot be read, the list is empty and the result is not found.
    if (o_.Has("/v") || o_.Has("/ve")) {
      std::vector<ValueItem> values;
      ReadValues(key.get(), &values);
      const std::string wanted = o_.Get("/v");
      for (const auto& v : values) {
        if (strcasecmp(v.name.c_str(), wanted.c_str()) != 0) continue;
        out_ << kNewLine << path << kNewLine;
        PrintValue(out_, v);
        out_ << kNewLine;
        return 0;
      }
      return Fail(kNotFound);
    }
    PrintKey(key.get(), path, o_.Has("/s"), 0);
    return walkProblems_.empty() ? 0 : FailWalk();
  }

  // /d is converted before the key is created, so bad data leaves the registry unchanged. The key
  // is created if it is missing. Without /v or /ve only the key is made, though /d is still
  // checked.
  int Add() {
    std::string rest;
    int code = 0;
    if (o_.positional.size() != 1 || (o_.Has("/v") && o_.Has("/ve"))) return Fail(kSyntax);
    if (!KeyArgument(&rest, &code)) return code;
    DWORD type = REG_SZ;
    if (o_.Has("/t") && !TypeByName(o_.Get("/t"), &type)) return Fail(kSyntax);
    std::string data;
    if (!DataFor(type, o_.Get("/d"), o_.Get("/s"), &data)) return Fail(kSyntax);
    Key key;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, rest.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                     key.out(), nullptr);
    if (status != ERROR_SUCCESS) return FailCode(static_cast<DWORD>(status));
    if (o_.Has("/v") || o_.Has("/ve")) {
      const std::string name = o_.Get("/v");
      DWORD size = 0;
      // Passing no data buffer only asks whether the value exists; overwriting it needs /f or a
      // yes.
      const bool exists = RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
      if (exists && !o_.Has("/f") &&
          !Confirm(in_, out_, "Value " + (name.empty() ? std::string("(Default)") : name) +
                                  " exists, overwrite(Yes/No)?"))
        return Fail(kCanceled);
      status = RegSetValueExA(key.get(), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()));
      if (status != ERROR_SUCCESS) return FailCode(static_cast<DWORD>(status));
    }
    return Done();
  }

  int Delete() {
    std::string rest;
    int code = 0;
    Key key;
    // At most one of /v, /ve and /va may be given; the three flags are summed as integers.
    if (!OpenKeyArgument(!(o_.positional.size() != 1 || o_.Has("/v") + o_.Has("/ve") + o_.Has("/va") > 1), KEY_ALL_ACCESS, true, &key, &rest, &code)) return code;
    const bool oneValue = o_.Has("/v") || o_.Has("/ve");
    const std::string question = oneValue ? "Delete the registry value " + o_.Get("/v") + " (Yes/No)?"
                                 : o_.Has("/va") ? "Delete all values under the registry key " + o_.positional[0] +
                                                        " (Yes/No)?"
                                                  : "Permanently delete the registry key " + o_.positional[0] +
                                                        " (Yes/No)?";
    // Confirmation comes before any change, and a no changes nothing.
    if (!o_.Has("/f") && !Confirm(in_, out_, question)) return Fail(kCanceled);
    LSTATUS status = ERROR_SUCCESS;
    if (oneValue) {
      status = RegDeleteValueA(key.get(), o_.Get("/v").c_str());
    } else if (o_.Has("/va")) {
      std::vector<ValueItem> values;
      // With /va the first failed delete stops the loop, leaving the remaining values in place.
      status = static_cast<LSTATUS>(ReadValues(key.get(), &values));
      for (const auto& v : values) {
        if (status == ERROR_SUCCESS) status = RegDeleteValueA(key.get(), v.name.c_str());
      }
    } else {
      // Without a value switch, the whole tree at rest is removed, measured from
      // HKEY_LOCAL_MACHINE.
      status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, rest.c_str());
    }
    return status == ERROR_SUCCESS ? Done() : FailCode(static_cast<DWORD>(status));
  }

  // Collects the key at `path`, `depth` keys below the key exported, and
  // every key below it, with the values that can be read; what cannot be
  // read (a value, a key's values or sub-keys) is left out and noted.
  void Collect(HKEY key, const std::string& path, size_t depth, std::vector<RegFileKey>* keys) {
    // Each key is appended before its sub-keys, which is the order FormatRegFile writes them and
    // an import recreates them.
    RegFileKey entry;
    entry.path = path;
    std::vector<ValueItem> values;
    std::vector<std::string> unreadable;
    DWORD error = ReadValues(key, &values);
    // Values the enumeration skipped are listed by name, so the export can say which ones it left
    // out.
    if (error == ERROR_SUCCESS) error = platform::UnreadableValueNames(key, &unreadable);
    if (error != ERROR_SUCCESS) NoteProblem(error, path + ": its values cannot be read and are left out");
    for (const auto& v : values) entry.values.push_back(RegFileValue{v.name, false, v.type, v.data});
    for (const auto& name : unreadable) {
      NoteProblem(ERROR_BADDB, path + ": the value " + (name.empty() ? std::string("(Default)") : name) +
                                   " cannot be read and is left out");
    }
    keys->push_back(std::move(entry));
    for (const auto& s : WalkSubKeys(key, path, depth)) {
      Key sub;
      const LSTATUS opened = RegOpenKeyExA(key, s.c_str(), 0, KEY_READ, sub.out());
      if (opened == ERROR_SUCCESS)
        Collect(sub.get(), path + "\\" + s, depth + 1, keys);
      else
        NoteProblem(static_cast<DWORD>(opened), path + "\\" + s + ": the key cannot be opened and is left out");
    }
  }

  int Export() {
    std::string rest;
    int code = 0;
    Key key;
    std::vector<RegFileKey> keys;
    {
      // One look at the hive for the whole export, its key's opening
      // included, which also keeps it from changing half-way.
      if (o_.positional.size() == 2 && !KeyArgument(&rest, &code)) return code;
      const platform::RegistryReadHold hold(HKEY_LOCAL_MACHINE, rest.c_str());
      if (!OpenKeyArgument(o_.positional.size() == 2, KEY_READ, false, &key, &rest, &code)) return code;
      Collect(key.get(), std::string(kRootName) + "\\" + rest, 0, &keys);
    }
    // What could be read is written; what could not fails the export after.
    const std::string& file = o_.positional[1];
    HANDLE existing = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // An existing file needs /y or a yes before it is replaced.
    if (existing != INVALID_HANDLE_VALUE) {
      CloseHandle(existing);
      if (!o_.Has("/y") && !Confirm(in_, out_, "File " + file + " already exists. Overwrite (Yes/No)?"))
        return Fail(kCanceled);
    }
    const std::string bytes = FormatRegFile(keys);
    HANDLE out = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return Fail(ErrorText(GetLastError()));
    DWORD written = 0;
    const BOOL ok = WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    const DWORD writeError = GetLastError();
    CloseHandle(out);
    // A write that reports success but writes fewer bytes is shown as ERROR_WRITE_FAULT.
    if (!ok || written != bytes.size()) return Fail(ErrorText(ok ? ERROR_WRITE_FAULT : writeError));
    // The file is kept even when parts could not be read; the export still fails afterwards,
    // listing them.
    return walkProblems_.empty() ? Done() : FailWalk();
  }

  // Reading fails once the file passes kMaxFileSize, and on a read error. Every read, parse or
  // check failure prints the same access message, without the parser's reason.
  int Import() {
    if (o_.positional.size() != 1) return Fail(kSyntax);
    HANDLE file = CreateFileA(o_.positional[0].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(kImportFailed);
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) && got > 0) {
      bytes.append(buffer, got);
      if (bytes.size() > kMaxFileSize) {
        ok = false;
        break;
      }
    }
    CloseHandle(file);
    std::vector<RegFileKey> keys;
    std::string reason;
    if (!ok || !ParseRegFile(bytes, &keys, &reason)) return Fail(kImportFailed);
    // Every value must be storable before anything changes.
    for (const auto& k : keys) {
      std::string rest;
      bool served = false;
      if (!SplitKey(k.path, &rest, &served) || !served || rest.empty()) return Fail(kImportFailed);
      if (k.remove || k.values.empty()) continue;
      for (const auto& v : k.values) {
        if (!v.remove && !Storable(v.type, v.data)) return Fail(kImportFailed);
      }
    }
    // Keys are applied in file order, so "[-K]" followed by "[K]" recreates K. A missing key or
    // value to remove is not a failure, but any other failure stops the import part-way through.
    for (const auto& k : keys) {
      std::string rest;
      bool served = false;
      if (!SplitKey(k.path, &rest, &served) || !served || rest.empty()) return Fail(kImportFailed);
      if (k.remove) {
        const LSTATUS status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, rest.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return Fail(kImportFailed);
        continue;
      }
      Key key;
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, rest.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(),
                          nullptr) != ERROR_SUCCESS)
        return Fail(kImportFailed);
      for (const auto& v : k.values) {
        const LSTATUS status =
            v.remove ? RegDeleteValueA(key.get(), v.name.c_str())
                     : RegSetValueExA(key.get(), v.name.c_str(), 0, v.type,
                                      reinterpret_cast<const BYTE*>(v.data.data()), static_cast<DWORD>(v.data.size()));
        if (status != ERROR_SUCCESS && !(v.remove && status == ERROR_FILE_NOT_FOUND)) return Fail(kImportFailed);
      }
    }
    return Done();
  }

  // Copies the tree below `node` of a hive file to `key`.
  DWORD CopyTree(hive_h* h, hive_node_h node, HKEY key) {
    std::unique_ptr<hive_value_h, decltype(&std::free)> values(hivex_node_values(h, node), &std::free);
    if (!values) return ERROR_BADDB;
    for (size_t i = 0; values.get()[i] != 0; ++i) {
      std::unique_ptr<char, decltype(&std::free)> name(hivex_value_key(h, values.get()[i]), &std::free);
      hive_type type;
      size_t length = 0;
      std::unique_ptr<char, decltype(&std::free)> data(hivex_value_value(h, values.get()[i], &type, &length),
                                                       &std::free);
      if (!name || !data || length > 0xFFFFFFFFu) return ERROR_BADDB;
      std::string bytes(data.get(), length);
      const DWORD t = static_cast<DWORD>(type);
      if (t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ) bytes = platform::FromUtf16Le(bytes);
      const LSTATUS status = RegSetValueExA(key, name.get(), 0, t, reinterpret_cast<const BYTE*>(bytes.data()),
                                            static_cast<DWORD>(bytes.size()));
      if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    }
    std::unique_ptr<hive_node_h, decltype(&std::free)> children(hivex_node_children(h, node), &std::free);
    if (!children) return ERROR_BADDB;
    for (size_t i = 0; children.get()[i] != 0; ++i) {
      std::unique_ptr<char, decltype(&std::free)> name(hivex_node_name(h, children.get()[i]), &std::free);
      if (!name) return ERROR_BADDB;
      Key sub;
      LSTATUS status =
          RegCreateKeyExA(key, name.get(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, sub.out(), nullptr);
      if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
      const DWORD error = CopyTree(h, children.get()[i], sub.get());
      if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
  }

  // ERROR_NOT_SUPPORTED when a value of the tree below `node` could not be
  // stored (CopyTree would stop there), ERROR_BADDB for a damaged tree.
  DWORD CheckTree(hive_h* h, hive_node_h node) {
    // Values whose raw length is within kRegMaxWrittenValueSize are accepted without reading their
    // data. Longer ones are read, converted as in CopyTree and measured with Storable.
    std::unique_ptr<hive_value_h, decltype(&std::free)> values(hivex_node_values(h, node), &std::free);
    if (!values) return ERROR_BADDB;
    for (size_t i = 0; values.get()[i] != 0; ++i) {
      hive_type type;
      size_t length = 0;
      if (hivex_value_type(h, values.get()[i], &type, &length) != 0) return ERROR_BADDB;
      if (length <= kRegMaxWrittenValueSize) continue;
      std::unique_ptr<char, decltype(&std::free)> data(hivex_value_value(h, values.get()[i], &type, &length),
                                                       &std::free);
      if (!data) return ERROR_BADDB;
      std::string bytes(data.get(), length);
      const DWORD t = static_cast<DWORD>(type);
      if (t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ) bytes = platform::FromUtf16Le(bytes);
      if (!Storable(t, bytes)) return ERROR_NOT_SUPPORTED;
    }
    std::unique_ptr<hive_node_h, decltype(&std::free)> children(hivex_node_children(h, node), &std::free);
    if (!children) return ERROR_BADDB;
    for (size_t i = 0; children.get()[i] != 0; ++i) {
      const DWORD error = CheckTree(h, children.get()[i]);
      if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
  }

  // The steps run in order: open the key (never HKLM itself), resolve the path, read and check the
  // whole file, open it with hivex, and check every value. Only then is the key emptied, which is
  // done by deleting its tree with a null sub-key, and the copy begins. A copy failure after that
  // point leaves the key partly filled.
  int Restore() {
    std::string rest;
    int code = 0;
    Key key;
    if (!OpenKeyArgument(o_.positional.size() == 2, KEY_ALL_ACCESS, false, &key, &rest, &code)) return code;
    std::string native;
    if (!platform::ResolveWindowsPath(o_.positional[1], &native)) return Fail(ErrorText(ERROR_PATH_NOT_FOUND));
    // A damaged hive file (a truncated one, a sub-key list looping back to
    // an ancestor) is refused as a load refuses it, before any change. The
    // file layer reads it, refusing one larger than it reads whole.
    std::string image;
    if (!platform::ReadDriveFile(native, &image)) return Fail(ErrorText(GetLastError()));
    std::string problem;
    if (!platform::CheckHiveImage(image, &problem))
      return Fail(ErrorText(ERROR_BADDB) + kNewLine + "ERROR: " + o_.positional[1] + ": " + problem);
    hive_h* h = hivex_open(native.c_str(), 0);
    if (h == nullptr) return Fail(ErrorText(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_BADDB));
    // The key is emptied only when the whole tree can be copied in.
    DWORD error = CheckTree(h, hivex_root(h));
    if (error != ERROR_SUCCESS) {
      hivex_close(h);
      return FailCode(error);
    }
    error = static_cast<DWORD>(RegDeleteTreeA(key.get(), nullptr));
    if (error == ERROR_SUCCESS) error = CopyTree(h, hivex_root(h), key.get());
    hivex_close(h);
    return error == ERROR_SUCCESS ? Done() : FailCode(error);
  }

 private:
  const Options& o_;
  std::istream& in_;
  std::ostream& out_;
  bool holdSuccess_ = false;
  // What a walk of keys could not read: the first error and a line each.
  DWORD walkError_ = ERROR_SUCCESS;
  std::vector<std::string> walkProblems_;
};

}  // namespace

// import and restore always count. delete counts only for a whole key, and only when the hive
// named by the first component of its path has a file of at least largeBytes; for example, "delete
// HKLM\p2v\X" looks up the hive "p2v". Every other command gives false.
bool MayReadLargeHive(const std::vector<std::string>& args, uint64_t largeBytes) {
  if (args.empty()) return false;
  const std::string& name = args[0];
  if (Same(name, "import") || Same(name, "restore")) return true;
  if (!Same(name, "delete")) return false;
  Options options;
  // A delete of values changes the key's value list in the hive's pages.
  if (!ParseOptions(args, &options) || options.positional.empty() || options.Has("/v") || options.Has("/ve") ||
      options.Has("/va"))
    return false;
  std::string rest;
  bool served = false;
  if (!SplitKey(options.positional[0], &rest, &served) || !served) return false;
  const auto hive = platform::FindHive(rest.substr(0, rest.find('\\')));
  struct stat info;
  return hive && stat(hive->file.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) >= largeBytes;
}

// Each table row gives the command name, the fewest positional arguments (each method checks its
// exact count itself), the method, and whether it changes a hive.
int RunReg(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
  if (petools::IsHelpRequest(args)) {
    out << kUsage;
    return 0;
  }
  Options options;
  if (args.empty() || !ParseOptions(args, &options)) {
    out << kSyntax << kNewLine;
    return 1;
  }
  Command command(options, in, out);
  struct Entry {
    const char* name;
    size_t minimum;
    int (Command::*run)();
    bool changes;
  };
  static const Entry kCommands[] = {
      {"load", 2, &Command::Load, false},     {"unload", 1, &Command::Unload, false},
      {"query", 1, &Command::Query, false},   {"add", 1, &Command::Add, true},
      {"delete", 1, &Command::Delete, true},  {"export", 2, &Command::Export, false},
      {"import", 1, &Command::Import, true},  {"restore", 2, &Command::Restore, true},
  };
  for (const auto& e : kCommands) {
    if (!Same(args[0], e.name)) continue;
    if (options.positional.size() < e.minimum) return command.Fail(kSyntax);
    if (!e.changes) return (command.*e.run)();
    // For a command that changes a hive, the success line is printed only after a write-back
    // succeeds, or at once when the write-back is deferred.
    command.HoldSuccessLine();
    const int code = (command.*e.run)();
    if (code != 0) return code;
    // Inside an agent command the command writes the hives back, once, at
    // its end (platform::DeferHiveWriteBack).
    if (!platform::HiveWriteBackDeferred()) {
      const DWORD error = platform::WriteBackHives();
      if (error != ERROR_SUCCESS) return command.FailWriteBack(error);
    }
    return command.Succeeded();
  }
  // An unknown command name is a syntax error.
  return command.Fail(kSyntax);
}

}  // namespace regtool
