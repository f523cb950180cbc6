/*
 * Converts between lists of registry keys and the text of .reg files. FormatRegFile writes the
 * version 5 header, then each key in brackets (with a leading "-" for a removal) followed by one
 * line per value, and encodes the whole text as UTF-16LE behind a byte-order mark. ParseRegFile
 * goes the other way: the byte-order mark selects the decoding, then lines are split and trimmed,
 * one of the two headers is required, and key and value lines fill RegFileKey entries. Values keep
 * the registry interface's form, so strings carry their terminator.
 */
#include "reg_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "code_page.h"

namespace regtool {
namespace {

constexpr const char* kHeader5 = "Windows Registry Editor Version 5.00";
constexpr const char* kHeader4 = "REGEDIT4";
constexpr const char* kByteOrderMark = "\xFF\xFE";
constexpr size_t kHexLineWidth = 76;
constexpr const char* kNewLine = "\r\n";

// Only backslash and double quote get a backslash in front of them, which is exactly what
// ReadQuoted removes; for example a"b becomes "a\"b" and reads back as a"b.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Drops one trailing terminator of an interface-form string.
std::string WithoutTerminator(const std::string& data) {
  if (!data.empty() && data.back() == '\0') return data.substr(0, data.size() - 1);
  return data;
}

// Each byte is written as two lower-case hex digits followed by a comma, except the last. Once a
// line reaches kHexLineWidth characters after a comma, it ends with a backslash and CRLF, and the
// next line starts with two spaces. Empty data gives just the prefix.
std::string HexList(const std::string& prefix, const std::string& bytes) {
  std::string line = prefix;
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(bytes[i]));
    line += hex;
    if (i + 1 == bytes.size()) break;
    line += ",";
    if (line.size() >= kHexLineWidth) {
      out += line + "\\" + kNewLine;
      line = "  ";
    }
  }
  return out + line;
}

// A REG_SZ is quoted only when no NUL remains after dropping its one terminator. Otherwise it
// falls to hex(N), as do REG_EXPAND_SZ and REG_MULTI_SZ, with the data converted to UTF-16LE,
// which ParseData converts back for version 5 files. Any REG_DWORD that is not exactly 4 bytes
// also falls to hex(4).
std::string FormatValue(const RegFileValue& v) {
  const std::string name = v.name.empty() ? "@" : Quote(v.name);
  if (v.type == REG_SZ && WithoutTerminator(v.data).find('\0') == std::string::npos)
    return name + "=" + Quote(WithoutTerminator(v.data));
  if (v.type == REG_DWORD && v.data.size() == 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(v.data.data());
    char hex[16];
    // The four bytes are read little-endian, so 02 00 00 01 prints as dword:01000002.
    std::snprintf(hex, sizeof(hex), "%08x", b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned>(b[3]) << 24));
    return name + "=dword:" + hex;
  }
  if (v.type == REG_BINARY) return HexList(name + "=hex:", v.data);
  const bool text = v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ;
  char prefix[24];
  std::snprintf(prefix, sizeof(prefix), "=hex(%x):", static_cast<unsigned>(v.type));
  return HexList(name + prefix, text ? platform::ToUtf16Le(v.data) : v.data);
}

// Reads a quoted text starting at line[*i] == '"'; *i ends after the
// closing quote.
bool ReadQuoted(const std::string& line, size_t* i, std::string* out) {
  out->clear();
  for (size_t k = *i + 1; k < line.size(); ++k) {
    if (line[k] == '\\' && k + 1 < line.size()) {
      out->push_back(line[++k]);
    } else if (line[k] == '"') {
      *i = k + 1;
      return true;
    } else {
      out->push_back(line[k]);
    }
  }
  return false;
}

// Spaces, tabs and commas separate tokens, in any number, and each token must be one or two hex
// digits. For "1g", the 1 is read, then the g starts a token with no digits, so the parse fails.
// Empty text gives empty data.
bool ParseHexBytes(const std::string& text, std::string* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    size_t end = i;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == i || end - i > 2) return false;
    out->push_back(static_cast<char>(std::strtoul(text.substr(i, end - i).c_str(), nullptr, 16)));
    i = end;
  }
  return true;
}

// "-" marks the value for removal and leaves its type and data unchanged. A quoted string must
// fill the whole text and gets a terminator appended.
bool ParseData(const std::string& text, bool unicode, RegFileValue* v) {
  if (text == "-") {
    v->remove = true;
    return true;
  }
  if (!text.empty() && text[0] == '"') {
    size_t i = 0;
    std::string s;
    if (!ReadQuoted(text, &i, &s) || i != text.size()) return false;
    v->type = REG_SZ;
    v->data = s + std::string(1, '\0');
    return true;
  }
  if (text.rfind("dword:", 0) == 0) {
    const std::string hex = text.substr(6);
    // One to eight hex digits are accepted; they are stored little-endian in four bytes.
    if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    const unsigned long value = std::strtoul(hex.c_str(), nullptr, 16);
    v->type = REG_DWORD;
    v->data.clear();
    for (int k = 0; k < 4; ++k) v->data.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
    return true;
  }
  if (text.rfind("hex:", 0) == 0) {
    v->type = REG_BINARY;
    return ParseHexBytes(text.substr(4), &v->data);
  }
  if (text.rfind("hex(", 0) == 0) {
    const size_t close = text.find("):");
    // close is the index of "):", so a value of 12 or less allows at most eight hex digits for the
    // type, and 4 means the type is empty.
    if (close == std::string::npos || close == 4 || close > 12) return false;
    const std::string typeText = text.substr(4, close - 4);
    if (typeText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    v->type = static_cast<DWORD>(std::strtoul(typeText.c_str(), nullptr, 16));
    if (!ParseHexBytes(text.substr(close + 2), &v->data)) return false;
    // Only in version 5 files are string types converted from UTF-16LE. In REGEDIT4 files their
    // bytes stay as written, so hex(2):25,53,00 gives "%S" followed by a NUL.
    if (unicode && (v->type == REG_SZ || v->type == REG_EXPAND_SZ || v->type == REG_MULTI_SZ))
      v->data = platform::FromUtf16Le(v->data);
    return true;
  }
  return false;
}

// Splits on LF and drops one CR from the end of each line. Text ending in LF yields a last empty
// line, and empty text yields a single empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

std::string FormatRegFile(const std::vector<RegFileKey>& keys) {
  std::string text = std::string(kHeader5) + kNewLine + kNewLine;
  for (const auto& key : keys) {
    text += key.remove ? "[-" : "[";
    text += key.path;
    text += "]";
    text += kNewLine;
    for (const auto& v : key.values) text += FormatValue(v) + kNewLine;
    text += kNewLine;
  }
  return std::string(kByteOrderMark) + platform::ToUtf16Le(text);
}

// Blank lines before the header are skipped. keys is cleared only once the header is accepted, so
// a refused header leaves it as it was, while a later failure leaves the keys read up to that
// point.
bool ParseRegFile(const std::string& bytes, std::vector<RegFileKey>* keys, std::string* error) {
  const bool wide = bytes.size() >= 2 && bytes.compare(0, 2, kByteOrderMark) == 0;
  const std::string text = wide ? platform::FromUtf16Le(bytes.substr(2)) : bytes;
  const auto lines = SplitLines(text);
  size_t n = 0;
  while (n < lines.size() && Trim(lines[n]).empty()) ++n;
  if (n == lines.size()) {
    *error = "the file is empty";
    return false;
  }
  const std::string header = Trim(lines[n]);
  const bool version5 = header == kHeader5;
  if (!version5 && header != kHeader4) {
    *error = "the file is no registry script";
    return false;
  }
  keys->clear();
  for (++n; n < lines.size(); ++n) {
    std::string line = Trim(lines[n]);
    // A hex list continues on the next line after a backslash.
    while (line.size() > 1 && line.back() == '\\' && line.find("=hex") != std::string::npos &&
           n + 1 < lines.size()) {
      line.pop_back();
      line += Trim(lines[++n]);
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') {
        *error = "bad key line: " + line;
        return false;
      }
      RegFileKey key;
      key.path = line.substr(1, line.size() - 2);
      // "[-path]" marks the whole key for removal; the path is stored without the dash.
      if (!key.path.empty() && key.path[0] == '-') {
        key.remove = true;
        key.path.erase(0, 1);
      }
      keys->push_back(key);
      continue;
    }
    // A value line needs a key line before it, so a header followed directly by a value is
    // refused.
    if (keys->empty()) {
      *error = "a value before any key: " + line;
      return false;
    }
    RegFileValue value;
    size_t i = 0;
    if (line[0] == '@') {
      i = 1;
    } else if (line[0] != '"' || !ReadQuoted(line, &i, &value.name)) {
      *error = "bad value line: " + line;
      return false;
    }
    while (i < line.size() && line[i] == ' ') ++i;
    // Spaces between the name and "=" were skipped above; the data after "=" is trimmed before
    // ParseData reads it.
    if (i >= line.size() || line[i] != '=' || !ParseData(Trim(line.substr(i + 1)), version5, &value)) {
      *error = "bad value line: " + line;
      return false;
    }
    keys->back().values.push_back(value);
  }
  return true;
}

}  // namespace regtool
