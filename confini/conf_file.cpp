#include "conf_file.h"

#include <algorithm>

#include "drive_files.h"
#include "file_api.h"
#include "system_info.h"

namespace {

constexpr const char* kConfFileName = "conf.ini";
constexpr DWORD kChunk = 64 * 1024;     // bytes per read and per write
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int kTemporaryAttempts = 2;  // a stale temporary file of this thread's name is removed once

// Holds a lock on the whole lock file for its life: exclusive, or shared.
// held() is false (last error set) when the file cannot be opened or locked.
class LockFileHold {
 public:
  LockFileHold(const std::string& path, bool exclusive) {
    file_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED whole{};
    if (!LockFileEx(file_, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &whole)) {
      const DWORD error = GetLastError();
      CloseHandle(file_);
      file_ = INVALID_HANDLE_VALUE;
      SetLastError(error);
    }
  }
  ~LockFileHold() {
    if (file_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED whole{};
    UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file_);
  }
  bool held() const { return file_ != INVALID_HANDLE_VALUE; }

  LockFileHold(const LockFileHold&) = delete;
  LockFileHold& operator=(const LockFileHold&) = delete;

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Closes a handle keeping the last error of what failed before.
void CloseKeepingError(HANDLE file) {
  const DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
}

// Writes all of `text`; false (last error set) unless every byte was written.
bool WriteAll(HANDLE file, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const DWORD part = static_cast<DWORD>(std::min<size_t>(text.size() - done, kChunk));
    DWORD written = 0;
    if (!WriteFile(file, text.data() + done, part, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += written;
  }
  return true;
}

// The whole file into `text`. False (last error set) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string chunk(kChunk, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), kChunk, &got, nullptr)) {
      CloseKeepingError(file);
      return false;
    }
    if (got == 0) break;
    text->append(chunk.data(), got);
  }
  CloseHandle(file);
  return true;
}

// Appends `text` (creating the file when missing) and flushes it: once this
// returns true the text survives a crash. False (last error set) otherwise.
bool AppendToFile(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool done = WriteAll(file, text) && FlushFileBuffers(file);
  CloseKeepingError(file);
  return done;
}

// Replaces the contents of `path` through a flushed temporary file beside it
// that ReplaceFileA swaps in (it keeps the old file's permissions). False
// (last error set, `path` untouched, no temporary file left) on any failure.
bool ReplaceFileContents(const std::string& path, const std::string& text) {
  // Unique among live threads; a file of this name is a crashed run's leftover.
  const std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + "." +
                           std::to_string(GetCurrentThreadId()) + ".tmp";
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kTemporaryAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
    file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) DeleteFileA(temp.c_str());
  }
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = WriteAll(file, text) && FlushFileBuffers(file);
  CloseKeepingError(file);
  if (written && ReplaceFileA(path.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                              nullptr))
    return true;
  const DWORD error = GetLastError();
  DeleteFileA(temp.c_str());
  SetLastError(error);
  return false;
}

// The running program's folder with its separator; empty when unknown.
std::string ProgramFolder() {
  constexpr DWORD kPathSize = 32768;  // the longest path Windows knows
  std::string path(kPathSize, '\0');
  const DWORD length = GetModuleFileNameA(nullptr, path.data(), kPathSize);
  if (length == 0 || length >= kPathSize) return {};
  path.resize(length);
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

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

ConfFile ConfFile::InProgramFolder() { return ConfFile(ProgramFolder() + kConfFileName); }

bool ConfFile::ReadText(std::string* text) const {
  // A reader that cannot create the lock file (a read-only folder) reads
  // without it: appends and rewrites are then impossible anyway.
  LockFileHold lock(LockPath(), /*exclusive=*/false);
  return ReadWholeFile(path_, text);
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
  LockFileHold lock(LockPath(), /*exclusive=*/true);
  if (!lock.held()) return false;
  std::string text = "\n";
  text.append(line);
  return AppendToFile(path_, text);
}

bool ConfFile::RemoveLines(const std::function<bool(std::string_view line)>& drop) {
  LockFileHold lock(LockPath(), /*exclusive=*/true);
  if (!lock.held()) return false;
  std::string text;
  if (!ReadWholeFile(path_, &text)) return false;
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
  return ReplaceFileContents(path_, kept);
}

bool ConfFile::RemoveLinesWithPrefix(std::string_view prefix) {
  return RemoveLines([prefix](std::string_view line) { return line.starts_with(prefix); });
}

std::optional<std::string> ConfValue(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(equals + 1));
}
