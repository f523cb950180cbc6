// Windows side of the layer header: code-page conversions, and the byte
// helpers for UTF-16LE texts stored in registry values and hives, which both
// sides keep (WCHAR is not UTF-16 on the layer's side).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace platform {
// UTF-8 to UTF-16LE bytes (the registry's string form) and back; an unpaired
// surrogate or an odd last byte becomes U+FFFD. A zero unit stays a zero byte.
std::string ToUtf16Le(std::string_view text);
std::string FromUtf16Le(std::string_view bytes);
}  // namespace platform
