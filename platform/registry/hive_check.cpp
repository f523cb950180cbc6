#include "hive_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_page.h"
#include "hive_format.h"
#include "key_name.h"
#include "little_endian.h"

namespace platform {
namespace {

using namespace hive_format;

std::string Hex(size_t n) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%zx", n);
  return text;
}

class HiveImage {
 public:
  explicit HiveImage(std::string_view image) : image_(image) {}

  bool Check(std::string* problem) {
    if (image_.size() < kBaseBlockSize + kBinAlignment || image_.compare(0, 4, "regf") != 0)
      return Fail("the file is too short for a hive or has no hive base block", problem);
    const size_t binsSize = Get32(kBinsSizeField);
    if (binsSize == 0 || binsSize % kBinAlignment != 0)
      return Fail("the base block declares hive bins of " + Hex(binsSize) + " bytes", problem);
    if (image_.size() - kBaseBlockSize < binsSize)
      return Fail("the hive is truncated: its bins should reach " + Hex(kBaseBlockSize + binsSize) +
                      " bytes, the file has " + Hex(image_.size()),
                  problem);
    end_ = kBaseBlockSize + binsSize;
    allocated_.assign(binsSize / kCellGranularity, false);
    return CheckBins(problem) && CheckKeys(problem);
  }

 private:
  // A key reached in the walk and the key that listed it.
  struct Reached {
    uint32_t cell;
    size_t parent;  // index into reached_, or kNoParent
    size_t depth;   // keys between it and the root, itself included
  };
  static constexpr size_t kNoParent = SIZE_MAX;

  uint32_t Get32(size_t at) const { return byteorder::GetLe32(image_.data() + at); }
  uint16_t Get16(size_t at) const { return byteorder::GetLe16(image_.data() + at); }
  bool Fail(const std::string& text, std::string* problem) const {
    *problem = text;
    return false;
  }

  // Every bin follows the one before it, says where it is, and is filled by
  // cells of plausible sizes.
  bool CheckBins(std::string* problem) {
    size_t bin = kBaseBlockSize;
    while (bin < end_) {
      const size_t size = Get32(bin + kBinSizeField);
      if (image_.compare(bin, 4, "hbin") != 0 || Get32(bin + kBinOffsetField) != bin - kBaseBlockSize ||
          size < kBinAlignment || size % kBinAlignment != 0 || size > end_ - bin)
        return Fail("the hive bin at " + Hex(bin) + " is damaged", problem);
      size_t cell = bin + kBinHeaderSize;
      while (cell < bin + size) {
        if (bin + size - cell < 4) return Fail("the cell at " + Hex(cell) + " is damaged", problem);
        const int32_t raw = static_cast<int32_t>(Get32(cell));
        const int64_t length = raw < 0 ? -int64_t{raw} : int64_t{raw};
        if (length <= 4 || length % kCellGranularity != 0 || static_cast<uint64_t>(length) > bin + size - cell)
          return Fail("the cell at " + Hex(cell) + " does not fit its bin", problem);
        if (raw < 0) allocated_[(cell - kBaseBlockSize) / kCellGranularity] = true;
        cell += static_cast<size_t>(length);
      }
      bin += size;
    }
    return true;
  }

  // The data of the allocated cell at `relative` with `signature` (null: any)
  // and at least `minimum` bytes; false when there is none.
  bool CellAt(uint32_t relative, const char* signature, size_t minimum, size_t* data, size_t* length) const {
    if (relative % kCellGranularity != 0 || relative >= end_ - kBaseBlockSize || !allocated_[relative / kCellGranularity])
      return false;
    const size_t at = kBaseBlockSize + relative;
    *length = static_cast<size_t>(-int64_t{static_cast<int32_t>(Get32(at))}) - 4;
    *data = at + 4;
    if (*length < minimum || *length < 2) return false;
    return signature == nullptr || (image_[*data] == signature[0] && image_[*data + 1] == signature[1]);
  }

  std::string KeyName(uint32_t relative) const {
    size_t data = 0, length = 0;
    if (!CellAt(relative, "nk", kKeyName, &data, &length)) return "?";
    const size_t nameLength = Get16(data + kKeyNameLength);
    if (nameLength > length - kKeyName) return "?";
    const std::string_view raw = image_.substr(data + kKeyName, nameLength);
    if ((Get16(data + kKeyFlags) & kCompressedName) == 0) return FromUtf16Le(raw);
    std::string units;  // one byte per character: Latin-1
    for (unsigned char c : raw) units += std::string{static_cast<char>(c), '\0'};
    return FromUtf16Le(units);
  }

  // The path of reached_[index] below the root.
  std::string PathOf(size_t index) const {
    std::vector<std::string> names;
    for (size_t at = index; at != kNoParent && reached_[at].parent != kNoParent; at = reached_[at].parent)
      names.push_back(KeyName(reached_[at].cell));
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : "\\") + *it;
    return path.empty() ? "(the root key)" : path;
  }

  // The key cells a sub-key list names, leaf by leaf.
  bool ListedKeys(uint32_t list, std::vector<uint32_t>* out) const {
    size_t data = 0, length = 0;
    if (!CellAt(list, nullptr, kListHeader, &data, &length)) return false;
    const bool index = image_.compare(data, 2, "ri") == 0;
    const bool narrow = index || image_.compare(data, 2, "li") == 0;
    if (!narrow && image_.compare(data, 2, "lf") != 0 && image_.compare(data, 2, "lh") != 0) return false;
    const size_t width = narrow ? 4 : 8;
    const size_t count = Get16(data + 2);
    if (count > (length - kListHeader) / width) return false;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t entry = Get32(data + kListHeader + width * i);
      if (!index) {
        out->push_back(entry);
        continue;
      }
      size_t leaf = 0, leafLength = 0;
      if (!CellAt(entry, nullptr, kListHeader, &leaf, &leafLength) || image_.compare(leaf, 2, "ri") == 0 ||
          !ListedKeys(entry, out))
        return false;
    }
    return true;
  }

  bool ValuesSound(size_t key) const {
    const uint32_t count = Get32(key + kKeyValueCount);
    if (count == 0) return true;
    size_t data = 0, length = 0;
    if (!CellAt(Get32(key + kKeyValueList), nullptr, 0, &data, &length) || count > length / 4) return false;
    for (size_t i = 0; i < count; ++i) {
      size_t value = 0, valueLength = 0;
      if (!CellAt(Get32(data + 4 * i), "vk", kValueName, &value, &valueLength) ||
          Get16(value + kValueNameLength) > valueLength - kValueName)
        return false;
    }
    return true;
  }

  // The stored name of the key whose cell data begins at `key` (its length
  // checked against the cell), and whether it is one byte per character.
  std::string_view StoredName(size_t key) const { return image_.substr(key + kKeyName, Get16(key + kKeyNameLength)); }
  bool Latin1Name(size_t key) const { return (Get16(key + kKeyFlags) & kCompressedName) != 0; }

  // A usable stored name as Windows compares it: its UTF-16 units upper-cased.
  static std::u16string FoldedName(std::string_view stored, bool latin1) {
    std::u16string units;
    if (latin1) {
      for (unsigned char c : stored) units.push_back(UpcaseUnit(c));
    } else {
      for (size_t i = 0; i + 1 < stored.size(); i += 2) units.push_back(UpcaseUnit(byteorder::GetLe16(stored.data() + i)));
    }
    return units;
  }

  // False with `twin` set to the name when two different keys of `children`
  // share a name. Keys whose cell or name is damaged are left to the walk,
  // which reports them; so is one cell listed twice (a loop).
  bool NamesDistinct(const std::vector<uint32_t>& children, uint32_t* twin) const {
    std::vector<std::pair<std::u16string, uint32_t>> names;
    names.reserve(children.size());
    for (uint32_t child : children) {
      size_t key = 0, length = 0;
      if (!CellAt(child, "nk", kKeyName, &key, &length) || Get16(key + kKeyNameLength) > length - kKeyName ||
          KeyNameFault(StoredName(key), Latin1Name(key)) != nullptr)
        continue;
      names.emplace_back(FoldedName(StoredName(key), Latin1Name(key)), child);
    }
    // Windows keeps a list in name order: strictly rising names are distinct.
    const auto rising = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::adjacent_find(names.begin(), names.end(), [&](const auto& a, const auto& b) { return !rising(a, b); }) ==
        names.end())
      return true;
    std::sort(names.begin(), names.end());
    for (size_t i = 1; i < names.size(); ++i) {
      if (names[i].first == names[i - 1].first && names[i].second != names[i - 1].second) {
        *twin = names[i].second;
        return false;
      }
    }
    return true;
  }

  // Walks the key tree from the root without recursion; every key is
  // reached once.
  bool CheckKeys(std::string* problem) {
    std::vector<bool> seen(allocated_.size(), false);
    reached_.push_back(Reached{Get32(kRootCellField), kNoParent, 0});
    std::vector<size_t> pending{0};
    while (!pending.empty()) {
      const size_t index = pending.back();
      pending.pop_back();
      const Reached here = reached_[index];
      size_t key = 0, length = 0;
      if (!CellAt(here.cell, "nk", kKeyName, &key, &length) || Get16(key + kKeyNameLength) > length - kKeyName)
        return Fail("the key cell of " + PathOf(index) + " is damaged or outside the hive bins", problem);
      if (seen[here.cell / kCellGranularity]) {
        return Fail("the sub-key list of " + PathOf(here.parent) + " lists " + KeyName(here.cell) +
                        ", a key listed before (a loop)",
                    problem);
      }
      seen[here.cell / kCellGranularity] = true;
      // The root's own name is no part of any path.
      const char* fault = here.parent == kNoParent ? nullptr : KeyNameFault(StoredName(key), Latin1Name(key));
      if (fault != nullptr) {
        return Fail("the key cell at " + Hex(kBaseBlockSize + here.cell) + " below " + PathOf(here.parent) +
                        " has a name that " + fault,
                    problem);
      }
      if (!ValuesSound(key))
        return Fail("the value list of " + PathOf(index) + " is damaged or outside the hive bins", problem);
      if (Get32(key + kKeySubkeyCount) == 0) continue;
      std::vector<uint32_t> children;
      if (!ListedKeys(Get32(key + kKeySubkeyList), &children))
        return Fail("the sub-key list of " + PathOf(index) + " is damaged or outside the hive bins", problem);
      if (here.depth == kMaxKeyDepth) {
        return Fail("the keys below " + PathOf(index) + " lie more than " + std::to_string(kMaxKeyDepth) +
                        " keys deep",
                    problem);
      }
      uint32_t twin = 0;
      if (!NamesDistinct(children, &twin))
        return Fail("the sub-key list of " + PathOf(index) + " lists two keys named " + KeyName(twin), problem);
      for (uint32_t child : children) {
        reached_.push_back(Reached{child, index, here.depth + 1});
        pending.push_back(reached_.size() - 1);
      }
    }
    return true;
  }

  const std::string_view image_;
  size_t end_ = 0;
  std::vector<bool> allocated_;  // by cell offset / kCellGranularity: an allocated cell begins there
  std::vector<Reached> reached_;
};

}  // namespace

bool CheckHiveImage(std::string_view image, std::string* problem) { return HiveImage(image).Check(problem); }

}  // namespace platform
