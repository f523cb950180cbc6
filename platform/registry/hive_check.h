// The structure of a hive file, checked before the file is loaded: the hive
// bins fill the size the base block declares, each bin is filled by its
// cells, and the key tree (every key's cell, its sub-key list, its value
// list and value cells) lies in allocated cells of those bins, with no key
// listed twice (a list that loops back to an ancestor). hivex would load
// such a file and show part of it, or walk a loop for ever. Every key below
// the root has a name that can name it in a path (key_name.h), no two keys
// of one list share a name as Windows compares them, and no key lies more
// than kMaxKeyDepth below the root: so a walk of the keys by their names
// meets each key once, and recursion along it has a fixed bound. Value
// data is not checked here: a value whose data cannot be read is reported
// when it is read, and the rest of its key stays usable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// How far below its hive's root a key may lie (Windows' own limit): the
// bound of every walk of a key tree.
constexpr size_t kMaxKeyDepth = 512;

// True when `image`, a whole hive file (in memory or mapped), is sound;
// otherwise false with `problem` telling what is wrong and, for the key
// tree, at which key (the path below the hive's root).
bool CheckHiveImage(std::string_view image, std::string* problem);

}  // namespace platform
