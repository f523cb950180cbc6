// No program of the system can be ended by SIGPIPE: each is started as from
// a shell (SIGPIPE at its default action) with standard output and error on
// a pipe nobody reads, and made to write a message there. It must end by
// itself, never by the signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "command.h"
#include "machine.h"
#include "temp_dir.h"

namespace {

constexpr int kKilledByPipe = 128 + SIGPIPE;
constexpr int kEndWaitMs = 30000;

TEST(ProgramSignalsTest, AWriteToAClosedPipeNeverEndsAProgram) {
  clonetest::TempDir dir;
  const std::string missingMachine = dir.File("missing.json");
  struct Case {
    std::vector<std::string> argv;  // an invocation that writes a message
    bool missingMachine;            // run with CLONE_MACHINE naming a missing file
  };
  const Case cases[] = {
      {{VELKORD_BINARY}, false},
      {{KORVAST_BINARY}, true},
      {{MIGRATION_CLIENT_BINARY}, false},
      {{LIST_VOLUMES_BINARY, "x"}, false},
      {{MAKE_SYSTEM_HIVE_BINARY}, false},
      {{CLONE_DRIVER_BINARY}, false},
      {{MAKE_BCD_STORE_BINARY}, false},
      {{MAKE_DYNAMIC_DISKS_BINARY}, false},
      {{CMD_BINARY}, false},
      {{DISKPART_BINARY}, false},
      {{FORMAT_BINARY}, false},
      {{BCDEDIT_BINARY, "/bogus"}, false},
      {{REG_BINARY}, false},
      {{XCOPY_BINARY}, false},
      {{ATTRIB_BINARY, "/bogus"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    if (c.missingMachine) {
      setenv(platform::kMachineEnvVar, missingMachine.c_str(), 1);
    } else {
      unsetenv(platform::kMachineEnvVar);
    }
    // The invocation does write: its output read normally is not empty.
    EXPECT_NE(clonetest::RunCommandAsFromShell(c.argv).output, "");
    const int code = clonetest::RunWithClosedOutput(c.argv, kEndWaitMs);
    EXPECT_NE(code, kKilledByPipe);
    EXPECT_NE(code, -1) << "did not end by itself";
  }
  unsetenv(platform::kMachineEnvVar);
}

}  // namespace
