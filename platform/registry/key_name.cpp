/*
 * Compares, hashes and checks registry key names in UTF-16. An upper-case table for all 65536
 * units is built once by libntfs-3g on first use, and both comparison and hashing go through
 * UpcaseUnit so they agree on case. KeyNameUnits turns UTF-8 text into units, and KeyNameFault
 * checks a name as a hive stores it, in one byte or UTF-16LE per character.
 */
#include "key_name.h"

#include <array>

#include "code_page.h"
#include "little_endian.h"

// libntfs-3g builds the upper-case table that Windows writes as $UpCase;
// `length` is in bytes. Declared here because its header needs the whole
// library's headers before it.
extern "C" void ntfs_upcase_table_build(uint16_t* table, uint32_t length);

namespace platform {
namespace {

constexpr size_t kUnits = 0x10000;
constexpr uint32_t kHashFactor = 37;
constexpr char16_t kBackslash = u'\\';

const std::array<uint16_t, kUnits>& UpcaseTable() {
  // A function-local static, so the table is built once, on the first call, and C++11 makes that
  // first build thread-safe.
  static const std::array<uint16_t, kUnits> table = [] {
    std::array<uint16_t, kUnits> t{};
    // The length is in bytes: 0x10000 units of two bytes each, 131072.
    ntfs_upcase_table_build(t.data(), static_cast<uint32_t>(kUnits * sizeof(uint16_t)));
    return t;
  }();
  return table;
}

}  // namespace

char16_t UpcaseUnit(char16_t unit) { return static_cast<char16_t>(UpcaseTable()[unit]); }

std::u16string KeyNameUnits(std::string_view name) {
  const std::string bytes = ToUtf16Le(name);
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Units are rebuilt from little-endian byte pairs.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return units;
}

int CompareKeyNames(std::u16string_view a, std::u16string_view b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    const int ua = UpcaseUnit(a[i]);
    const int ub = UpcaseUnit(b[i]);
    if (ua != ub) return ua - ub;
  }
  if (a.size() == b.size()) return 0;
  // "ab" against "ABC": the first two units match once upper-cased, and the shorter name sorts
  // first, so the result is -1.
  return a.size() < b.size() ? -1 : 1;
}

uint32_t KeyNameHash(std::u16string_view name) {
  uint32_t hash = 0;
  // Unsigned arithmetic wraps modulo 2^32. For "ab": 0x41 * 37 + 0x42 = 2471.
  for (char16_t unit : name) hash = hash * kHashFactor + UpcaseUnit(unit);
  return hash;
}

const char* KeyNameFault(std::string_view stored, bool latin1) {
  if (stored.empty()) return "is empty";
  if (latin1) {
    for (char c : stored) {
      if (c == '\0') return "holds a NUL";
      if (c == '\\') return "holds a backslash";
    }
    return nullptr;
  }
  if (stored.size() % 2 != 0) return "is UTF-16 of an odd length";
  for (size_t i = 0; i < stored.size(); i += 2) {
    const char16_t unit = byteorder::GetLe16(stored.data() + i);
    if (unit == 0) return "holds a NUL";
    if (unit == kBackslash) return "holds a backslash";
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (low) return "holds a lone UTF-16 surrogate";
    if (!high) continue;
    // A high surrogate in the last unit reads `next` as 0 and so counts as lone.
    const char16_t next = i + 4 <= stored.size() ? byteorder::GetLe16(stored.data() + i + 2) : 0;
    if (next < 0xDC00 || next > 0xDFFF) return "holds a lone UTF-16 surrogate";
    // Skips the low surrogate just checked as part of the pair.
    i += 2;
  }
  return nullptr;
}

}  // namespace platform
