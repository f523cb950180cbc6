// Windows side of the layer header: the Service Control Manager.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <winsvc.h>
