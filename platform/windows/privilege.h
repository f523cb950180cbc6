// Windows side of the layer header: token privileges.
#pragma once

#include <winsock2.h>
#include <windows.h>
