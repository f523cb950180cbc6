// Conversion between the system's code page and wide text. The code page is
// UTF-8 here (CP_ACP and CP_UTF8 both mean UTF-8); wide text is UTF-32.
#pragma once

#include <string>
#include <string_view>

#include "win_types.h"

// With outSize 0 the needed count (terminator included when the input
// length is -1) is returned.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inSize, LPWSTR out, int outSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inSize, LPSTR out, int outSize,
                        LPCSTR defaultChar, BOOL* usedDefault);

namespace platform {
// Convenience forms for the layer itself; invalid input bytes become U+FFFD.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
// UTF-8 to UTF-16LE bytes (the registry's string form) and back; an unpaired
// surrogate or an odd last byte becomes U+FFFD. A zero unit stays a zero byte.
std::string ToUtf16Le(std::string_view text);
std::string FromUtf16Le(std::string_view bytes);
// Appends the code point `cp` as UTF-8; one past U+10FFFF becomes U+FFFD.
void EncodeUtf8(char32_t cp, std::string* out);
}  // namespace platform
