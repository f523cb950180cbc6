// bench_tool_run: the cost of one tool run of the agent. runCmdAndGetResult
// writes a batch file, makes the pipes, starts `cmd /c FILE` in a job of its
// own, reads the output, reaps cmd, deletes the file and logs; the anchor is
// the same `cmd /c FILE` started directly (posix_spawn, one pipe, read to its
// end, waitpid) in the same run. The difference is the agent's own cost per
// run. Two lines: an xcopy of a small file between the machine's drives (a
// tool run as REG makes them) and "set" (cmd alone, no tool). Medians of the
// wall time and of the CPU time (this process and its children) per run,
// rounds interleaved, with the load average.
//
// Usage: bench_tool_run   Variables: CLONE_BENCH_ROUNDS=200 CLONE_BENCH_WORK=DIR
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_globals.h"
#include "agent_limits.h"
#include "bench_stats.h"
#include "cmd_runner.h"
#include "logger.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// `cmd /c batch` started directly, its output read to the end; false when
// it could not be started or failed.
bool DirectRun(const std::string& batch) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = CMD_BINARY, slash = "/c", file = batch;
  char* argv[] = {program.data(), slash.data(), file.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, CMD_BINARY, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buffer[4096];
  while (read(fds[0], buffer, sizeof(buffer)) > 0) {
  }
  close(fds[0]);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool AgentRun(const std::string& line) {
  std::vector<char> out(kCmdOutputSize, '\0');
  DWORD code = 1;
  return runCmdAndGetResult(0, line.c_str(), out.data(), static_cast<int>(out.size()), nullptr, &code) == 1 &&
         code == 0;
}

struct Figures {
  std::vector<double> wall, cpu;
  void Add(double seconds, double cpuSeconds) {
    wall.push_back(seconds);
    cpu.push_back(cpuSeconds);
  }
};

// One timed call into `figures`; exits when it fails.
template <typename Run>
void Timed(Figures* figures, const char* what, Run run) {
  bool ok = false;
  const double cpuBefore = bench::CpuSeconds();
  const double seconds = bench::Seconds([&] { ok = run(); });
  figures->Add(seconds, bench::CpuSeconds() - cpuBefore);
  if (!ok) {
    std::fprintf(stderr, "bench_tool_run: %s failed; the agent's log is %s\n", what,
                 Logger::GetInstance().LogFile().c_str());
    std::exit(1);
  }
}

void Report(const char* name, const Figures& anchor, const Figures& agent) {
  const double ms = 1000;
  std::printf("  %s\n", name);
  std::printf("    anchor: cmd started directly   %6.2f ms wall  %6.2f ms CPU\n", bench::Median(anchor.wall) * ms,
              bench::Median(anchor.cpu) * ms);
  std::printf("    runCmdAndGetResult             %6.2f ms wall  %6.2f ms CPU\n", bench::Median(agent.wall) * ms,
              bench::Median(agent.cpu) * ms);
  std::printf("    the agent's own cost per run   %6.2f ms wall  %6.2f ms CPU\n",
              (bench::Median(agent.wall) - bench::Median(anchor.wall)) * ms,
              (bench::Median(agent.cpu) - bench::Median(anchor.cpu)) * ms);
}

}  // namespace

int main() {
  const int rounds = std::getenv("CLONE_BENCH_ROUNDS") ? std::atoi(std::getenv("CLONE_BENCH_ROUNDS")) : 200;
  clonetest::TempDir scratch;
  const std::string work = std::getenv("CLONE_BENCH_WORK") ? std::getenv("CLONE_BENCH_WORK") : scratch.path();
  const std::string tools = work + "/tools", c = work + "/c", d = work + "/d", agent = work + "/bin/";
  for (const auto& dir : {tools, c, d, agent}) fs::create_directories(dir);
  for (const auto& [name, binary] : {std::pair{"cmd", CMD_BINARY}, std::pair{"xcopy", XCOPY_BINARY}}) {
    fs::remove(tools + "/" + name);
    fs::create_symlink(binary, tools + "/" + name);
  }
  clonetest::WriteFileBytes(c + "/install.bat", "@echo off\r\n");
  clonetest::WriteFileBytes(work + "/machine.json", "{ \"drives\": { \"C\": \"" + c + "\", \"D\": \"" + d +
                                                        "\" }, \"toolsFolder\": \"" + tools + "\", \"stateFolder\": \"" +
                                                        work + "/state\" }\n");
  setenv("CLONE_MACHINE", (work + "/machine.json").c_str(), 1);
  std::snprintf(g_exeDir, sizeof(g_exeDir), "%s", agent.c_str());
  Logger::GetInstance().Init(work + "/no-log.conf", work + "/Logs");

  struct Line {
    const char* name;
    std::string text;
    std::string batch;  // the anchor's batch file
    Figures anchor, agent;
  };
  std::vector<Line> lines = {{"xcopy of a small file (as REG copies its helpers)", "@xcopy C:\\install.bat D:\\ /y", "", {}, {}},
                             {"cmd alone (\"set\")", "@set BENCH=1", "", {}, {}}};
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].batch = work + "/anchor-" + std::to_string(i) + ".bat";
    clonetest::WriteFileBytes(lines[i].batch, lines[i].text + "\r\n");
    AgentRun(lines[i].text);  // warms the page cache and the programs
    DirectRun(lines[i].batch);
  }
  bench::PrintLoad("at the start");
  for (int r = 0; r < rounds; ++r) {
    for (auto& line : lines) {
      Timed(&line.anchor, "the anchor", [&] { return DirectRun(line.batch); });
      Timed(&line.agent, "runCmdAndGetResult", [&] { return AgentRun(line.text); });
    }
  }
  std::printf("one tool run, %d rounds interleaved, medians\n", rounds);
  for (const auto& line : lines) Report(line.name, line.anchor, line.agent);
  bench::PrintLoad("at the end");
  return 0;
}
