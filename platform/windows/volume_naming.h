// Windows side of the layer header: volume names, letters and mount points.
#pragma once

#include <winsock2.h>
#include <windows.h>
