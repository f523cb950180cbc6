/*
 * Runs batch files and single command lines with cmd's expansion and escaping rules, but never
 * through a shell. CmdMain picks RunBatchFile or RunCommandLine, and both pass each line to
 * Execute. Execute expands % references, strips carets and refuses operators, then sends the first
 * word to the built-in cd or set or to RunProgram, which starts the program with CreateProcessA
 * and waits for it. The variable map, the batch arguments and the error level are shared state:
 * set changes the map that later expansions and each child's environment block read, and every
 * command leaves its result in errorLevel_, which the run methods return.
 */
#include "cmd_interpreter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "command_line.h"
#include "handle.h"
#include "help_request.h"
#include "process.h"
#include "win_path.h"

// The process environment, copied once into variables_ by the constructor.
extern char** environ;

namespace cmdtool {
namespace {

constexpr size_t kMaxLineLength = 8191;          // cmd's longest command line
constexpr size_t kMaxSetInput = 1023;            // characters set /p keeps
// Checked with fstat before any byte is read.
constexpr off_t kMaxBatchFileSize = 1024 * 1024;  // larger files are refused
constexpr const char* kUsage =
    "Runs a batch file or one command line, with cmd's rules and never through a shell.\r\n"
    "\r\n"
    "CMD /C FILE.bat [ARGUMENTS]\r\n"
    "CMD /C COMMAND LINE\r\n"
    "\r\n"
    "Batch files: echo on shows each line after % expansion; @ hides a line; %NAME%,\r\n"
    "%% and %0 to %9 expand; ^ escapes; cd [/d] FOLDER, set NAME=VALUE and\r\n"
    "set /p NAME=PROMPT are built in; any other first word is a program found in this\r\n"
    "program's folder or the machine's tools folder. | & < > outside quotes are refused\r\n"
    "(the batch ends there): no text can chain a command or redirect to a file.\r\n"
    "Exit status: the last error level (9009 for an unknown program leaves as 49).\r\n";
constexpr const char* kSyntaxError = "The syntax of the command is incorrect.\r\n";
constexpr const char* kPathNotFound = "The system cannot find the path specified.\r\n";

// Retries after EINTR and goes on after partial writes; any other error or a zero-length write
// stops it silently.
void Print(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimLeft(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string TrimRight(std::string s) {
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  return s;
}

std::string CurrentFolder() {
  char buf[PATH_MAX];
  // Empty when getcwd fails, for example for a path longer than PATH_MAX.
  return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}

// A leading switch such as "/d" or "/p" (either case), followed by a blank or
// the end; the text after it is left in `rest`.
bool TakeSwitch(std::string* rest, char letter) {
  const std::string& s = *rest;
  // `letter` must be lowercase, since only the text's character is folded: "/D C:\x" matches 'd'
  // and leaves "C:\x", while "/dx" does not match and the text is left unchanged.
  if (s.size() < 2 || s[0] != '/' || std::tolower(static_cast<unsigned char>(s[1])) != letter) return false;
  if (s.size() > 2 && !IsBlank(s[2])) return false;
  *rest = TrimLeft(s.substr(2));
  return true;
}

// Removes the carets of escapes outside quotes; false when an operator
// stands outside quotes.
bool Unescape(const std::string& line, std::string* out) {
  // A quote character toggles quoting and is kept. Inside quotes, carets and operators are copied
  // as they are: x^&y gives x&y, while "a|b" stays. A caret at the very end is dropped.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '^') {
      if (i + 1 < line.size()) out->push_back(line[++i]);
      continue;
    }
    if (!quoted && (c == '|' || c == '&' || c == '<' || c == '>')) return false;
    out->push_back(c);
  }
  return true;
}

// One line of standard input, read a byte at a time so that nothing after
// it is taken from the programs that follow. False at the end of input.
bool ReadInputLine(std::string* line) {
  // Also stops after kMaxSetInput characters, and the rest stays unread. A bare newline still
  // returns true with an empty line, which Set treats like the end of input.
  bool any = false;
  char c = 0;
  while (line->size() < kMaxSetInput) {
    const ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n' || c == '\r' || c == '\0') break;
    line->push_back(c);
  }
  return any;
}

bool ReadBatchFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Only regular files up to kMaxBatchFileSize are read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBatchFileSize) {
    close(fd);
    return false;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0 && text->size() <= static_cast<size_t>(kMaxBatchFileSize))
    text->append(buf, static_cast<size_t>(n));
  close(fd);
  // True only when reading ended at end of file; a read error, or a loop stopped by the size
  // bound, gives false.
  return n == 0;
}

bool HasBatchExtension(const std::string& name) {
  if (name.size() < 4) return false;
  const char* ext = name.c_str() + name.size() - 4;
  // The extension is compared ignoring case, so "RUN.CMD" counts.
  return strcasecmp(ext, ".bat") == 0 || strcasecmp(ext, ".cmd") == 0;
}

}  // namespace

bool CmdInterpreter::NoCase::operator()(const std::string& a, const std::string& b) const {
  // Ordering with strcasecmp makes the map treat "Greeting" and "GREETING" as one variable; an
  // existing key keeps the spelling it was first stored with.
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

CmdInterpreter::CmdInterpreter() {
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Entries with no '=' or an empty name are skipped, and emplace keeps the first of any
    // duplicates.
    if (eq == nullptr || eq == *e) continue;
    variables_.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
}

// Checks run in order: %% (batch only), %0 to %9 (batch only), then %NAME%. In a batch file,
// "100%%" gives "100%", "%UNDEFINED%x" gives "x" and a final "5%" gives "5". On a command line, %1
// is not an argument but the start of a search for a closing %.
bool CmdInterpreter::Expand(const std::string& line, bool inBatch, std::string* out) const {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      out->push_back(line[i]);
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '%' && inBatch) {
      out->push_back('%');
      ++i;
      continue;
    }
    if (inBatch && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
      const size_t index = static_cast<size_t>(line[i + 1] - '0');
      if (index < batchArgs_.size()) out->append(batchArgs_[index]);
      ++i;
      continue;
    }
    // The name is everything up to the next %, taken untrimmed, so "%a b%" looks up "a b".
    const size_t close = line.find('%', i + 1);
    if (close == std::string::npos) {
      // A lone percent sign: dropped in a batch file, kept on a command line.
      if (!inBatch) out->push_back('%');
      continue;
    }
    const std::string name = line.substr(i + 1, close - i - 1);
    const auto it = variables_.find(name);
    if (it != variables_.end()) {
      out->append(it->second);
    } else if (!inBatch) {
      // On a command line an unknown name stays as written, both percent signs included.
      out->append(line, i, close - i + 1);
    }
    i = close;
  }
  // False when the result is longer than cmd's line limit.
  return out->size() <= kMaxLineLength;
}

CmdInterpreter::Outcome CmdInterpreter::Execute(const std::string& line, bool inBatch) {
  std::string expanded, parsed;
  // Unescape runs on the expanded text, so an operator that comes from a variable is refused too.
  // `set x=a^&b` stores a&b, and a later %x% then stops the batch.
  if (line.size() > kMaxLineLength || line.find('\0') != std::string::npos || !Expand(line, inBatch, &expanded) ||
      !Unescape(expanded, &parsed)) {
    Print(2, kSyntaxError);
    // RunBatchFile stops at the first refused line and returns this level.
    errorLevel_ = kRefusedLine;
    return Outcome::kRefused;
  }
  parsed = TrimLeft(parsed);
  if (parsed.empty()) return Outcome::kDone;
  size_t wordEnd = 0;
  while (wordEnd < parsed.size() && !IsBlank(parsed[wordEnd])) ++wordEnd;
  const std::string word = parsed.substr(0, wordEnd);
  const std::string rest = TrimLeft(parsed.substr(wordEnd));
  if (strcasecmp(word.c_str(), "cd") == 0 || strcasecmp(word.c_str(), "chdir") == 0) {
    ChangeFolder(rest);
  } else if (strcasecmp(word.c_str(), "set") == 0) {
    Set(rest);
  } else {
    // The whole line is passed on, since the program's own name belongs to its command line.
    RunProgram(parsed);
  }
  return Outcome::kDone;
}

void CmdInterpreter::ChangeFolder(const std::string& rest) {
  std::string target = rest;
  // /d is optional and only removed.
  TakeSwitch(&target, 'd');
  std::string folder;
  // All quote characters are removed, so "C:\sub dir" works; trailing blanks are trimmed after
  // that.
  for (char c : target)
    if (c != '"') folder.push_back(c);
  folder = TrimRight(folder);
  // A bare cd prints the current folder and succeeds.
  if (folder.empty()) {
    Print(1, CurrentFolder() + "\r\n");
    errorLevel_ = 0;
    return;
  }
  std::string native;
  if (!platform::ResolveWindowsPath(folder, &native) || chdir(native.c_str()) != 0) {
    Print(2, kPathNotFound);
    errorLevel_ = 1;
    return;
  }
  errorLevel_ = 0;
}

void CmdInterpreter::Set(const std::string& rest) {
  std::string text = rest;
  const bool prompt = TakeSwitch(&text, 'p');
  // A quoted "NAME=value" loses its outer quotes. Only the name is trimmed: in `set /p param= `
  // the prompt is one blank.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  const size_t eq = text.find('=');
  const std::string name = eq == std::string::npos ? std::string() : TrimRight(text.substr(0, eq));
  if (name.empty()) {
    Print(2, kSyntaxError);
    errorLevel_ = 1;
    return;
  }
  const std::string value = text.substr(eq + 1);
  if (!prompt) {
    if (value.empty()) {
      // An empty value deletes the variable.
      variables_.erase(name);
    } else {
      variables_[name] = value;
    }
    errorLevel_ = 0;
    return;
  }
  // The prompt is printed without a line end.
  Print(1, value);
  std::string input;
  // An empty answer or the end of input leaves the variable as it was.
  if (!ReadInputLine(&input) || input.empty()) {
    errorLevel_ = 1;
    return;
  }
  variables_[name] = input;
  errorLevel_ = 0;
}

// Each NAME=VALUE ends in NUL and one more NUL ends the block, in the map's case-insensitive
// order; this is the ANSI block CreateProcessA takes.
std::string CmdInterpreter::EnvironmentBlock() const {
  std::string block;
  for (const auto& [name, value] : variables_) {
    block += name + "=" + value;
    block.push_back('\0');
  }
  block.push_back('\0');
  return block;
}

void CmdInterpreter::RunProgram(const std::string& line) {
  // The split only finds the program and names it in messages; the child gets the line unchanged
  // as its command line.
  const std::vector<std::string> args = platform::SplitCommandLine(line);
  const std::string program = args.empty() ? std::string() : platform::FindProgram(args[0]);
  if (program.empty()) {
    Print(2, "'" + (args.empty() ? line : args[0]) +
                 "' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n");
    errorLevel_ = kUnknownProgram;
    return;
  }
  STARTUPINFOA si;
  // The child starts from this process's startup information, and since handle inheritance is on
  // (TRUE below) it gets the same standard handles.
  GetStartupInfoA(&si);
  PROCESS_INFORMATION info{};
  // A mutable copy, because CreateProcessA takes a non-const command-line buffer.
  std::string commandLine = line;
  std::string environment = EnvironmentBlock();
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, environment.data(), nullptr,
                      &si, &info)) {
    Print(2, "'" + args[0] + "' cannot be started.\r\n");
    errorLevel_ = kUnknownProgram;
    return;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  // Stays 1 if GetExitCodeProcess fails.
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  errorLevel_ = static_cast<int>(code);
}

int CmdInterpreter::RunBatchFile(const std::string& path, const std::vector<std::string>& args) {
  std::string native, text;
  if (!platform::ResolveWindowsPath(path, &native) || !ReadBatchFile(native, &text)) {
    Print(2, "The batch file cannot be found.\r\n");
    return 1;
  }
  // %0 is the path as it was given, not the resolved native path.
  batchArgs_ = {path};
  batchArgs_.insert(batchArgs_.end(), args.begin(), args.end());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Both LF and CRLF line ends work; leading blanks are trimmed, and blank lines are neither
    // shown nor run.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = TrimLeft(line);
    if (line.empty()) continue;
    const bool quiet = line[0] == '@';
    // "@" hides only its own line.
    if (quiet) line.erase(0, 1);
    if (!quiet) {
      // cmd shows the line as it runs it: after % expansion.
      std::string shown;
      // The echo expands separately from Execute; when that expansion is too long, the raw line is
      // shown and Execute then refuses it.
      if (!Expand(line, true, &shown)) shown = line;
      Print(1, "\r\n" + CurrentFolder() + ">" + shown + "\r\n");
    }
    if (Execute(line, true) == Outcome::kRefused) break;
  }
  return errorLevel_;
}

int CmdInterpreter::RunCommandLine(const std::string& line) {
  Execute(line, false);
  return errorLevel_;
}

int CmdMain(int argc, char** argv) {
  // Help is checked across all arguments; any options before /c are skipped, and /c must be
  // followed by at least one word.
  if (petools::IsHelpRequest(std::vector<std::string>(argv + 1, argv + argc))) {
    Print(1, kUsage);
    return 0;
  }
  int i = 1;
  while (i < argc && strcasecmp(argv[i], "/c") != 0) ++i;
  if (i + 1 >= argc) {
    Print(2, "usage: cmd /c FILE.bat | cmd /c COMMAND LINE\r\n");
    return 1;
  }
  std::vector<std::string> rest(argv + i + 1, argv + argc);
  CmdInterpreter interpreter;
  int code = 0;
  // The first word picks the form: a name ending in .bat or .cmd is run as a batch file.
  if (HasBatchExtension(rest[0])) {
    code = interpreter.RunBatchFile(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  } else {
    std::string line;
    for (const auto& arg : rest) {
      if (!line.empty()) line += ' ';
      // Each argument is quoted again so that RunProgram's split gives back the same words: "a b"
      // stays one argument.
      line += platform::QuoteArgument(arg);
    }
    code = interpreter.RunCommandLine(line);
  }
  // An exit status keeps eight bits: a non-zero level must stay non-zero.
  return (code & 0xFF) == 0 && code != 0 ? 1 : code;
}

}  // namespace cmdtool
