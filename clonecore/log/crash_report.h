// The crash handler of the engine library and the receiver: the process's
// unhandled-exception filter. On a crash it writes a small report (exception,
// address, backtrace) and nothing of the process's memory, which holds pass
// phrases, keys and source data; then the process ends (where the host
// program has crash handling of its own, that runs too).
#pragma once

#include <string>

constexpr const char* kCrashReportName = "testdump.dmp";

// Installs the filter; the report goes to reportPath (replaced, readable by
// its owner only). False when the path is unusable.
bool InstallCrashHandler(const std::string& reportPath);

// Gives the process the filter it had before InstallCrashHandler, where ours
// is still the one set (a filter set after ours stays). A library calls it
// when it is unloaded, before its code goes away.
void UninstallCrashHandler();
