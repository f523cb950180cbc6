// Compiler annotations of the system code, spelt once for this toolchain:
// printf-style argument checks, the exports of a shared library and the
// text of the calling function's full signature.
#pragma once

// The function's argument `formatIndex` is a printf format whose arguments
// start at `firstArg` (counting `this` as 1 in a member function).
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))

// A class or function the shared library exports.
#define PLATFORM_DLL_EXPORT __attribute__((visibility("default")))

// The enclosing function's signature as a string literal, such as
// "static bool ns::CMemoryPool::InitMP(uint32_t)".
#define PLATFORM_FUNCTION_SIGNATURE __PRETTY_FUNCTION__
