#include "conf_file.h"

#include <cerrno>

#include "locked_file.h"
#include "system_info.h"

namespace {

constexpr const char* kConfFileName = "conf.ini";

std::string_view WithoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Splits `text` into raw lines (carriage returns kept); a final line end
// starts no further line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

ConfFile ConfFile::InProgramFolder() { return ConfFile(platform::ExecutableDir() + kConfFileName); }

bool ConfFile::ReadText(std::string* text) const {
  // A reader that cannot create the lock file (a read-only folder) reads
  // without it: appends and rewrites are then impossible anyway.
  platform::FileLock lock(LockPath(), /*exclusive=*/false);
  return platform::ReadWholeFile(path_, text);
}

bool ConfFile::ReadLines(std::vector<std::string>* lines) const {
  lines->clear();
  std::string text;
  if (!ReadText(&text)) return false;
  for (std::string_view line : SplitLines(text)) lines->emplace_back(WithoutCarriageReturn(line));
  return true;
}

std::optional<std::string> ConfFile::FirstLineWithPrefix(std::string_view prefix) const {
  std::vector<std::string> lines;
  if (!ReadLines(&lines)) return std::nullopt;
  for (auto& line : lines)
    if (line.starts_with(prefix)) return std::move(line);
  return std::nullopt;
}

std::vector<std::string> ConfFile::LinesWithPrefix(std::string_view prefix) const {
  std::vector<std::string> lines;
  std::vector<std::string> matching;
  if (!ReadLines(&lines)) return matching;
  for (auto& line : lines)
    if (line.starts_with(prefix)) matching.push_back(std::move(line));
  return matching;
}

bool ConfFile::AppendLine(std::string_view line) {
  platform::FileLock lock(LockPath());
  if (!lock.held()) return false;
  std::string text = "\n";
  text.append(line);
  return platform::AppendToFile(path_, text);
}

bool ConfFile::RemoveLines(const std::function<bool(std::string_view line)>& drop) {
  platform::FileLock lock(LockPath());
  if (!lock.held()) return false;
  std::string text;
  if (!platform::ReadWholeFile(path_, &text)) return false;
  std::string kept;
  bool dropped = false;
  for (std::string_view line : SplitLines(text)) {
    if (drop(WithoutCarriageReturn(line))) {
      dropped = true;
      continue;
    }
    kept.append(line);
    kept.push_back('\n');
  }
  if (!dropped) return true;
  if (!kept.empty() && !text.ends_with('\n')) kept.pop_back();
  return platform::ReplaceFileContents(path_, kept);
}

bool ConfFile::RemoveLinesWithPrefix(std::string_view prefix) {
  return RemoveLines([prefix](std::string_view line) { return line.starts_with(prefix); });
}

std::optional<std::string> ConfValue(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(equals + 1));
}
