// Windows side of the layer header: compiler annotations. MSVC checks no
// printf formats; mingw-w64 checks them with C99's rules, which the
// universal C run-time follows.
#pragma once

#if defined(__GNUC__)
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(gnu_printf, formatIndex, firstArg)))
#else
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArg)
#endif

#define PLATFORM_DLL_EXPORT __declspec(dllexport)

// The enclosing function's signature as a string literal; MSVC's spelling
// carries the calling convention ("bool __cdecl ns::C::F(unsigned int)").
#if defined(__GNUC__)
#define PLATFORM_FUNCTION_SIGNATURE __PRETTY_FUNCTION__
#else
#define PLATFORM_FUNCTION_SIGNATURE __FUNCSIG__
#endif
