// Windows side of the layer header: system error texts.
#pragma once

#include <winsock2.h>
#include <windows.h>
