// Windows side of the layer header: critical sections.
#pragma once

#include <winsock2.h>
#include <windows.h>
