// Windows side of the layer header: handles, mutexes, events and waits.
#pragma once

#include <winsock2.h>
#include <windows.h>
