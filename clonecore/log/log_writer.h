// CLogWriter: the process-wide rotating text log of the clone engine and the
// clone receiver. One line per message: ctime text, two blanks, tag, message.
// Files are named from the local time ("2026_1_5_9_3_7_vlkclog.log") in a
// directory the program sets before its first log call; the writer never
// creates that directory, and without it nothing is logged.
//
// Any thread may log. The writer object lives until the process ends:
// ReleaseInstance only closes the file (under the writer's lock) and the next
// line opens the then current path again, so releasing while other threads
// log is safe.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "compiler.h"
#include "function_name.h"
#include "win_types.h"

class CLogWriter {
 public:
  static constexpr uint64_t kRotateSize = 20000000;  // bytes before a new file
  static constexpr size_t kMaxWrittenFiles = 10;     // files of this process kept
  static constexpr size_t kMessageBufferSize = 8192;  // longest message + NUL
  static constexpr int kDefaultLevel = 4;

  // Recomposes the current log path: when the stored directory is empty or
  // resetDir is true, logDir replaces it (used as given, no separator added);
  // then path = directory + name from the local time. Opens nothing.
  static void SetLogFilePath(const char* logDir, bool resetDir);
  // The writer, created on first use.
  static CLogWriter* GetInstance();
  // Closes the log file; the next line reopens the current path.
  static void ReleaseInstance();
  // Closes the file and opens the current path again.
  static void OpenLogFile();

  // printf-style; a message that is empty or longer than 8191 characters is
  // not logged and "vsnwprintf_s failed.\n" goes to standard output.
  void Error(const char* fmt, ...) PLATFORM_PRINTF_FORMAT(2, 3);
  void Info(const char* fmt, ...) PLATFORM_PRINTF_FORMAT(2, 3);
  void Debug(const char* fmt, ...) PLATFORM_PRINTF_FORMAT(2, 3);
  void SetLogLevel(int level);
  int GetLogLevel() const;

  // The current path and the list of files written by this process, oldest
  // first (for tests and diagnostics).
  static std::string CurrentLogPath();
  static std::vector<std::string> WrittenFiles();

  CLogWriter(const CLogWriter&) = delete;
  CLogWriter& operator=(const CLogWriter&) = delete;

 private:
  CLogWriter();
  void Write(const char* tag, const char* fmt, va_list args) PLATFORM_PRINTF_FORMAT(3, 0);
  void WriteToFile(const std::string& text);
  // Opens the current path for appending and records it. Caller holds lock_.
  void OpenLocked();
  // Closes the file, if open. Caller holds lock_.
  void CloseLocked();
  void RotateLocked();
  static std::string GetTimeStamp();

  HANDLE file_ = INVALID_HANDLE_VALUE;  // guarded by lock_: opened for appending, shared with every opener
  bool open_ = false;                  // guarded by lock_: false after ReleaseInstance
  std::mutex lock_;
  std::atomic<int> level_{kDefaultLevel};
  int outputMode_ = 3;  // 3: write to the file
};

// Logging with the "[Class::Method][line]" prefix the system uses everywhere.
#define LOG_ERROR(fmt, ...) \
  CLogWriter::GetInstance()->Error("[%s][%d]" fmt, CLONE_FUNCTION_NAME, __LINE__, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) \
  CLogWriter::GetInstance()->Info("[%s][%d]" fmt, CLONE_FUNCTION_NAME, __LINE__, ##__VA_ARGS__)
#define LOG_DEBUG(fmt, ...) \
  CLogWriter::GetInstance()->Debug("[%s][%d]" fmt, CLONE_FUNCTION_NAME, __LINE__, ##__VA_ARGS__)
