// Windows side of the layer header: the unhandled-exception filter and
// minidumps (dbghelp).
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <dbghelp.h>
