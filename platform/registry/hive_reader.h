// A hive file's keys and values read straight from its cells, without
// reading the whole file: the file is mapped read-only, so a page is read
// when first touched, and each bin's cells are walked the first time a cell
// in it is used, so a lookup costs the pages it touches. Every cell offset is checked against the bin
// it falls in (a cell must begin where the bin's chain of cells has one,
// and be allocated), and every length against its cell, so a damaged hive
// gives an error for the cell concerned, never a read outside the file.
//
// Handles are hivex's: the file offset of a key's or value's cell (its
// offset in the hive bins + 0x1000), so they can be passed to hivex and
// back. Names and data come out as hivex gives them (names in this code
// page, data as stored).
//
// Not thread-safe: the owner serializes its use (HiveSession's kept hives,
// under their process-wide mutex). The file must not shrink while the
// reader is used (the hive's lock keeps writers away; a hive's own writers
// only ever grow a file in place or rename a new one over it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How many pages of hive files this process has touched through readers
// (each page counted once per reader).
uint64_t HivePagesRead();

class HiveReader {
 public:
  // Opens the hive file at `path`: its base block must be a hive's (version
  // 1.x, checksum not checked here), its bins must lie in the file, and its
  // root must be a key cell. Null with errno set on failure (EINVAL for a
  // file that is no usable hive).
  static std::unique_ptr<HiveReader> Open(const std::string& path);
  ~HiveReader();
  HiveReader(const HiveReader&) = delete;
  HiveReader& operator=(const HiveReader&) = delete;

  size_t Root() const { return root_; }

  // The sub-keys of the key `node` in the order of its list (an index
  // root's leaves one after another); false when the key or its list is
  // damaged, or the list holds a number of keys other than the key says.
  bool Children(size_t node, std::vector<size_t>* out);
  // The key's name; false when it cannot be read or cannot name the key in
  // a path (key_name.h: empty, a NUL, a backslash, UTF-16 that does not
  // decode). The root's name is read by the same rule.
  bool NodeName(size_t node, std::string* out);
  // The sub-key of `node` named `name` (UTF-16 units), found as Windows
  // finds it: only the keys whose list entry carries the name's hash (an
  // "lh" leaf) or its first characters (an "lf" leaf) are read, and their
  // names compared as Windows compares them (key_name.h). 0 when none is
  // found that way: the key may still be there under an entry of another
  // kind ("li") or with a wrong hash, which only a look at every sub-key
  // (Children) tells.
  size_t FindChildByHash(size_t node, std::u16string_view name);
  // The key's last-write time as a FILETIME count; -1 when it cannot be read.
  int64_t NodeTimestamp(size_t node);

  // The values of the key `node` in the order of its list; false when the
  // list or one of its value cells is damaged.
  bool Values(size_t node, std::vector<size_t>* out);
  // The first value of `node` whose name equals `name` (ASCII letters
  // compared without case, as hivex does); 0 when there is none or the
  // values cannot be read.
  size_t GetValue(size_t node, const std::string& name);
  bool ValueName(size_t value, std::string* out);
  // The value's type and data; false when the data cannot be read (it lies
  // outside its cell or the hive bins, or is larger than kMaxValueData).
  bool ValueData(size_t value, uint32_t* type, std::string* out);

  // Bounds on what one key may hold, past which its list counts as damaged.
  static constexpr size_t kMaxSubkeys = 70000;
  static constexpr size_t kMaxValues = 55000;
  static constexpr size_t kMaxValueData = 8000000;

 private:
  HiveReader(const char* map, uint64_t end, size_t root);

  // The cells of one bin: where each allocated cell begins.
  struct Bin {
    uint64_t start = 0;  // file offset
    uint64_t size = 0;
    bool sound = false;                 // its cells fill it exactly, each of a plausible size
    std::vector<bool> allocatedStarts;  // by (offset in the bin) / 4
  };

  // Copies `n` bytes at file offset `at`; false past the hive bins.
  bool Read(uint64_t at, void* out, size_t n);
  // The bin holding file offset `at`, walked; null when none holds it.
  const Bin* BinAt(uint64_t at);
  // The data of the allocated cell that begins at file offset `offset`;
  // false when no such cell begins there.
  bool CellAt(uint64_t offset, std::string* data);
  // The same for an offset counted from the hive bins, as the hive's own
  // fields count them.
  bool CellAtRelative(uint32_t relative, std::string* data);
  // A key cell's data ("nk", long enough for its name).
  bool KeyCell(size_t node, std::string* data);
  bool ValueCell(size_t value, std::string* data);
  // Appends the keys one list cell names; `depth` counts index roots above.
  bool ListedKeys(uint32_t list, int depth, std::vector<size_t>* out);
  // FindChildByHash in one list cell.
  size_t FindInList(uint32_t list, std::u16string_view name, uint32_t hash, int depth);

  const char* map_;  // the file's first end_ bytes, mapped read-only
  uint64_t end_;     // the end of the hive bins (file offset)
  size_t root_;
  std::vector<bool> touched_;              // by page: counted in HivePagesRead
  std::vector<Bin> bins_;                  // in the order they were walked
  std::vector<uint32_t> binOfPage_;        // by page: 1 + its index in bins_, 0 when not walked yet
};

}  // namespace platform
