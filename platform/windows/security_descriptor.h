// Windows side of the layer header: security descriptors from their text
// form (sddl.h) and LocalFree.
#pragma once

#include <windows.h>
#include <sddl.h>
