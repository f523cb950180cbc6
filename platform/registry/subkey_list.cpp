/*
 * Finds a key's child by name and repairs sub-key lists so they follow the order and hashes of
 * CompareKeyNames and KeyNameHash. FindChildKey and SubkeyListNeedsRewrite work through hivex node
 * handles. RewriteSubkeyLists works on the raw hive bytes. For each key cell it gathers the
 * leaves, either one list or the leaves under an "ri" root, and reads every entry's key name. It
 * stable-sorts the entries, then writes them back slot by slot in leaf order, recomputing the "lh"
 * hash or the "lf" hint. No cell is resized or moved.
 */
#include "subkey_list.h"

#include <hivex.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "hive_format.h"
#include "key_name.h"
#include "little_endian.h"

namespace platform {
namespace {

using namespace hive_format;

// SubkeyListNeedsRewrite reports a rewrite as soon as any name unit is at or above this.
constexpr size_t kAsciiLimit = 0x80;

// A cell inside the hive image: its data (after the size field).
struct Cell {
  size_t data = 0;
  size_t length = 0;
};

// The allocated cell at file offset `offset`; false when it is out of the
// image or free.
bool CellAt(const std::string& file, size_t offset, Cell* cell) {
  // Checking `offset > file.size()` first keeps `file.size() - offset` from wrapping. The offset
  // must also leave room for the 4-byte size field and lie past the base block.
  if (offset < kBaseBlockSize || offset > file.size() || file.size() - offset < 4) return false;
  const int32_t size = static_cast<int32_t>(byteorder::GetLe32(file.data() + offset));
  // Allocated cells store a negative size, so zero or positive means free. A size of -4 or larger
  // would leave no data, and is rejected too. For example, -0x20 gives a 0x20-byte cell with 0x1C
  // data bytes.
  if (size >= -4) return false;
  // The size is widened before negation so that INT32_MIN cannot overflow.
  const size_t length = static_cast<size_t>(-static_cast<int64_t>(size));
  if (length > file.size() - offset) return false;
  *cell = Cell{offset + 4, length - 4};
  return true;
}

bool CellAtRelative(const std::string& file, uint32_t relative, Cell* cell) {
  // Relative offsets count from the first bin, which starts right after the base block. kNoCell
  // means there is no list at all.
  return relative != kNoCell && CellAt(file, kBaseBlockSize + relative, cell);
}

bool HasSignature(const std::string& file, const Cell& cell, const char* signature) {
  // Only the first two characters of `signature` are compared.
  return cell.length >= 2 && file[cell.data] == signature[0] && file[cell.data + 1] == signature[1];
}

// A leaf of a sub-key list: where its entries are and how wide they are.
struct Leaf {
  size_t entries = 0;
  size_t count = 0;
  size_t width = 0;  // 8 for "lf" and "lh", 4 for "li"
  // hashed entries ("lh") carry KeyNameHash in their second 4 bytes, and hinted entries ("lf")
  // carry NameHint there.
  bool hashed = false;
  bool hinted = false;
};

bool ReadLeaf(const std::string& file, const Cell& cell, Leaf* leaf) {
  if (cell.length < kListHeader) return false;
  const bool lh = HasSignature(file, cell, "lh");
  const bool lf = HasSignature(file, cell, "lf");
  const bool li = HasSignature(file, cell, "li");
  if (!lh && !lf && !li) return false;
  leaf->entries = cell.data + kListHeader;
  leaf->count = byteorder::GetLe16(file.data() + cell.data + 2);
  leaf->width = li ? 4 : 8;
  leaf->hashed = lh;
  leaf->hinted = lf;
  // The declared count must fit in the cell after the header. Otherwise later reads and writes
  // through `entries` would leave the cell.
  return leaf->count <= (cell.length - kListHeader) / leaf->width;
}

bool ReadLeaves(const std::string& file, uint32_t listOffset, std::vector<Leaf>* leaves) {
  Cell list;
  if (!CellAtRelative(file, listOffset, &list)) return false;
  // Any list other than "ri" is taken as a single leaf. An "ri" holds 4-byte offsets of leaf
  // cells, and each of those must itself be "lh", "lf" or "li", so a nested "ri" fails in
  // ReadLeaf.
  if (!HasSignature(file, list, "ri")) {
    Leaf leaf;
    if (!ReadLeaf(file, list, &leaf)) return false;
    leaves->push_back(leaf);
    return true;
  }
  if (list.length < kListHeader) return false;
  const size_t count = byteorder::GetLe16(file.data() + list.data + 2);
  if (count > (list.length - kListHeader) / 4) return false;
  for (size_t i = 0; i < count; ++i) {
    Cell cell;
    Leaf leaf;
    const uint32_t offset = byteorder::GetLe32(file.data() + list.data + kListHeader + 4 * i);
    if (!CellAtRelative(file, offset, &cell) || !ReadLeaf(file, cell, &leaf)) return false;
    leaves->push_back(leaf);
  }
  return true;
}

// The name of the key cell at `relative`, as UTF-16 units.
bool KeyName(const std::string& file, uint32_t relative, std::u16string* name) {
  Cell cell;
  if (!CellAtRelative(file, relative, &cell) || !HasSignature(file, cell, "nk") || cell.length < kKeyName)
    return false;
  const char* data = file.data() + cell.data;
  const size_t length = byteorder::GetLe16(data + kKeyNameLength);
  // The stored length is in bytes, not units, and must fit in the cell after the fixed part.
  if (length > cell.length - kKeyName) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data + kKeyName);
  name->clear();
  // A compressed name has one byte per unit. Otherwise the bytes are UTF-16LE pairs, and an odd
  // trailing byte is dropped.
  if ((byteorder::GetLe16(data + kKeyFlags) & kCompressedName) != 0) {
    for (size_t i = 0; i < length; ++i) name->push_back(bytes[i]);
  } else {
    for (size_t i = 0; i + 1 < length; i += 2) name->push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return true;
}

// An "lf" entry's hint: the first four units as bytes, zero when one of
// them does not fit in a byte.
uint32_t NameHint(const std::u16string& name) {
  // Names shorter than the hint keep zero bytes. For example, "Ab" gives the bytes 'A', 'b', 0, 0,
  // read little-endian.
  uint8_t hint[kHintLength] = {};
  for (size_t i = 0; i < name.size() && i < kHintLength; ++i) {
    if (name[i] > 0xFF) return 0;
    hint[i] = static_cast<uint8_t>(name[i]);
  }
  return byteorder::GetLe32(hint);
}

// `node` is a file offset, not a relative one. A key with no sub-keys succeeds without its list
// being read.
bool RewriteList(std::string* file, size_t node) {
  Cell key;
  if (!CellAt(*file, node, &key) || !HasSignature(*file, key, "nk") || key.length < kKeyName) return false;
  const uint32_t count = byteorder::GetLe32(file->data() + key.data + kKeySubkeyCount);
  const uint32_t listOffset = byteorder::GetLe32(file->data() + key.data + kKeySubkeyList);
  if (count == 0) return true;
  std::vector<Leaf> leaves;
  if (!ReadLeaves(*file, listOffset, &leaves)) return false;
  struct Entry {
    uint32_t offset;
    std::u16string name;
  };
  std::vector<Entry> entries;
  for (const auto& leaf : leaves) {
    for (size_t i = 0; i < leaf.count; ++i) {
      Entry entry{byteorder::GetLe32(file->data() + leaf.entries + leaf.width * i), {}};
      if (!KeyName(*file, entry.offset, &entry.name)) return false;
      entries.push_back(std::move(entry));
    }
  }
  // The key's count must equal the total across the leaves. The check runs before any write, so a
  // refused key is left untouched.
  if (entries.size() != count) return false;
  // The sort is stable, so names that compare equal keep their current order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return CompareKeyNames(a.name, b.name) < 0; });
  size_t next = 0;
  // Sorted entries are poured back into the same slots, so each leaf keeps its count. An "li" slot
  // gets only the offset.
  for (const auto& leaf : leaves) {
    for (size_t i = 0; i < leaf.count; ++i, ++next) {
      char* slot = file->data() + leaf.entries + leaf.width * i;
      byteorder::PutLe32(slot, entries[next].offset);
      if (leaf.hashed) byteorder::PutLe32(slot + 4, KeyNameHash(entries[next].name));
      if (leaf.hinted) byteorder::PutLe32(slot + 4, NameHint(entries[next].name));
    }
  }
  return true;
}

std::string NodeName(hive_h* hive, size_t node) {
  // hivex returns a malloc'd name, which is released with free. A null result gives an empty name.
  std::unique_ptr<char, decltype(&std::free)> name(hivex_node_name(hive, node), &std::free);
  return name ? std::string(name.get()) : std::string();
}

}  // namespace

// This is a linear scan of hivex's zero-terminated child array. A result of 0 means either no
// match or that listing the children failed.
size_t FindChildKey(hive_h* hive, size_t node, const std::string& name) {
  std::unique_ptr<hive_node_h, decltype(&std::free)> children(hivex_node_children(hive, node), &std::free);
  if (!children) return 0;
  const std::u16string wanted = KeyNameUnits(name);
  for (size_t i = 0; children.get()[i] != 0; ++i) {
    if (CompareKeyNames(KeyNameUnits(NodeName(hive, children.get()[i])), wanted) == 0) return children.get()[i];
  }
  return 0;
}

bool SubkeyListNeedsRewrite(hive_h* hive, size_t node) {
  std::unique_ptr<hive_node_h, decltype(&std::free)> children(hivex_node_children(hive, node), &std::free);
  if (!children) return false;
  std::u16string previous;
  for (size_t i = 0; children.get()[i] != 0; ++i) {
    const std::u16string name = KeyNameUnits(NodeName(hive, children.get()[i]));
    for (char16_t unit : name) {
      if (unit >= kAsciiLimit) return true;
    }
    // One adjacent pair out of order is enough to need a rewrite.
    if (i > 0 && CompareKeyNames(previous, name) > 0) return true;
    previous = name;
  }
  return false;
}

// The loop stops at the first bad node, and nodes rewritten before it keep their changes.
bool RewriteSubkeyLists(std::string* file, const std::vector<size_t>& nodes) {
  for (size_t node : nodes) {
    if (!RewriteList(file, node)) return false;
  }
  return true;
}

}  // namespace platform
