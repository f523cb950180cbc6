// Wiping secrets (pass phrases, key buffers) after use.
#pragma once

#include "win_types.h"

// Zeroes `length` bytes at `destination`; unlike memset, the compiler does
// not drop it as a dead store. Returns `destination`.
PVOID SecureZeroMemory(PVOID destination, SIZE_T length);
