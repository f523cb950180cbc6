// Test support for the command runner and the receiver commands: an agent
// folder (g_exeDir) in a temporary folder, the agent's log in it, and a
// machine description whose tools folder holds `cmd` and a few programs
// (printf, seq, touch); the stand-ins beside `cmd` are found first.
// RECEIVER_RECORDER_BINARY can be installed as the agent's "velkord.exe".
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent_globals.h"
#include "logger.h"
#include "machine_fixture.h"
#include "system_info.h"
#include "temp_dir.h"

namespace agenttest {

class RunnerFixture {
 public:
  RunnerFixture() {
    namespace fs = std::filesystem;
    agentDir_ = machine_.dir().File("bin") + "/";
    fs::create_directories(agentDir_);
    std::snprintf(g_exeDir, sizeof(g_exeDir), "%s", agentDir_.c_str());
    tools_ = machine_.dir().File("tools");
    fs::create_directories(tools_);
    fs::create_symlink(CMD_BINARY, tools_ + "/cmd");
    fs::copy_file("/usr/bin/printf", tools_ + "/printf");
    fs::copy_file("/usr/bin/seq", tools_ + "/seq");
    fs::copy_file("/usr/bin/touch", tools_ + "/touch");
    machine_.SetToolsFolder(tools_);
    machine_.Write();
    Logger::GetInstance().Init(machine_.dir().File("no-log.conf"), machine_.dir().File("Logs"));
  }

  // The agent's folder, with its trailing separator.
  const std::string& agentDir() const { return agentDir_; }
  std::string LogText() const { return clonetest::ReadFileBytes(Logger::GetInstance().LogFile()); }

  // A fake tool in the tools folder: a small shell script. (The stand-ins
  // beside cmd are found first, so it needs a name of its own.)
  void AddTool(const std::string& name, const std::string& body) {
    const std::string path = tools_ + "/" + name;
    clonetest::WriteFileBytes(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
  }
  // Waits (at most 10 s) until process `pid` has ended (gone, or a zombie
  // nobody reaped); true when it has.
  static bool Ended(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      const std::string stat = clonetest::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
      const size_t close = stat.rfind(')');
      if (stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0)) return true;
      Sleep(10);
    }
    return false;
  }

  // Installs the fake receiver as the agent's "velkord.exe".
  std::string InstallFakeReceiver() {
    const std::string exe = agentDir_ + "velkord.exe";
    std::filesystem::copy_file(RECEIVER_RECORDER_BINARY, exe);
    return exe;
  }
  std::string FakeFile(const char* name) const { return agentDir_ + name; }
  // Waits (without a limit of its own) until the fake has recorded its start.
  void WaitForFakeReady() const {
    while (!std::filesystem::exists(FakeFile("fake_ready"))) Sleep(10);
  }
  // Lets the fake end, then waits until /proc no longer lists `pid`.
  void ReleaseFakeAndWait(pid_t pid) const {
    clonetest::WriteFileBytes(FakeFile("fake_release"), "");
    while (std::filesystem::exists("/proc/" + std::to_string(pid))) Sleep(10);
  }
  // Files left in the agent's batch folder.
  size_t BatchFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(agentDir_ + "batForCmd", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  clonetest::MachineFixture machine_;

 private:
  std::string agentDir_;
  std::string tools_;
};

}  // namespace agenttest
