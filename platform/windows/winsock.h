// Windows side of the layer header: Winsock, with mstcpip.h for the
// keepalive values (SIO_KEEPALIVE_VALS).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
