// A program started in the background by an end-to-end test: extra
// environment variables, standard input fed from a string (then closed, or
// kept open), standard output and error into a file. The destructor kills a
// program still running and reaps it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clonetest {

class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                    const std::string& input, const std::string& outputFile, bool keepInputOpen = false);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit code once the program ended within timeoutMs (a signal's end
  // gives 128 + its number); nothing when it still runs.
  std::optional<int> Wait(uint32_t timeoutMs);
  // Ends the program with SIGKILL and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // the write end of standard input, when kept open
  std::optional<int> exitCode_;
};

}  // namespace clonetest
