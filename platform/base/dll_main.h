// The entry point of a shared library. A library that defines DllMain and
// links platform/dll/dll_entry.cpp has it called with DLL_PROCESS_ATTACH
// when it is loaded and with DLL_PROCESS_DETACH when it is unloaded, as the
// loader does on Windows (the instance handle is null here).
#pragma once

#include "win_types.h"

using HINSTANCE = void*;
#define WINAPI

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
