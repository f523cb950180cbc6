/*
 * Splits a Windows command line into arguments and quotes single arguments so that the split gives
 * them back. SplitCommandLine skips leading blanks, lets TakeProgram read the program name with
 * quote toggling only, then reads each later argument with the backslash and double-quote rules.
 * QuoteArgument writes the inverse of those rules.
 */
#include "command_line.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program name: up to the first blank outside quotes, quotes removed.
size_t TakeProgram(std::string_view line, std::string* out) {
  size_t i = 0;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlank(c)) break;
    out->push_back(c);
  }
  return i;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  // A line that is empty or all blanks gives no arguments, not an empty program name.
  if (i == line.size()) return args;
  std::string program;
  i += TakeProgram(line.substr(i), &program);
  args.push_back(program);
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        // With n backslashes before a quote, n/2 are kept. An odd n also makes the quote literal
        // and consumes it; an even n leaves the quote for the next pass, which toggles quoting.
        // Example: a\\\"b (three backslashes) gives a\"b.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside a quoted part, two quotes in a row give one literal quote and keep the part open,
        // so "a""b" reads as a"b.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      arg.push_back(c);
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

std::string QuoteArgument(std::string_view arg) {
  // An argument without blanks, tabs or quotes is returned as is. The empty one becomes "" so that
  // the split still yields it. Example: a\\"b gets five backslashes before its quote, which the
  // split turns back into two and a literal quote.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace platform
