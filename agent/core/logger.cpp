/*
 * Builds the process-wide spdlog logger from a key=value settings file and sends every log call
 * through it. Init parses the settings, picks the folder, creates a rotating file sink and swaps
 * it in under mutex_. Write copies the current sink pointer under the same mutex and then formats
 * and logs outside it, so a concurrent Init never frees a logger that is in use. Each message
 * passes through EscapeLogText before it reaches the file, and every entry is flushed at once.
 */
#include "logger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <vector>

#include "drive_files.h"
#include "program_folder.h"

namespace {

constexpr size_t kDefaultFileSize = 10 * 1024 * 1024;
constexpr size_t kDefaultFileCount = 5;
// vsnprintf cuts longer formatted messages to 8191 characters.
constexpr size_t kMaxMessage = 8192;
constexpr const char* kLogFileName = "Korvast.log";
constexpr const char* kLogFolderName = "Logs";
constexpr int kPathSize = 32768;  // the longest path Windows knows

struct LogSettings {
  spdlog::level::level_enum level = spdlog::level::info;
  size_t fileSize = kDefaultFileSize;
  size_t fileCount = kDefaultFileCount;
};

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Returns false when the file is missing; unknown keys and bad values keep
// the defaults and are reported in `problems`.
bool ReadSettings(const std::string& path, LogSettings* settings, std::vector<std::string>* problems) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      problems->push_back("no '=' in line: " + line);
      continue;
    }
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (key == "level") {
      const auto level = spdlog::level::from_str(value);
      // from_str yields off for an unrecognised name, so off is accepted only when spelled out;
      // "level = verbose" keeps the info default and adds a problem.
      if (level == spdlog::level::off && value != "off") {
        problems->push_back("unknown level: " + value);
      } else {
        settings->level = level;
      }
    } else if (key == "maxFileSize" || key == "maxFiles") {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      // Only decimal digits with nothing after them, from 1 to 2^40, are accepted; "12x", "0" and
      // an empty value are each reported and keep the default.
      if (value.empty() || *end != '\0' || n == 0 || n > (1ull << 40)) {
        problems->push_back("bad value for " + key + ": " + value);
      } else if (key == "maxFileSize") {
        settings->fileSize = static_cast<size_t>(n);
      } else {
        // The rotated-file count is capped, so "maxFiles = 5000" keeps 1000.
        settings->fileCount = static_cast<size_t>(std::min<unsigned long long>(n, 1000));
      }
    } else {
      problems->push_back("unknown key: " + key);
    }
  }
  return true;
}

spdlog::level::level_enum ToSpd(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarn: return spdlog::level::warn;
    // kError and any value outside the enum fall through to err.
    case LogLevel::kError: break;
  }
  return spdlog::level::err;
}

// The Logs folder beside the program; "Logs" in the current folder when the
// program's folder is unknown.
std::string DefaultLogFolder() {
  std::string folder(kPathSize, '\0');
  const int length = getExeDirectory(folder.data(), kPathSize);
  // With no program folder the relative "Logs" is used, resolved against the current directory.
  if (length <= 0) return kLogFolderName;
  folder.resize(static_cast<size_t>(length));
  return folder + "/" + kLogFolderName;
}

// Strips the folders from __FILE__, so "agent\core\logger.cpp" is logged as "logger.cpp".
const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

}  // namespace

std::string EscapeLogText(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::string out;
  out.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A CR directly before an LF is dropped, so CR LF and LF both become one "\n  "; a lone CR is
    // escaped as \x0d.
    if (c == '\r' && i + 1 < end && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\n  ";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}

bool Logger::Init(const std::string& configPath, const std::string& logFolder) {
  LogSettings settings;
  std::vector<std::string> problems;
  const bool found = ReadSettings(configPath, &settings, &problems);
  const std::string folder = logFolder.empty() ? DefaultLogFolder() : logFolder;
  CreateDirectoryA(folder.c_str(), nullptr);  // an existing folder is fine; a missing one fails the open below
  const std::string file = folder + "/" + kLogFileName;
  std::shared_ptr<spdlog::logger> sink;
  try {
    // rotating_file_sink_mt throws spdlog_ex when the file cannot be opened; on that path any
    // earlier sink stays installed.
    auto rotating = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, settings.fileSize, settings.fileCount);
    sink = std::make_shared<spdlog::logger>("Korvast", rotating);
    sink->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] [%t] %v");
    sink->set_level(settings.level);
    sink->flush_on(spdlog::level::trace);
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "Korvast: cannot open log file %s: %s\n", file.c_str(), e.what());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped under mutex_ so Write and LogFile see either the old sink and path or the new ones,
    // never a mix.
    sink_ = sink;
    file_ = file;
  }
  // These warnings are written after the new sink is installed, so they land in the new file; a
  // configured level above warn suppresses them.
  if (!found) {
    Write(LogLevel::kWarn, __FILE__, __LINE__, __func__, "log configuration %s not found, using defaults",
          configPath.c_str());
  }
  for (const auto& problem : problems) {
    Write(LogLevel::kWarn, __FILE__, __LINE__, __func__, "log configuration %s: %s", configPath.c_str(),
          problem.c_str());
  }
  return true;
}

void Logger::Write(LogLevel level, const char* file, int line, const char* function, const char* format, ...) {
  std::shared_ptr<spdlog::logger> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  // Before a successful Init sink_ is null and the line is dropped; the level check comes before
  // formatting, so filtered lines skip vsnprintf.
  if (!sink || !sink->should_log(ToSpd(level))) return;
  char message[kMaxMessage];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (n < 0) return;
  sink->log(ToSpd(level), "[{}:{}][{}] {}", BaseName(file), line, function, EscapeLogText(message));
}

std::string Logger::LogFile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_;
}
