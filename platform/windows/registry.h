// Windows side of the layer header: the registry.
#pragma once

#include <winsock2.h>
#include <windows.h>
