// The agent's process-wide log: rotating files in the agent's Logs folder,
// written through spdlog. Safe to call from any thread; before Init (and
// after a failed Init) lines are dropped.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "compiler.h"

namespace spdlog {
class logger;
}

enum class LogLevel { kDebug, kInfo, kWarn, kError };

class Logger {
 public:
  static Logger& GetInstance();

  // Reads the configuration file (key=value lines: level = debug|info|warn|
  // error, maxFileSize = bytes per file, maxFiles = rotated files kept) and
  // opens "Korvast.log" in `logFolder` (default: the program's Logs folder,
  // created when missing). A missing configuration gives the defaults and a
  // warning line. Returns false when the log file cannot be opened.
  bool Init(const std::string& configPath, const std::string& logFolder = "");

  // The formatted message goes through EscapeLogText, so no value put into
  // it can start a line of its own or hide text with control characters.
  void Write(LogLevel level, const char* file, int line, const char* function, const char* format, ...)
      PLATFORM_PRINTF_FORMAT(6, 7);

  // The folder and file the log is written to; empty before Init.
  std::string LogFile() const;

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger() = default;
  mutable std::mutex mutex_;
  std::shared_ptr<spdlog::logger> sink_;
  std::string file_;
};

// The text as it is logged: a line end (LF or CR LF) inside the text
// continues the entry on a new line that begins with two blanks (line ends
// at its end are dropped); every other control character but the tab, and
// DEL, become a backslash, "x" and two hex digits.
std::string EscapeLogText(const std::string& text);

#define AGENT_LOG(level, ...) Logger::GetInstance().Write(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define KLOG_DEBUG(...) AGENT_LOG(LogLevel::kDebug, __VA_ARGS__)
#define KLOG_INFO(...) AGENT_LOG(LogLevel::kInfo, __VA_ARGS__)
#define KLOG_WARN(...) AGENT_LOG(LogLevel::kWarn, __VA_ARGS__)
#define KLOG_ERROR(...) AGENT_LOG(LogLevel::kError, __VA_ARGS__)
