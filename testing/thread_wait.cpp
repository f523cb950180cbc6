/*
 * Polls /proc for a thread's scheduler state every millisecond until it reads S (sleeping); the
 * one-argument form passes a flag that is never set, so it waits with no limit.
 */
#include "thread_wait.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace clonetest {

void WaitUntilSleeping(pid_t tid) {
  const std::atomic<bool> never{false};
  WaitUntilSleeping(tid, never);
}

bool WaitUntilSleeping(pid_t tid, const std::atomic<bool>& finished) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (!finished.load()) {
    std::ifstream in(path);
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the command name in parentheses: "tid (name) S ...".
    const size_t end = stat.rfind(')');
    // end + 2 skips the space after ')'; a stat that cannot be read or is too short just polls
    // again.
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace clonetest
