// Windows side of the layer header: the module path, time, elevation.
#pragma once

#include <winsock2.h>
#include <windows.h>
