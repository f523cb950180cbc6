// Compiler annotations of the system code, spelt once for this toolchain:
// printf-style argument checks and the exports of a shared library.
#pragma once

// The function's argument `formatIndex` is a printf format whose arguments
// start at `firstArg` (counting `this` as 1 in a member function).
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))

// A class or function the shared library exports.
#define PLATFORM_DLL_EXPORT __attribute__((visibility("default")))
