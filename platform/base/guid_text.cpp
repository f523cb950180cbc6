/*
 * Converts GUIDs to and from their 36-character hyphenated form, and upper-cases text. Formatting
 * writes lower-case hex in braces; parsing takes either case, with or without braces.
 */
#include "guid_text.h"

#include <cctype>
#include <cstdio>

namespace platform {

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool ParseGuid(const std::string& input, GUID* guid) {
  std::string text = input;
  // Only a 38-character text with both braces is unwrapped. A lone brace leaves a length or
  // character that fails the check below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex.push_back(c);
  }
  // Offsets index the 32 hyphen-free digits: Data1 is digits 0-7, Data2 8-11, Data3 12-15, and
  // Data4 byte i starts at 16+2i.
  auto field = [&](size_t at, size_t digits) { return std::stoull(hex.substr(at, digits), nullptr, 16); };
  guid->Data1 = static_cast<DWORD>(field(0, 8));
  guid->Data2 = static_cast<WORD>(field(8, 4));
  guid->Data3 = static_cast<WORD>(field(12, 4));
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<BYTE>(field(16 + 2 * i, 2));
  return true;
}

}  // namespace platform
