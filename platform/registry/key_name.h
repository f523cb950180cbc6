// How Windows compares and hashes registry key names: unit by unit in
// UTF-16, each unit upper-cased one to one (the table NTFS keeps as $UpCase,
// so "ß" stays "ß" and never becomes "SS"). A parent's sub-key list is kept
// in this order, and its "lh" entries carry this hash, which Windows uses to
// find a sub-key by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// One UTF-16 unit upper-cased as Windows does.
char16_t UpcaseUnit(char16_t unit);

// The UTF-16 units of a name given in this code page (UTF-8).
std::u16string KeyNameUnits(std::string_view name);

// Negative, zero or positive as `a` sorts before, with or after `b`; a name
// that is a prefix of the other sorts first.
int CompareKeyNames(std::u16string_view a, std::u16string_view b);

// The hash of an "lh" list entry: h = h * 37 + upcased unit, from 0.
uint32_t KeyNameHash(std::u16string_view name);

// Why a key name as a hive stores it (one byte per character when `latin1`,
// else UTF-16LE) cannot name the key in a path: "is empty", "is UTF-16 of
// an odd length", "holds a lone UTF-16 surrogate", "holds a NUL" or "holds
// a backslash". Null for a name that can. Read as a path component, such a
// name would lead to another key (an empty one back to its parent), so a
// hive holding one is refused at load and such a key is never listed.
const char* KeyNameFault(std::string_view stored, bool latin1);

}  // namespace platform
