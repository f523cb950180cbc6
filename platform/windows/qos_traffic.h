// Windows side of the layer header: Traffic Control.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <qos.h>
#include <traffic.h>
