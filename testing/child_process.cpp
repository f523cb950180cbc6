/*
 * Runs a function in a forked child whose exit code is 0 when it returns true and 1 when false;
 * InChild blocks for that code, while RunningChild polls for it and kills a child past its
 * deadline.
 */
#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace clonetest {

int InChild(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // _exit ends the child without running the parent's atexit handlers or static destructors a
  // second time.
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunningChild::RunningChild(const std::function<bool()>& body) {
  pid_ = fork();
  if (pid_ == 0) _exit(body() ? 0 : 1);
}

RunningChild::~RunningChild() {
  // Wait(0) has its deadline already reached, so a child still running at destruction is killed
  // and reaped.
  if (pid_ > 0) Wait(0);
}

bool RunningChild::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return true;
}

int RunningChild::Wait(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

}  // namespace clonetest
