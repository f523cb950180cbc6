// Windows side of the layer header: Winsock.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
