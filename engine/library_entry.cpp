// The engine library's load-time entry: the log folder "Logs" beside the host
// program (a folder already set stays) and the crash handler, whose report
// goes beside the host program too. Unloading the library gives the host its
// own crash handling back before the library's code goes away.
#include <string>

#include "crash_report.h"
#include "log_writer.h"
#include "system_info.h"

namespace {

__attribute__((constructor)) void VelkaspEntry() {
  const std::string hostDir = platform::ExecutableDir();
  const std::string logs = hostDir + "Logs/";
  CLogWriter::SetLogFilePath(logs.c_str(), false);
  InstallCrashHandler(hostDir + kCrashReportName);
}

__attribute__((destructor)) void VelkaspExit() { UninstallCrashHandler(); }

}  // namespace
