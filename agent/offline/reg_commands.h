// The offline-registry work done by running the `reg` tool through the
// command runner (plain mode, kCmdOutputSize bytes of output): export and
// import of .reg files, and loading and unloading the copied system's SYSTEM
// hive at HKEY_LOCAL_MACHINE\p2v.
//
// Every key and path that reaches a command line is passed as one quoted
// argument (quoteToolArgument): an empty text, one ending in a backslash
// (it names no key and no file), one the quoting refuses, or one making the
// line longer than 499 characters is refused (logged) and nothing runs. The lines begin with "@",
// so the tool's output is not mixed with the echoed line (a path holding
// "successfully" or "Error" must not decide the outcome).
#pragma once

// "reg export KEY FILE /y". True only when the tool reported success.
bool regExport(const char* keyPath, const char* file);

// "reg import FILE". True only when the tool reported success.
bool regImport(const char* file);

// "reg load HKEY_LOCAL_MACHINE\p2v HIVE"; the tool's output goes to `out`
// (outLen bytes, kept terminated) for the caller to judge. Returns the
// runner's result: 1 when the command ran, 0 when it could not be run or was
// refused (`out` then empty).
int loadP2vHive(const char* hivePath, char* out, int outLen);

// "reg unload HKEY_LOCAL_MACHINE\p2v"; as loadP2vHive.
int unloadP2vHive(char* out, int outLen);

// "reg query HKEY_LOCAL_MACHINE\p2v\MountedDevices"; as loadP2vHive.
int queryP2vMountedDevices(char* out, int outLen);
