/*
 * Implements the Windows text-conversion calls with UTF-8 as the byte form and one wchar_t per
 * code point as the wide form. DecodeUtf8 and EncodeUtf8 convert single code points. Widen, Narrow
 * and the UTF-16LE pair build whole strings from them. MultiByteToWideChar and WideCharToMultiByte
 * check their arguments and convert all of the input. CopyOut then either reports the needed count
 * or copies the result and adds a terminator.
 */
#include "code_page.h"

#include <climits>

namespace platform {
namespace {

// Substituted for every byte sequence or unit that cannot be decoded.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[*i], advancing *i.
char32_t DecodeUtf8(std::string_view text, size_t* i) {
  // Bytes are read unsigned so that lead bytes of 0x80 and above compare by value.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(*i);
  // The lead byte fixes the length. For example, 0xC3 >> 5 is 6, giving 2 bytes; 0xE2 >> 4 is 0xE,
  // giving 3; 0xF0 >> 3 is 0x1E, giving 4. A stray continuation byte or 0xF8 and above gives 0.
  size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A bad or truncated sequence consumes only its lead byte, so decoding resumes at the next byte.
  if (length == 0 || *i + length > text.size()) {
    ++*i;
    return kReplacement;
  }
  // The mask keeps the lead's payload bits: 0x7F >> 2 is 0x1F for two bytes. For example, C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = length == 1 ? c : c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    // A non-continuation byte ends the sequence early; only the lead is consumed, so that byte is
    // decoded afresh.
    if ((byte(*i + k) & 0xC0) != 0x80) {
      ++*i;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(*i + k) & 0x3F);
  }
  *i += length;
  // Four-byte leads up to 0xF7 can reach 0x1FFFFF, beyond the last code point.
  return cp > 0x10FFFF ? kReplacement : cp;
}


// Copies `converted` (plus a terminator when the input had one) into out,
// or returns the needed count when outSize is 0.
template <class C>
int CopyOut(const std::basic_string<C>& converted, bool terminated, C* out, int outSize) {
  // The terminator is counted only when the caller passed length -1.
  const size_t needed = converted.size() + (terminated ? 1 : 0);
  if (needed > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A size query succeeds even with a null buffer.
  if (outSize == 0) return static_cast<int>(needed);
  // A buffer that is too small receives nothing.
  if (out == nullptr || outSize < 0 || static_cast<size_t>(outSize) < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(converted.begin(), converted.end(), out);
  if (terminated) out[converted.size()] = 0;
  return static_cast<int>(needed);
}

}  // namespace

// For example, 0xE9 is below 0x800, so it becomes C3 A9.
void EncodeUtf8(char32_t cp, std::string* out) {
  if (cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::wstring Widen(std::string_view text) {
  std::wstring out;
  // Each decoded code point fills one wchar_t; empty input gives an empty string.
  for (size_t i = 0; i < text.size();) out.push_back(static_cast<wchar_t>(DecodeUtf8(text, &i)));
  return out;
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) EncodeUtf8(static_cast<char32_t>(c), &out);
  return out;
}

// Surrogate code points decoded from UTF-8 become U+FFFD. Code points above U+FFFF split into a
// pair, for example U+1F600 becomes 0xF600 after the subtraction, which gives D83D and DE00.
std::string ToUtf16Le(std::string_view text) {
  std::string out;
  const auto unit = [&out](char32_t u) {
    // The low byte comes first.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = DecodeUtf8(text, &i);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      unit(kReplacement);
    } else if (cp < 0x10000) {
      unit(cp);
    } else {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string FromUtf16Le(std::string_view bytes) {
  std::string out;
  // An odd trailing byte is left out here and replaced at the end.
  const size_t units = bytes.size() / 2;
  const auto at = [&bytes](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  for (size_t k = 0; k < units; ++k) {
    const char32_t u = at(k);
    // A high unit followed by a low one is joined, for example D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && at(k + 1) >= 0xDC00 && at(k + 1) <= 0xDFFF) {
      EncodeUtf8(0x10000 + ((u - 0xD800) << 10) + (at(k + 1) - 0xDC00), &out);
      // Skips the low unit just consumed.
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      EncodeUtf8(kReplacement, &out);
    } else {
      EncodeUtf8(u, &out);
    }
  }
  if (bytes.size() % 2 != 0) EncodeUtf8(kReplacement, &out);
  return out;
}

}  // namespace platform

int MultiByteToWideChar(UINT, DWORD, LPCSTR in, int inSize, LPWSTR out, int outSize) {
  // Length -1 means null-terminated; zero and other negative lengths are rejected.
  if (in == nullptr || inSize == 0 || inSize < -1 || outSize < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool terminated = inSize == -1;
  // The view stops before the terminator; CopyOut adds it back.
  const std::string_view text = terminated ? std::string_view(in) : std::string_view(in, static_cast<size_t>(inSize));
  return platform::CopyOut(platform::Widen(text), terminated, out, outSize);
}

int WideCharToMultiByte(UINT, DWORD, LPCWSTR in, int inSize, LPSTR out, int outSize, LPCSTR, BOOL* usedDefault) {
  if (in == nullptr || inSize == 0 || inSize < -1 || outSize < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Always FALSE, since every code point has a UTF-8 form and no default character is ever used.
  if (usedDefault) *usedDefault = FALSE;
  const bool terminated = inSize == -1;
  const std::wstring_view text =
      terminated ? std::wstring_view(in) : std::wstring_view(in, static_cast<size_t>(inSize));
  return platform::CopyOut(platform::Narrow(text), terminated, out, outSize);
}
