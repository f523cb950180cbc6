#include "crash_report.h"

#include <cstring>

#include "crash_dump.h"
#include "file_api.h"
#include "handle.h"
#include "log_writer.h"
#include "system_info.h"

namespace {

constexpr size_t kPathSize = 4096;
// A normal dump whose stacks keep only what a backtrace needs: no pass
// phrase, key or block of source data goes into it.
constexpr MINIDUMP_TYPE kReportType = static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpFilterMemory);

// Set by InstallCrashHandler before the filter is; read by the filter.
char g_reportPath[kPathSize];
bool g_installed = false;
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

// Runs on the crashing thread, in the middle of whatever it was doing: it
// neither logs nor allocates.
LONG WINAPI ApplicationCrashHandler(EXCEPTION_POINTERS* exception) {
  HANDLE file = CreateFileA(g_reportPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION info{};
    info.ThreadId = GetCurrentThreadId();
    info.ExceptionPointers = exception;
    info.ClientPointers = FALSE;
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kReportType, &info, nullptr, nullptr);
    CloseHandle(file);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

bool InstallCrashHandler(const std::string& reportPath) {
  if (reportPath.empty() || reportPath.size() >= kPathSize) {
    LOG_ERROR("crash report path unusable");
    return false;
  }
  std::memcpy(g_reportPath, reportPath.c_str(), reportPath.size() + 1);
  const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(ApplicationCrashHandler);
  if (!g_installed) g_previousFilter = previous;  // installed twice: the host's filter stays the one before
  g_installed = true;
  return true;
}

void UninstallCrashHandler() {
  if (!g_installed) return;
  g_installed = false;
  const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(g_previousFilter);
  if (current != ApplicationCrashHandler) SetUnhandledExceptionFilter(current);  // a later filter stays
}
