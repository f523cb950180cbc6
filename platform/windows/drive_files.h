// Windows side of the layer header: files on drive letters and their listing.
#pragma once

#include <winsock2.h>
#include <windows.h>
