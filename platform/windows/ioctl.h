// Windows side of the layer header: the disk and volume controls.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>
