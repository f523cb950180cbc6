// Windows side of the layer header: process snapshots.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
