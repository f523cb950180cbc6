// The engine library's entry point: on process attach the log folder "Logs"
// beside the host program (a folder already set stays) and the crash
// handler, whose report goes beside the host program too. On detach the
// host gets its own crash handling back before the library's code goes away.
#include <string>

#include "crash_report.h"
#include "dll_main.h"
#include "log_writer.h"
#include "module_folder.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    const std::string hostDir = HostProgramFolder();
    const std::string logs = hostDir + "Logs/";
    CLogWriter::SetLogFilePath(logs.c_str(), false);
    InstallCrashHandler(hostDir + kCrashReportName);
  } else if (reason == DLL_PROCESS_DETACH) {
    UninstallCrashHandler();
  }
  return TRUE;
}
