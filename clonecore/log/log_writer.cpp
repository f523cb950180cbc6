#include "log_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "drive_files.h"
#include "file_api.h"
#include "system_info.h"

namespace {

// Process-wide path state. The writer's rotation and the programs' calls to
// SetLogFilePath both change it, so it has a lock of its own; it is never
// held while the writer's lock is taken.
struct LogPaths {
  std::mutex mutex;
  std::string directory;                // stored directory, with its separator
  std::string current = "MyLogFile.log";  // path the writer opens next
  std::vector<std::string> written;     // files opened by this process, oldest first
  std::set<std::string> used;           // every path this process has opened
};

LogPaths& Paths() {
  static LogPaths* paths = new LogPaths;  // lives until the process ends
  return *paths;
}

std::string TimeName() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char name[96];
  std::snprintf(name, sizeof(name), "%d_%d_%d_%d_%d_%d_vlkclog.log", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return name;
}

// Replaces CR, TAB, FF, DEL, BS, VT and every pair of line feeds by '|',
// scanning left to right; a single line feed stays.
std::string ReplaceControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\t' || c == '\f' || c == '\x7f' || c == '\b' || c == '\v') {
      out.push_back('|');
    } else if (c == '\n' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back('|');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

CLogWriter* g_instance = nullptr;
std::once_flag g_instanceOnce;

}  // namespace

void CLogWriter::SetLogFilePath(const char* logDir, bool resetDir) {
  try {
    LogPaths& paths = Paths();
    std::lock_guard<std::mutex> lock(paths.mutex);
    paths.current.clear();
    if (paths.directory.empty() || resetDir) paths.directory = logDir ? logDir : "";
    paths.current = paths.directory + TimeName();
  } catch (...) {
    std::printf("create log file has exception.\n");
  }
}

CLogWriter* CLogWriter::GetInstance() {
  std::call_once(g_instanceOnce, [] { g_instance = new CLogWriter; });
  return g_instance;
}

void CLogWriter::ReleaseInstance() {
  if (!g_instance) return;
  std::lock_guard<std::mutex> lock(g_instance->lock_);
  g_instance->CloseLocked();
  g_instance->open_ = false;
}

void CLogWriter::OpenLogFile() {
  CLogWriter* writer = GetInstance();
  std::lock_guard<std::mutex> lock(writer->lock_);
  writer->CloseLocked();
  writer->OpenLocked();
}

std::string CLogWriter::CurrentLogPath() {
  std::lock_guard<std::mutex> lock(Paths().mutex);
  return Paths().current;
}

std::vector<std::string> CLogWriter::WrittenFiles() {
  std::lock_guard<std::mutex> lock(Paths().mutex);
  return Paths().written;
}

CLogWriter::CLogWriter() {
  std::lock_guard<std::mutex> lock(lock_);
  OpenLocked();
}

void CLogWriter::OpenLocked() {
  std::string path;
  {
    LogPaths& paths = Paths();
    std::lock_guard<std::mutex> lock(paths.mutex);
    path = paths.current;
    if (std::find(paths.written.begin(), paths.written.end(), path) == paths.written.end())
      paths.written.push_back(path);
    paths.used.insert(path);
  }
  // A missing folder leaves the file closed: every line is then lost.
  file_ = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  open_ = true;
}

void CLogWriter::CloseLocked() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

void CLogWriter::RotateLocked() {
  LogPaths& paths = Paths();
  std::string oldest;
  {
    std::lock_guard<std::mutex> lock(paths.mutex);
    if (paths.written.size() >= kMaxWrittenFiles) {
      oldest = paths.written.front();
      paths.written.erase(paths.written.begin());
    }
  }
  CloseLocked();
  if (!oldest.empty()) DeleteFileA(oldest.c_str());  // a failure is ignored

  {
    // A new name from the current time; a rotation within the same second
    // gets a numbered name, so no file this process opened is used again.
    std::lock_guard<std::mutex> lock(paths.mutex);
    const std::string base = TimeName();
    std::string name = base;
    for (int n = 1; paths.used.count(paths.directory + name) != 0; ++n) {
      name = base.substr(0, base.size() - 4) + "_" + std::to_string(n) + ".log";
    }
    paths.current = paths.directory + name;
  }
  OpenLocked();
}

void CLogWriter::Error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Write("[ERROR]: ", fmt, args);
  va_end(args);
}

void CLogWriter::Info(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Write("[INFO]: ", fmt, args);
  va_end(args);
}

void CLogWriter::Debug(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Write("[DEBUG]: ", fmt, args);
  va_end(args);
}

void CLogWriter::SetLogLevel(int level) { level_.store(level); }
int CLogWriter::GetLogLevel() const { return level_.load(); }

void CLogWriter::Write(const char* tag, const char* fmt, va_list args) {
  char message[kMessageBufferSize] = {};
  const int n = std::vsnprintf(message, sizeof(message), fmt, args);
  if (n <= 0 || n > static_cast<int>(kMessageBufferSize - 1)) {
    std::printf("vsnwprintf_s failed.\n");
    std::fflush(stdout);
    return;
  }
  const int level = level_.load();
  const bool wanted = tag[1] == 'E' || (tag[1] == 'I' && level >= 2) || (tag[1] == 'D' && level >= 5);
  if (!wanted || outputMode_ != 3) return;
  WriteToFile(std::string(tag) + message);
}

void CLogWriter::WriteToFile(const std::string& text) {
  const std::string replaced = ReplaceControlCharacters(text);
  std::lock_guard<std::mutex> lock(lock_);
  if (!open_) OpenLocked();
  if (file_ == INVALID_HANDLE_VALUE) return;  // no folder: the line is lost
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file_, &size)) return;
  if (size.QuadPart >= static_cast<LONGLONG>(kRotateSize)) {
    RotateLocked();
    if (file_ == INVALID_HANDLE_VALUE) return;
  }
  // One write per line: the line reaches the file whole or not at all.
  const std::string line = GetTimeStamp() + "  " + replaced + "\n";
  DWORD written = 0;
  WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);  // a failure loses the line
}

// The C library's ctime text of the local time, without its line feed:
// "Mon Jan  5 09:03:07 2026".
std::string CLogWriter::GetTimeStamp() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char text[64] = {};
  std::snprintf(text, sizeof(text), "%s %s %2d %02d:%02d:%02d %d", kDays[t.wDayOfWeek % 7],
                kMonths[(t.wMonth + 11) % 12], t.wDay, t.wHour, t.wMinute, t.wSecond, t.wYear);
  return text;
}
