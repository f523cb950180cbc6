// A key's sub-keys as Windows finds them: looked up by name with Windows'
// comparison, and listed in Windows' order with Windows' hashes
// (key_name.h). hivex inserts a new key by its own rule (the UTF-8 bytes,
// ASCII case folding) and hashes those bytes, so the layer checks every
// parent it added a key to and rewrites that parent's list in the hive file
// it commits. Only entries move inside the list's cells; no cell changes
// size, so hivex's node handles (file offsets) stay valid.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct hive_h;

namespace platform {

// The child of `node` named `name` (this code page), compared as Windows
// does; 0 when there is none.
size_t FindChildKey(hive_h* hive, size_t node, const std::string& name);

// True when the children of `node`, in the order hivex keeps them, are out
// of Windows' order or any name lies outside ASCII (where hivex's hash is
// wrong).
bool SubkeyListNeedsRewrite(hive_h* hive, size_t node);

// Rewrites the sub-key lists ("lf", "lh", "li", and the leaves of an "ri")
// of the keys at `nodes` (file offsets of their cells) inside `file`, the
// whole hive. Returns false, with `file` possibly half rewritten, when a
// list or key cell is malformed.
bool RewriteSubkeyLists(std::string* file, const std::vector<size_t>& nodes);

}  // namespace platform
