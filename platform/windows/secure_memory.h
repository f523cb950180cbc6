// Windows side of the layer header: SecureZeroMemory.
#pragma once

#include <winsock2.h>
#include <windows.h>
