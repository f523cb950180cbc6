// Windows side of the layer header: code-page conversions.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <string>
#include <string_view>
