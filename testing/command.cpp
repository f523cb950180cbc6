/*
 * Starts outside programs with posix_spawn, with one pipe as the child's standard input and a
 * second pipe shared by its standard output and error. Run, behind RunCommand and
 * RunCommandAsFromShell, feeds the input and drains the output in one poll loop, then reaps the
 * child and turns its wait status into an exit code. RunWithClosedOutput instead gives the child
 * an output pipe with no reader and polls for its end until a timeout. RunChecked turns a nonzero
 * exit code into an exception carrying the output.
 */
#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace clonetest {
namespace {

// The sbin directories are appended after PATH, or after a fallback when PATH is unset, so
// administration tools are found even when PATH lacks them.
std::string SearchPath() {
  const char* path = std::getenv("PATH");
  return std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

// A name with a slash is used as given; otherwise each directory is tried in order and the first
// executable match wins. The `<=` lets the entry after the last colon be tried. With no match the
// bare name comes back, so the spawn fails and the error message shows it.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string dirs = SearchPath();
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Shells report a death by signal as 128 plus the signal's number; e.g. SIGPIPE, 13 on Linux,
// gives 141.
constexpr int kSignalExitBase = 128;

// Starts argv with the given standard input and output descriptors; with
// `defaultSigpipe` the program gets SIGPIPE at its default action. Returns
// the spawn's error (0 on success).
int Spawn(const std::vector<std::string>& argv, int input, int output, bool defaultSigpipe, pid_t* pid) {
  // The pipe ends carry O_CLOEXEC and close at exec, but the copies made onto descriptors 0, 1 and
  // 2 do not, so the child keeps only those.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, output, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The test process ignores SIGPIPE and an ignored signal stays ignored across exec, so only
  // resetting it here gives the child the default action.
  if (defaultSigpipe) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Only the executable path is searched; the child's argv[0] stays as the caller wrote it.
  const std::string program = FindProgram(argv[0]);
  const int rc = posix_spawn(pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Without signalCode, a death by signal, like any end that is not an exit, gives -1.
int ExitCodeOf(int status, bool signalCode) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return signalCode && WIFSIGNALED(status) ? kSignalExitBase + WTERMSIG(status) : -1;
}

CommandResult Run(const std::vector<std::string>& argv, const std::string& input, bool asFromShell) {
  CommandResult result;
  if (argv.empty()) return result;
  std::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  pid_t pid = 0;
  const int rc = Spawn(argv, in[0], out[1], asFromShell, &pid);
  // The parent drops the child's ends so that reading sees end of file once the child closes its
  // output.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    result.output = "cannot start " + FindProgram(argv[0]);
    return result;
  }
  // Feed the input and collect the output without blocking on either.
  size_t written = 0;
  // With no input the writing end closes at once, so the child reads end of file at its first
  // read.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // Waits without a timeout; once the writing end is closed it drops out of the poll set.
    const int n = poll(fds, in[1] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // An error or hangup on the writing end also goes into write, which then fails (SIGPIPE is
    // ignored) and closes it.
    if (in[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
    // Collection ends at the end of the output or on a read error other than EINTR, not at the
    // child's exit.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = read(out[0], buffer, sizeof(buffer));
      if (r > 0) {
        result.output.append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = ExitCodeOf(status, asFromShell);
  return result;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input) {
  return Run(argv, input, false);
}

CommandResult RunCommandAsFromShell(const std::vector<std::string>& argv, const std::string& input) {
  return Run(argv, input, true);
}

// The reading end is closed before the spawn, so the child's first write to standard output or
// error meets a pipe without a reader: with SIGPIPE at its default it dies of that signal (141),
// otherwise the write fails with EPIPE. Standard input is /dev/null.
int RunWithClosedOutput(const std::vector<std::string>& argv, int timeoutMs) {
  if (argv.empty()) return -1;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(out[0]);
  pid_t pid = 0;
  const int rc = in < 0 ? -1 : Spawn(argv, in, out[1], true, &pid);
  if (in >= 0) close(in);
  close(out[1]);
  if (rc != 0) return -1;
  constexpr int kPollMs = 10;
  int status = 0;
  // Checks every 10 ms; e.g. timeoutMs 25 checks at 0, 10, 20 and 30 ms before the kill. The
  // killed child is reaped before -1 returns.
  for (int waited = 0;; waited += kPollMs) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return ExitCodeOf(status, true);
    if (done < 0 && errno != EINTR) return -1;
    if (waited >= timeoutMs) break;
    usleep(kPollMs * 1000);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

std::string RunChecked(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult r = RunCommand(argv, input);
  if (r.exitCode != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    // The message carries the exit code, the command's words and everything the command printed.
    throw std::runtime_error("command failed (" + std::to_string(r.exitCode) + "): " + line + "\n" + r.output);
  }
  return r.output;
}

}  // namespace clonetest
