// Windows side of the layer header: paths (GetFullPathNameA).
#pragma once

#include <windows.h>
