// Windows side of the layer header: a shared library's entry point.
#pragma once

#include <winsock2.h>
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
