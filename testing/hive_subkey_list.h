// Reads a key's sub-key list straight from a hive file's cells, the way
// Windows walks it: the entries in list order with the hash (or name hint)
// each carries. Used by tests to judge what the registry layer wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clonetest {

struct SubkeyListEntry {
  std::string name;   // UTF-8
  uint32_t hash = 0;  // the "lh" hash or "lf" hint; 0 for "li"
  std::string leaf;   // "lh", "lf" or "li"
};

// The sub-key list of the key at `keyPath` (backslashes, relative to the
// root; names matched ignoring ASCII case). Throws std::runtime_error when
// the key is missing or a cell is malformed.
std::vector<SubkeyListEntry> ReadSubkeyList(const std::string& hiveFile, const std::string& keyPath);

}  // namespace clonetest
