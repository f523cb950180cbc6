/*
 * Starts a program with posix_spawn, feeds its standard input from the constructor through a pipe,
 * and sends standard output and error to one file. Wait polls waitpid without blocking and caches
 * the exit code, and Kill and the destructor check that cache, so the child is reaped at most
 * once.
 */
#include "background_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace clonetest {

namespace {

constexpr uint32_t kPollMs = 20;
constexpr int kSignalExitBase = 128;

// Copies the test's own environment minus every name that extra sets, then appends extra, so
// PATH=/x in extra replaces the inherited PATH instead of adding a second PATH entry.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& environment, const std::string& input,
                                     const std::string& outputFile, bool keepInputOpen) {
  // A write to the pipe after the child has exited then fails with an error instead of ending the
  // test process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2];
  // With no argv or no pipe, pid_ stays -1, so started() is false and Wait returns nothing.
  if (argv.empty() || pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = Environment(environment);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the read end so the child sees end of file once the write end is closed.
  close(in[0]);
  size_t done = 0;
  while (pid_ > 0 && done < input.size()) {
    const ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (keepInputOpen) {
    input_ = in[1];
  } else {
    close(in[1]);
  }
}

BackgroundProgram::~BackgroundProgram() {
  if (!exitCode_ && pid_ > 0) Kill();
  if (input_ >= 0) close(input_);
}

std::optional<int> BackgroundProgram::Wait(uint32_t timeoutMs) {
  if (exitCode_ || pid_ <= 0) return exitCode_;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child ended by signal 15 gives 128 + 15 = 143.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalExitBase + WTERMSIG(status);
      return exitCode_;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void BackgroundProgram::Kill() {
  if (exitCode_ || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) exitCode_ = kSignalExitBase + SIGKILL;
}

}  // namespace clonetest
