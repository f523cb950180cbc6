// Calls the library's DllMain when the shared library this file is linked
// into is loaded and unloaded. Not part of the platform library: only a
// shared library that defines DllMain adds this file to its sources.
#include "dll_main.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void LibraryUnloaded() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }

}  // namespace
