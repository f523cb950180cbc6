// Runs an outside program (mkntfs, sfdisk, openssl, ...) for fixtures and
// oracles, without a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clonetest {

struct CommandResult {
  int exitCode = -1;   // -1 when the program could not be started or was killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (found on PATH, also in /sbin and /usr/sbin) with the given
// arguments and optional standard input.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "");

// As RunCommand, but the program starts as from a shell: SIGPIPE at its
// default action (the test program ignores it). A program ended by a signal
// gives 128 + the signal's number.
CommandResult RunCommandAsFromShell(const std::vector<std::string>& argv, const std::string& input = "");

// Runs a program as from a shell with standard output and error on a pipe
// whose reading end is closed before it starts, so its first write fails.
// Returns its exit code, 128 + the number of a signal that ended it, or -1
// when it did not end within timeoutMs (it is then killed).
int RunWithClosedOutput(const std::vector<std::string>& argv, int timeoutMs);

// Runs a command and throws std::runtime_error with its output when it fails.
std::string RunChecked(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace clonetest
