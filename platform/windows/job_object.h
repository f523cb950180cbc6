// Windows side of the layer header: job objects.
#pragma once

#include <winsock2.h>
#include <windows.h>
