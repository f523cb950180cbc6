/*
 * Adds a sub-key to a hive by editing its cells in place through HiveCells. AddKeyCells checks the
 * parent key cell, its security cell and its sub-key list (a plain leaf, or an "ri" root over
 * leaves), then uses ReadLeaf, KeyNameAt and PlaceIn to find the leaf and the sorted slot for the
 * new name. It reserves the new key cell and a copy of the leaf one entry longer in a single call,
 * writes both, relinks the copy and frees the old leaf. It then updates the parent's count, time
 * and longest-name field and the security cell's reference count, and calls Seal last. Every
 * refusal returns 0 before Reserve is called.
 */
#include "key_cells.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "hive_cells.h"
#include "hive_format.h"
#include "key_name.h"
#include "little_endian.h"
#include "paged_hive.h"

namespace platform {
namespace {

using namespace hive_format;

// Offsets inside a key cell's data.
constexpr size_t kKeyParent = 0x10;
constexpr size_t kKeyVolatileCount = 0x18;
constexpr size_t kKeyVolatileList = 0x20;
constexpr size_t kKeySecurity = 0x2C;
constexpr size_t kKeyClass = 0x30;
constexpr size_t kKeyMaxSubkeyName = 0x34;  // its low 16 bits; the high ones hold flags
// A cap in UTF-16 units: 255 units at two bytes each is 510, which fits the 16-bit length fields
// written below.
constexpr size_t kMaxNameUnits = 255;
// A security cell: signature, reserved, the two links, the references.
constexpr size_t kSecurityReferences = 0x0C;
// The least size of "sk" data AddKeyCells accepts, enough to read and bump the reference count at
// 0x0C.
constexpr size_t kSecurityHeader = 0x14;
// Sub-key lists.
constexpr size_t kMaxListEntries = 0xFFFF;
constexpr uint32_t kFirstHashedListVersion = 5;  // "lh" lists since format 1.5
// FILETIME counts 100-nanosecond ticks from 1601; this is the Unix epoch in those ticks.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

uint64_t NowAsFileTime() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds since the Unix epoch divided by 100 give ticks, which the epoch offset moves to
  // the 1601 base; callers store the low and high 32 bits separately.
  return kUnixEpochAsFileTime + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

// A leaf of a sub-key list ("lf", "lh" or "li") and where it is.
struct Leaf {
  // Stays kNoCell for a list about to be made, which tells AddKeyCells there is no old leaf to
  // free.
  uint32_t cell = HiveCells::kNoCell;  // relative
  char kind = 'h';                     // 'f', 'h' or 'i'
  size_t count = 0;
  size_t entries = 0;                  // file offset of the first entry
  // "li" entries are only the key cell's offset; "lf" and "lh" entries add a 4-byte hint or hash
  // after it.
  size_t Width() const { return kind == 'i' ? 4 : 8; }
};

bool ReadLeaf(const HiveCells& cells, uint32_t relative, Leaf* leaf) {
  size_t data = 0, length = 0;
  if (!cells.AllocatedRelative(relative, kListHeader, &data, &length)) return false;
  leaf->cell = relative;
  if (cells.Signed(data, "lh"))
    leaf->kind = 'h';
  else if (cells.Signed(data, "lf"))
    leaf->kind = 'f';
  else if (cells.Signed(data, "li"))
    leaf->kind = 'i';
  else
    return false;
  leaf->count = cells.Get16(data + 2);
  leaf->entries = data + kListHeader;
  // Refuses a count whose entries would run past the cell's data.
  return leaf->count <= (length - kListHeader) / leaf->Width();
}

// The name of the key cell at `relative` as UTF-16 units; false when it is
// no key cell.
bool KeyNameAt(const HiveCells& cells, uint32_t relative, std::u16string* name) {
  size_t data = 0, length = 0;
  if (!cells.AllocatedRelative(relative, kKeyName, &data, &length) || !cells.Signed(data, "nk")) return false;
  const size_t bytes = cells.Get16(data + kKeyNameLength);
  // The stored name must lie inside the cell.
  if (bytes > length - kKeyName) return false;
  const bool compressed = (cells.Get16(data + kKeyFlags) & kCompressedName) != 0;
  const std::string stored = cells.Bytes(data + kKeyName, bytes);
  name->clear();
  if (compressed) {
    // A compressed name stores one byte per unit, each taken as its Latin-1 code point.
    for (char c : stored) name->push_back(static_cast<unsigned char>(c));
  } else {
    for (size_t i = 0; i + 1 < stored.size(); i += 2) name->push_back(static_cast<char16_t>(byteorder::GetLe16(stored.data() + i)));
  }
  return true;
}

// Where `name` goes in `leaf`: the number of its entries that sort before
// it. False when an entry is no key or has the same name.
bool PlaceIn(const HiveCells& cells, const Leaf& leaf, const std::u16string& name, size_t* place) {
  // Binary search over the sorted entries: for "Alpha", "Mitte", "Zulu" and the name "Beta",
  // middle 1 ("Mitte") sorts after, so high becomes 1; middle 0 ("Alpha") sorts before, so low
  // becomes 1 and the place is 1.
  size_t low = 0, high = leaf.count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    std::u16string other;
    if (!KeyNameAt(cells, cells.Get32(leaf.entries + leaf.Width() * middle), &other)) return false;
    const int order = CompareKeyNames(other, name);
    // An equal name makes AddKeyCells return 0, so a key is never listed twice.
    if (order == 0) return false;
    if (order < 0)
      low = middle + 1;
    else
      high = middle;
  }
  *place = low;
  return true;
}

// The second half of a list entry for `name`.
uint32_t EntryTag(char kind, const std::u16string& name) {
  // For "lf", the first four units become bytes: "Zulu" gives 0x5A 0x75 0x6C 0x75, read
  // little-endian as 0x756C755A. A shorter name leaves zero bytes after it.
  if (kind == 'h') return KeyNameHash(name);
  uint8_t hint[4] = {};
  for (size_t i = 0; i < name.size() && i < sizeof(hint); ++i) {
    // A unit above 0xFF cannot be a one-byte hint, so the whole tag becomes 0.
    if (name[i] > 0xFF) return 0;
    hint[i] = static_cast<uint8_t>(name[i]);
  }
  return byteorder::GetLe32(hint);
}

}  // namespace

size_t AddKeyCells(PagedHive* hive, size_t parent, const std::string& name) {
  HiveCells cells(hive);
  // The image must hold at least the base block and every bin that HiveCells reports.
  if (hive->size() < HiveCells::kBaseBlockSize || hive->size() < cells.End()) return 0;
  const std::u16string units = KeyNameUnits(name);
  if (units.empty() || units.size() > kMaxNameUnits) return 0;
  size_t key = 0, keyLength = 0;
  // `parent` is a file offset, so Allocated is used here; the other lookups take offsets relative
  // to the first bin.
  if (!cells.Allocated(parent, kKeyName, &key, &keyLength) || !cells.Signed(key, "nk")) return 0;
  const uint32_t count = cells.Get32(key + kKeySubkeyCount);
  const uint32_t security = cells.Get32(key + kKeySecurity);
  size_t sk = 0, skLength = 0;
  if (!cells.AllocatedRelative(security, kSecurityHeader, &sk, &skLength) || !cells.Signed(sk, "sk")) return 0;

  // The leaf the new entry goes in; below an index root, the first whose
  // last name sorts after it, else the last.
  Leaf leaf;
  size_t root = 0, rootLength = 0, rootSlot = 0;
  if (count == 0) {
    // A parent without sub-keys gets a new list: "lh" from minor version 5 on, "lf" before.
    // leaf.cell stays kNoCell.
    leaf.kind = cells.Get32(HiveCells::kMinorVersion) >= kFirstHashedListVersion ? 'h' : 'f';
  } else {
    const uint32_t list = cells.Get32(key + kKeySubkeyList);
    size_t data = 0, length = 0;
    if (!cells.AllocatedRelative(list, kListHeader, &data, &length)) return 0;
    if (cells.Signed(data, "ri")) {
      root = data;
      rootLength = length;
      const size_t leaves = cells.Get16(data + 2);
      // The root must list at least one leaf, and its 4-byte entries must fit the cell.
      if (leaves == 0 || leaves > (rootLength - kListHeader) / 4) return 0;
      size_t total = 0;
      bool chosen = false;
      for (size_t i = 0; i < leaves; ++i) {
        Leaf each;
        // Every leaf is read, including those after the chosen one, so the total can be checked
        // against the parent's count.
        if (!ReadLeaf(cells, cells.Get32(root + kListHeader + 4 * i), &each) || each.count == 0) return 0;
        total += each.count;
        if (chosen) continue;
        std::u16string last;
        if (!KeyNameAt(cells, cells.Get32(each.entries + each.Width() * (each.count - 1)), &last)) return 0;
        // With leaves ending in "Mitte" and "Zulu", "Beta" goes in the first, while "Zz" falls
        // through to the last.
        if (CompareKeyNames(last, units) > 0 || i + 1 == leaves) {
          leaf = each;
          rootSlot = root + kListHeader + 4 * i;
          chosen = true;
        }
      }
      if (total != count) return 0;
    } else if (!ReadLeaf(cells, list, &leaf) || leaf.count != count) {
      return 0;
    }
  }
  size_t place = 0;
  // The count guard keeps leaf.count + 1 inside the 16-bit header written at 200.
  if (leaf.count >= kMaxListEntries || !PlaceIn(cells, leaf, units, &place)) return 0;

  // The stored name: one byte per unit when every unit fits in one.
  const bool compressed = std::all_of(units.begin(), units.end(), [](char16_t u) { return u <= 0xFF; });
  std::string stored;
  for (char16_t u : units) {
    stored.push_back(static_cast<char>(u & 0xFF));
    if (!compressed) stored.push_back(static_cast<char>(u >> 8));
  }
  const std::vector<uint32_t> made =
      cells.Reserve({kKeyName + stored.size(), kListHeader + leaf.Width() * (leaf.count + 1)});
  const uint32_t child = made[0];
  const uint32_t newLeaf = made[1];
  const uint64_t now = NowAsFileTime();

  const size_t nk = HiveCells::At(child);
  cells.PutBytes(nk, "nk");
  cells.Put16(nk + kKeyFlags, compressed ? kCompressedName : 0);
  cells.Put32(nk + kKeyTime, static_cast<uint32_t>(now));
  cells.Put32(nk + kKeyTime + 4, static_cast<uint32_t>(now >> 32));
  // The stored parent link is relative, so the base block is taken off the parent's file offset.
  cells.Put32(nk + kKeyParent, static_cast<uint32_t>(parent - HiveCells::kBaseBlockSize));
  cells.Put32(nk + kKeySubkeyCount, 0);
  cells.Put32(nk + kKeyVolatileCount, 0);
  cells.Put32(nk + kKeySubkeyList, HiveCells::kNoCell);
  cells.Put32(nk + kKeyVolatileList, HiveCells::kNoCell);
  cells.Put32(nk + kKeyValueCount, 0);
  cells.Put32(nk + kKeyValueList, HiveCells::kNoCell);
  cells.Put32(nk + kKeySecurity, security);
  cells.Put32(nk + kKeyClass, HiveCells::kNoCell);
  cells.Put16(nk + kKeyNameLength, static_cast<uint16_t>(stored.size()));
  cells.PutBytes(nk + kKeyName, stored);

  // The leaf anew, the new entry at its place; the old leaf goes.
  const size_t out = HiveCells::At(newLeaf);
  cells.PutBytes(out, std::string(1, 'l') + leaf.kind);
  cells.Put16(out + 2, static_cast<uint16_t>(leaf.count + 1));
  // `from` walks the old entries and skips nothing, while `i` walks the new slots. With count 3
  // and place 1: slot 0 takes old 0, slot 1 the new key, and slots 2 and 3 take old 1 and 2.
  for (size_t i = 0, from = 0; i <= leaf.count; ++i) {
    const size_t slot = out + kListHeader + leaf.Width() * i;
    if (i == place) {
      cells.Put32(slot, child);
      if (leaf.kind != 'i') cells.Put32(slot + 4, EntryTag(leaf.kind, units));
      continue;
    }
    cells.Put32(slot, cells.Get32(leaf.entries + leaf.Width() * from));
    if (leaf.kind != 'i') cells.Put32(slot + 4, cells.Get32(leaf.entries + leaf.Width() * from + 4));
    ++from;
  }
  // Under a root only the chosen leaf's slot changes; the root cell itself keeps its place.
  if (root != 0)
    cells.Put32(rootSlot, newLeaf);
  else
    cells.Put32(key + kKeySubkeyList, newLeaf);
  // The old leaf is freed only after nothing links to it any more.
  if (leaf.cell != HiveCells::kNoCell) cells.Free(leaf.cell);

  cells.Put32(key + kKeySubkeyCount, count + 1);
  cells.Put32(key + kKeyTime, static_cast<uint32_t>(now));
  cells.Put32(key + kKeyTime + 4, static_cast<uint32_t>(now >> 32));
  const uint16_t longest = cells.Get16(key + kKeyMaxSubkeyName);
  // The field counts bytes, two per unit; Put16 writes only the low half, so the flag bits above
  // stay.
  cells.Put16(key + kKeyMaxSubkeyName, std::max<uint16_t>(longest, static_cast<uint16_t>(2 * units.size())));
  // The new key names the same security cell, so its count of users rises by one.
  cells.Put32(sk + kSecurityReferences, cells.Get32(sk + kSecurityReferences) + 1);
  cells.Seal();
  // The result is the new cell's file offset, the same kind of handle as `parent`. A failed page
  // read gives 0 even after the writes.
  return hive->failed() ? 0 : HiveCells::kBaseBlockSize + child;
}

}  // namespace platform
