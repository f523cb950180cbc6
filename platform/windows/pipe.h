// Windows side of the layer header: anonymous pipes.
#pragma once

#include <winsock2.h>
#include <windows.h>
