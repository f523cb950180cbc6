// Windows side of the layer header: processes.
#pragma once

#include <winsock2.h>
#include <windows.h>
