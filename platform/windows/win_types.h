// Windows side of the layer header: the SDK's base types and last error.
#pragma once

#include <winsock2.h>
#include <windows.h>
