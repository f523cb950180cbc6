// A host program for the engine library's tests: it loads the library as an
// outside agent does and either resolves every export ("symbols") or
// crashes with the library loaded ("crash").
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "export_names.h"


int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velkasp_host <library> symbols|crash\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  if (std::strcmp(argv[2], "crash") == 0) {
    // An unmapped address near zero (not null, which the sanitizers report first).
    volatile uintptr_t unmapped = 0x10;
    volatile int* nowhere = reinterpret_cast<volatile int*>(unmapped);
    *nowhere = 1;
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
