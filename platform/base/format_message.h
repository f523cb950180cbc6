// FormatMessageA for the system's error codes: the system's message texts
// for the codes in use, each ending in "\r\n" as Windows writes them.
#pragma once

#include <cstdarg>

#include "win_types.h"

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Only FROM_SYSTEM (with IGNORE_INSERTS, and a width limit, which drops the
// line break) is served; `source` and `arguments` are not used. Returns the
// characters written without the terminator, or 0 with the last error set:
// ERROR_MR_MID_NOT_FOUND for an unknown code, ERROR_INSUFFICIENT_BUFFER when
// the text does not fit `size`.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);

constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
