// Another process of the same machine for tests of state shared across
// processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace clonetest {

// Runs `body` in a forked child and returns its exit status: 0 when it
// returned true, 1 when false, -1 when the child did not exit normally.
int InChild(const std::function<bool()>& body);

// A child that runs `body` while the test goes on. The destructor ends a
// child still running and reaps it.
class RunningChild {
 public:
  explicit RunningChild(const std::function<bool()>& body);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // True once the child has ended (it is reaped then).
  bool Ended();
  // Waits at most timeoutMs for the end; a child still running then is
  // killed. The exit status as InChild gives it.
  int Wait(uint32_t timeoutMs);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace clonetest
