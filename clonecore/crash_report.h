// The crash handler of the engine library and the receiver: on a fatal
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) it writes a small report (signal, fault address,
// backtrace) and nothing of the process's memory, which holds pass phrases,
// keys and source data. Then it hands the signal to the handler that was
// installed before it, so the host's own handling still runs (for a program:
// the default action, which ends it).
#pragma once

#include <string>

constexpr const char* kCrashReportName = "testdump.dmp";

// Installs the handler; the report goes to reportPath (replaced, mode 0600).
// False when a handler cannot be installed.
bool InstallCrashHandler(const std::string& reportPath);

// Gives every signal the handler it had before InstallCrashHandler, where
// ours is still the one installed (a handler installed after ours stays).
// A library calls it when it is unloaded, before its code goes away.
void UninstallCrashHandler();
