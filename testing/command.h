// Runs an outside program (mkntfs, sfdisk, openssl, ...) for fixtures and
// oracles, without a shell.
#pragma once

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

// Runs a command and throws std::runtime_error with its output when it fails.
std::string RunChecked(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace clonetest
