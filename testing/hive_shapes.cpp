/*
 * Edits hive files byte by byte into layouts and damage that hivex does not write. Each public
 * function first finds handles with hivex through Locate, then loads the whole file into
 * HiveBytes, rewrites cells in place or in a bin appended by Reserve, frees replaced cells and
 * ends with Write, which refreshes the checksum and rewrites the file. Since Locate rereads the
 * file, calls can be chained on one path.
 */
#include "hive_shapes.h"

#include <hivex.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "hive_builder.h"
#include "little_endian.h"
#include "temp_dir.h"

namespace clonetest {
namespace {

constexpr size_t kBaseBlockSize = 0x1000;
constexpr size_t kBinsSizeOffset = 0x28;
constexpr size_t kChecksumOffset = 0x1FC;
constexpr size_t kRootCellOffset = 0x24;
constexpr size_t kMinorVersionOffset = 0x18;
constexpr uint32_t kOutsideTheBins = 0x00F00000;  // a cell offset far past any fixture's bins
constexpr size_t kBinAlignment = 0x1000;
constexpr size_t kBinHeaderSize = 0x20;
constexpr size_t kSegmentSize = 16344;
// Offsets into a key's cell (after its 4-byte size).
constexpr size_t kNkFlags = 0x02;
constexpr size_t kNkSubkeyList = 0x1C;
constexpr size_t kNkNameLength = 0x48;
constexpr size_t kNkName = 0x4C;
// Set when the key name is stored one byte per character instead of UTF-16LE.
constexpr uint16_t kNkCompressedName = 0x20;
// Offsets into a value's cell.
constexpr size_t kVkDataLength = 0x04;
constexpr size_t kVkDataOffset = 0x08;

void Fail(const std::string& what, const std::string& path) { throw std::runtime_error(what + " (" + path + ")"); }

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// A hive file's bytes, edited in place and written back whole.
class HiveBytes {
 public:
  explicit HiveBytes(const std::string& path) : path_(path), bytes_(ReadFileBytes(path)) {
    if (bytes_.size() < kBaseBlockSize || bytes_.compare(0, 4, "regf") != 0) Fail("no hive", path);
    // Requiring the bins to end the file lets Reserve append a bin at the end and take its
    // relative offset from the bins size.
    if (kBaseBlockSize + Get32(kBinsSizeOffset) != bytes_.size()) Fail("hive bins do not end the file", path);
  }

  // A cell's payload (after its size) as a file position; `cell` is
  // relative to the hive bins.
  size_t At(uint32_t cell) const {
    const size_t at = kBaseBlockSize + size_t{cell} + 4;
    if (at + 4 > bytes_.size()) Fail("cell outside the hive", path_);
    return at;
  }
  uint8_t* Data(size_t at) { return reinterpret_cast<uint8_t*>(bytes_.data()) + at; }
  uint32_t Get32(size_t at) const { return byteorder::GetLe32(reinterpret_cast<const uint8_t*>(bytes_.data()) + at); }
  uint16_t Get16(size_t at) const { return byteorder::GetLe16(reinterpret_cast<const uint8_t*>(bytes_.data()) + at); }
  void Put32(size_t at, uint32_t v) { byteorder::PutLe32(Data(at), v); }
  void Put16(size_t at, uint16_t v) { byteorder::PutLe16(Data(at), v); }
  std::string Bytes(size_t at, size_t n) const { return bytes_.substr(at, n); }
  void PutBytes(size_t at, const std::string& data) { std::memcpy(Data(at), data.data(), data.size()); }

  // The relative offset of a hivex handle (hivex hands out file offsets).
  uint32_t Cell(size_t handle) const {
    if (handle < kBaseBlockSize) Fail("bad handle", path_);
    return static_cast<uint32_t>(handle - kBaseBlockSize);
  }

  // Appends one bin holding allocated cells with payloads of `sizes` bytes;
  // their relative offsets. The rest of the bin is one free cell.
  std::vector<uint32_t> Reserve(const std::vector<size_t>& sizes) {
    // The new bin begins at the current bins size, so each cell's relative offset is that size
    // plus its place in the bin.
    const uint32_t binStart = Get32(kBinsSizeOffset);
    size_t used = kBinHeaderSize;
    std::vector<uint32_t> cells;
    for (size_t size : sizes) {
      cells.push_back(binStart + static_cast<uint32_t>(used));
      used += Align8(4 + size);
    }
    // The 8 extra bytes keep room for the trailing free cell. Sizes {12, 20, 12} take 16 + 24 + 16
    // bytes after the 32-byte header, so used is 88 and the bin is 4096 bytes with a 4008-byte
    // free cell.
    const size_t binSize = (used + 8 + kBinAlignment - 1) / kBinAlignment * kBinAlignment;
    const size_t bin = bytes_.size();
    bytes_.resize(bin + binSize, '\0');
    std::memcpy(Data(bin), "hbin", 4);
    Put32(bin + 4, binStart);
    Put32(bin + 8, static_cast<uint32_t>(binSize));
    size_t at = kBinHeaderSize;
    for (size_t size : sizes) {
      // A negative size marks the cell allocated.
      Put32(bin + at, static_cast<uint32_t>(-static_cast<int32_t>(Align8(4 + size))));
      at += Align8(4 + size);
    }
    Put32(bin + at, static_cast<uint32_t>(binSize - at));
    // Growing the bins size keeps the constructor's rule and makes a later Reserve append after
    // this bin.
    Put32(kBinsSizeOffset, binStart + static_cast<uint32_t>(binSize));
    return cells;
  }

  // Marks an allocated cell free.
  void Free(uint32_t cell) {
    const size_t at = At(cell) - 4;
    const int32_t size = static_cast<int32_t>(Get32(at));
    // Negating the size marks the cell free; a cell that is already free is left as it is.
    if (size < 0) Put32(at, static_cast<uint32_t>(-size));
  }

  void Write() {
    uint32_t sum = 0;
    // XOR of the first 127 little-endian dwords, with 0xFFFFFFFF replaced by 0xFFFFFFFE and 0 by
    // 1. Runs once, after every edit, since the whole buffer is written here.
    for (size_t i = 0; i < kChecksumOffset; i += 4) sum ^= Get32(i);
    if (sum == 0xFFFFFFFF) sum = 0xFFFFFFFE;
    if (sum == 0) sum = 1;
    Put32(kChecksumOffset, sum);
    if (!WriteFileBytes(path_, bytes_)) Fail("cannot write", path_);
  }

 private:
  std::string path_;
  std::string bytes_;
};

// The hivex handles of a key and, optionally, of one of its values.
struct Located {
  size_t node = 0;
  size_t value = 0;
};

// Walks `key` from the root one backslash-separated name at a time, skipping empty names so
// leading or doubled backslashes do nothing. The returned handles are file offsets, which
// HiveBytes can still use after hivex closes the file.
Located Locate(const std::string& path, const std::string& key, const std::string& valueName = {}) {
  hive_h* h = hivex_open(path.c_str(), 0);
  if (h == nullptr) Fail("hivex cannot open", path);
  Located out;
  out.node = hivex_root(h);
  size_t start = 0;
  while (out.node != 0 && start < key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string::npos) end = key.size();
    const std::string name = key.substr(start, end - start);
    start = end + 1;
    if (!name.empty()) out.node = hivex_node_get_child(h, out.node, name.c_str());
  }
  if (out.node != 0 && !valueName.empty()) out.value = hivex_node_get_value(h, out.node, valueName.c_str());
  hivex_close(h);
  if (out.node == 0 || (!valueName.empty() && out.value == 0)) Fail("no such key or value: " + key, path);
  return out;
}

// Windows' upper case of one Latin-1 character (one UTF-16 unit).
uint32_t UpperLatin1(uint8_t c) {
  // Lowers the code by 0x20 for a to z and 0xE0 to 0xFE except 0xF7, so 0xE4 becomes 0xC4; 0xF7
  // and 0xFF stay.
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20u;
  return c;
}

uint32_t NameHash(const std::string& latin1) {
  uint32_t hash = 0;
  // Multiplies by 37 and adds each upper-cased byte, wrapping at 32 bits: "ab" gives 65, then 65 *
  // 37 + 66 = 2471.
  for (char c : latin1) hash = hash * 37 + UpperLatin1(static_cast<uint8_t>(c));
  return hash;
}

}  // namespace

void SplitSubkeysUnderIndexRoot(const std::string& path, const std::string& key) {
  const Located where = Locate(path, key);
  HiveBytes hive(path);
  const size_t nk = hive.At(hive.Cell(where.node));
  const uint32_t listCell = hive.Get32(nk + kNkSubkeyList);
  const size_t list = hive.At(listCell);
  if (hive.Bytes(list, 2) != "lh") Fail("the sub-key list of " + key + " is no lh list", path);
  const uint16_t count = hive.Get16(list + 2);
  if (count < 2) Fail(key + " has fewer than two sub-keys", path);
  // Five entries split into lists of 2 and 3; the second list takes the extra entry for an odd
  // count.
  const uint16_t first = count / 2;
  const uint16_t second = count - first;
  // Each lh list needs 4 header bytes plus 8 per entry, the ri root a header plus two list
  // offsets. `nk` and `list` are positions, so they stay valid after Reserve grows the buffer.
  const auto cells = hive.Reserve({4 + size_t{first} * 8, 4 + size_t{second} * 8, 4 + 2 * 4});
  // Each 8-byte entry is a key offset and its name hash, copied unchanged so both halves keep the
  // original order.
  const std::string entries = hive.Bytes(list + 4, size_t{count} * 8);
  for (int part = 0; part < 2; ++part) {
    const size_t at = hive.At(cells[part]);
    const uint16_t n = part == 0 ? first : second;
    hive.PutBytes(at, "lh");
    hive.Put16(at + 2, n);
    hive.PutBytes(at + 4, entries.substr(part == 0 ? 0 : size_t{first} * 8, size_t{n} * 8));
  }
  const size_t ri = hive.At(cells[2]);
  hive.PutBytes(ri, "ri");
  hive.Put16(ri + 2, 2);
  hive.Put32(ri + 4, cells[0]);
  hive.Put32(ri + 8, cells[1]);
  hive.Put32(nk + kNkSubkeyList, cells[2]);
  hive.Free(listCell);
  hive.Write();
}

void MoveValueToBigData(const std::string& path, const std::string& key, const std::string& name) {
  const Located where = Locate(path, key, name);
  HiveBytes hive(path);
  const size_t vk = hive.At(hive.Cell(where.value));
  const uint32_t length = hive.Get32(vk + kVkDataLength);
  // A set high bit means the data sits inline in the value cell; only data longer than one segment
  // is moved.
  if ((length & 0x80000000u) != 0 || length <= kSegmentSize) Fail(name + " is no large value", path);
  const uint32_t dataCell = hive.Get32(vk + kVkDataOffset);
  const std::string data = hive.Bytes(hive.At(dataCell), length);
  // substr returns fewer bytes when the data cell runs past the end of the file.
  if (data.size() != length) Fail(name + " reaches outside the hive", path);
  // 40,000 bytes give segments of 16,344, 16,344 and 7,312 bytes, then a 12-byte segment list and
  // the 12-byte db record.
  const size_t segments = (length + kSegmentSize - 1) / kSegmentSize;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < segments; ++i) sizes.push_back(std::min(kSegmentSize, length - i * kSegmentSize));
  sizes.push_back(segments * 4);  // the segment list
  sizes.push_back(12);            // the big-data record
  const auto cells = hive.Reserve(sizes);
  const size_t listAt = hive.At(cells[segments]);
  for (size_t i = 0; i < segments; ++i) {
    hive.PutBytes(hive.At(cells[i]), data.substr(i * kSegmentSize, sizes[i]));
    hive.Put32(listAt + i * 4, cells[i]);
  }
  const size_t db = hive.At(cells[segments + 1]);
  hive.PutBytes(db, "db");
  hive.Put16(db + 2, static_cast<uint16_t>(segments));
  // The db record holds the signature, the segment count and the list's offset; its last 4 bytes
  // stay zero, and the value's length is left unchanged.
  hive.Put32(db + 4, cells[segments]);
  hive.Put32(vk + kVkDataOffset, cells[segments + 1]);
  hive.Free(dataCell);
  hive.Write();
}

void RenameSubkeyLatin1(const std::string& path, const std::string& key, const std::string& placeholder,
                        const std::string& latin1Name) {
  // Equal lengths let the new name overwrite the old one in place, keeping the key cell's size.
  if (placeholder.size() != latin1Name.size()) Fail("the names differ in length", path);
  const Located parent = Locate(path, key);
  const Located child = Locate(path, key + "\\" + placeholder);
  HiveBytes hive(path);
  const uint32_t childCell = hive.Cell(child.node);
  const size_t nk = hive.At(childCell);
  if ((hive.Get16(nk + kNkFlags) & kNkCompressedName) == 0 || hive.Get16(nk + kNkNameLength) != latin1Name.size())
    Fail(placeholder + " is not stored one byte per character", path);
  hive.PutBytes(nk + kNkName, latin1Name);
  const size_t list = hive.At(hive.Get32(hive.At(hive.Cell(parent.node)) + kNkSubkeyList));
  if (hive.Bytes(list, 2) != "lh") Fail("the sub-key list of " + key + " is no lh list", path);
  const uint16_t count = hive.Get16(list + 2);
  bool found = false;
  // Each lh entry has its key offset at +4 + 8i and its hash at +8 + 8i; every entry naming the
  // child gets the new name's hash.
  for (uint16_t i = 0; i < count; ++i) {
    if (hive.Get32(list + 4 + size_t{i} * 8) != childCell) continue;
    hive.Put32(list + 8 + size_t{i} * 8, NameHash(latin1Name));
    found = true;
  }
  if (!found) Fail(placeholder + " is not in its parent's list", path);
  hive.Write();
}

void LoopSubkeyListToRoot(const std::string& path, const std::string& key) {
  const Located where = Locate(path, key);
  HiveBytes hive(path);
  const size_t list = hive.At(hive.Get32(hive.At(hive.Cell(where.node)) + kNkSubkeyList));
  if (hive.Bytes(list, 2) != "lh" && hive.Bytes(list, 2) != "lf") Fail("the sub-key list of " + key + " is no lh or lf list", path);
  if (hive.Get16(list + 2) == 0) Fail(key + " has no sub-key", path);
  // The root key's offset from base-block field 0x24 replaces the first entry's offset; lh and lf
  // both keep it at +4, and the hash is left as it was.
  hive.Put32(list + 4, hive.Get32(kRootCellOffset));
  hive.Write();
}

void PointValueDataOutside(const std::string& path, const std::string& key, const std::string& name) {
  const Located where = Locate(path, key, name);
  HiveBytes hive(path);
  const size_t vk = hive.At(hive.Cell(where.value));
  // Inline data has no data cell whose offset could be changed, so such a value is rejected.
  if ((hive.Get32(vk + kVkDataLength) & 0x80000000u) != 0) Fail(name + " holds its data in its own cell", path);
  hive.Put32(vk + kVkDataOffset, kOutsideTheBins);
  hive.Write();
}

void SetKeyNameBytes(const std::string& path, const std::string& key, const std::string& child,
                     const std::string& stored, bool latin1) {
  const Located where = Locate(path, key + "\\" + child);
  HiveBytes hive(path);
  const size_t nk = hive.At(hive.Cell(where.node));
  const size_t cellSize = static_cast<size_t>(-static_cast<int32_t>(hive.Get32(nk - 4)));
  // Room for the name is the cell size less the size field and the 0x4C bytes before the name: a
  // 0x58-byte cell leaves 8 bytes.
  if (cellSize < 4 + kNkName || stored.size() > cellSize - 4 - kNkName) Fail("the name does not fit the cell of " + child, path);
  hive.PutBytes(nk + kNkName, stored);
  hive.Put16(nk + kNkNameLength, static_cast<uint16_t>(stored.size()));
  const uint16_t flags = hive.Get16(nk + kNkFlags);
  // Only the compressed-name bit changes; the parent list's hash is not recomputed.
  hive.Put16(nk + kNkFlags, latin1 ? flags | kNkCompressedName : flags & ~kNkCompressedName);
  hive.Write();
}

namespace {

std::string Utf16(const std::vector<char16_t>& units) {
  std::string bytes;
  for (char16_t u : units) {
    // Low byte first: 0xD800 becomes the bytes 0x00, 0xD8.
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

}  // namespace

std::vector<StoredKeyName> OddKeyNames() {
  // "Class" with the flag cleared is 5 bytes, an odd length for UTF-16, while "Serv" is 4 bytes
  // and so forms two UTF-16 units.
  return {
      {"a lone high surrogate", Utf16({u'A', 0xD800, u'B'}), false, "has a name that holds a lone UTF-16 surrogate"},
      {"a lone low surrogate", Utf16({0xDC00, u'B'}), false, "has a name that holds a lone UTF-16 surrogate"},
      {"a high surrogate at the end", Utf16({u'A', 0xD800}), false, "has a name that holds a lone UTF-16 surrogate"},
      {"the flag cleared on a name of odd length", "Class", false, "has a name that is UTF-16 of an odd length"},
      {"an empty name", "", true, "has a name that is empty"},
      {"an empty UTF-16 name", "", false, "has a name that is empty"},
      {"a NUL inside a UTF-16 name", Utf16({u'S', u'e', 0, u'r'}), false, "has a name that holds a NUL"},
      {"a leading NUL", std::string("\0abc", 4), true, "has a name that holds a NUL"},
      {"the flag set on a UTF-16 name", Utf16({u'S', u'e', u'r', u'v'}), true, "has a name that holds a NUL"},
      {"a backslash", "a\\b", true, "has a name that holds a backslash"},
      {"a backslash in UTF-16", Utf16({u'a', u'\\', u'b'}), false, "has a name that holds a backslash"},
      {"a sibling's name in other case", "ZULU", true, "the sub-key list of Services lists two keys named"},
      {"the flag cleared on a name of even length", "Serv", false, nullptr},
      {"a surrogate pair", Utf16({u'A', 0xD83D, 0xDE00}), false, nullptr},
  };
}

void WriteHiveWithKeyName(const std::string& path, const StoredKeyName& name) {
  // The hive is committed first because SetKeyNameBytes finds Services\\Placeholder in the written
  // file; `name.stored` must fit the cell made for that name.
  HiveBuilder(path, true)
      .SetDword("Services", "Count", 3)
      .SetDword("Services\\Alpha", "Start", 1)
      .SetDword("Services\\Placeholder\\Inner", "Start", 2)
      .SetDword("Services\\Zulu", "Start", 3)
      .Commit();
  SetKeyNameBytes(path, "Services", "Placeholder", name.stored, name.latin1);
}

void SetHiveFormat(const std::string& path, uint32_t minor) {
  HiveBytes hive(path);
  hive.Put32(kMinorVersionOffset, minor);
  hive.Write();
}

std::string ValueDataForm(const std::string& path, const std::string& key, const std::string& name) {
  const Located where = Locate(path, key, name);
  const HiveBytes hive(path);
  const size_t vk = hive.At(hive.Cell(where.value));
  const uint32_t length = hive.Get32(vk + kVkDataLength);
  if ((length & 0x80000000u) != 0) return "inline";
  // db is reported only for data longer than one segment whose data cell starts with "db"; any
  // other non-inline data counts as one cell.
  return length > kSegmentSize && hive.Bytes(hive.At(hive.Get32(vk + kVkDataOffset)), 2) == "db" ? "db" : "cell";
}

void WriteShapedSystemHive(const std::string& path) {
  // Commit must come before the hand edits below, since each one reads the file and writes it back
  // whole.
  HiveBuilder builder(path, true);
  builder.SetDword("Select", "Current", 1).SetDword("Select", "Default", 2).SetDword("Select", "LastKnownGood", 3);
  for (const char* set : {"ControlSet001", "ControlSet002", "ControlSet003"}) {
    const std::string services = std::string(set) + "\\Services\\";
    for (const char* service : {"viostor", "vioscsi", "netkvm"}) builder.SetDword(services + service, "Start", 0);
    builder.SetDword(services + "cloudbase-init", "Start", 2);
  }
  for (int i = 0; i < kShapedWideSubkeys; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "K%04d", i);
    builder.SetDword(std::string(kShapedWideKey) + "\\" + name, "Index", static_cast<uint32_t>(i));
  }
  std::string big(kShapedBigValueSize, '\0');
  // i * 7 is truncated to a byte, so the pattern repeats every 256 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  builder.SetRaw(kShapedBigKey, "Big", 3, big);
  builder.SetDword("ControlSet002\\Services\\Dienst-Zb", "Start", 3);
  builder.Commit();
  SplitSubkeysUnderIndexRoot(path, kShapedWideKey);
  MoveValueToBigData(path, kShapedBigKey, "Big");
  // Placeholder and new name are both 9 bytes, as RenameSubkeyLatin1 requires.
  RenameSubkeyLatin1(path, "ControlSet002\\Services", "Dienst-Zb", "Dienst-\xC4" "b");
}

}  // namespace clonetest
