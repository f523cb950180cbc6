// The bounds-checked C functions (memcpy_s, strcpy_s, strncpy_s, sprintf_s,
// ...) for all system code. They come from libsafec; on Windows the C
// runtime has them.
#pragma once

#include <safe_lib.h>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
