// A host program for the engine library's tests: it loads the library as an
// outside agent does and either resolves every export ("symbols"), crashes
// with the library loaded ("crash"), or installs its own crash handler,
// loads and unloads the library and then crashes ("unload-crash": its own
// handler must run and end it with 3).
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "export_names.h"


namespace {

void HostHandler(int) {
  static const char kText[] = "host handler\n";
  if (write(STDOUT_FILENO, kText, sizeof kText - 1) < 0) _exit(4);
  _exit(3);
}

void Crash() {
  // An unmapped address near zero (not null, which the sanitizers report first).
  volatile uintptr_t unmapped = 0x10;
  volatile int* nowhere = reinterpret_cast<volatile int*>(unmapped);
  *nowhere = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velkasp_host <library> symbols|crash|unload-crash\n");
    return 2;
  }
  const bool unload = std::strcmp(argv[2], "unload-crash") == 0;
  if (unload) {
    struct sigaction action {};
    action.sa_handler = HostHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  if (unload) {
    if (dlclose(library) != 0) {
      std::fprintf(stderr, "dlclose: %s\n", dlerror());
      return 1;
    }
    std::fflush(stdout);
    Crash();
    return 0;
  }
  if (std::strcmp(argv[2], "crash") == 0) {
    Crash();
    return 0;
  }
  int missing = 0;
  for (const char* name : kVelkaspExports) {
    if (dlsym(library, name) == nullptr) {
      std::printf("missing %s\n", name);
      ++missing;
    }
  }
  using Generate = int (*)(int, char*);
  char buffer[16] = {};
  const auto generate = reinterpret_cast<Generate>(dlsym(library, "nt_generated_password"));
  std::printf("resolved %d of %zu; nt_generated_password -> %d\n", static_cast<int>(kVelkaspExportCount) - missing,
              kVelkaspExportCount, generate ? generate(8, buffer) : -1);
  // The library stays loaded until the end, as it does in an agent.
  return missing == 0 ? 0 : 1;
}
