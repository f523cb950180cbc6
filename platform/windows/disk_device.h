// Windows side of the layer header: disk devices.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>
