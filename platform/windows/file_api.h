// Windows side of the layer header: file handles and device I/O.
#pragma once

#include <winsock2.h>
#include <windows.h>
