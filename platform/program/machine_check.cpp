// Linked into every program that works on the layer, after the program
// entry: a machine description named by CLONE_MACHINE that cannot be used
// (missing, a folder, unreadable, not valid) ends the program at once with
// exit code 1, before it does anything on a machine that is not there.
// CurrentMachine has written the file and the reason to standard error.
#include <cstdio>
#include <cstdlib>

#include "machine.h"

namespace {

constexpr int kExitMachineUnusable = 1;

__attribute__((constructor)) void CheckMachineDescription() {
  const char* description = std::getenv(platform::kMachineEnvVar);
  if (description == nullptr || description[0] == '\0') return;
  if (platform::CurrentMachine() != nullptr) return;
  std::fflush(stdout);
  std::exit(kExitMachineUnusable);
}

}  // namespace
