// A key's value list written straight into a hive file's bytes, for the
// keys hivex cannot change: hivex rewrites every value of a key on any
// change, so it cannot keep a value whose data it cannot read (its rewrite
// stops the process), and it stores a value above 16,344 bytes in one cell,
// which hives of format 1.4 and later read as big data. Here the values not
// changed keep their cells as they are, and a new value above 16,344 bytes
// goes into big-data segments ("db") as Windows stores it (in one cell in a
// hive of format 1.3, as Windows did then). The new cells go into a bin
// appended to the hive; the cells of the values dropped are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Data above this size is stored in big-data segments of this size.
constexpr size_t kBigDataSegmentSize = 16344;

// One value of a key's new list: an existing value kept as it is, or a new
// one.
struct ValueCell {
  size_t keep = 0;   // the hivex handle (file offset) of a value of the key to keep; 0 for a new value
  std::string name;  // a new value's name, this code page
  uint32_t type = 0;
  std::string data;  // a new value's data as stored
};

// Replaces the value list of the key at `node` (a hivex handle) in `image`,
// a whole hive file, by `values`, and updates the base block (size of the
// hive bins, sequence numbers, checksum). Returns false, with `image`
// unchanged, when the key's cell or value list is not where it should be, a
// kept value is not one of the key's, or a value is too large for the
// big-data form.
bool WriteValueCells(std::string* image, size_t node, const std::vector<ValueCell>& values);

class PagedHive;
// The same on a hive read and written through its pages. On false the
// pages may hold part of the change: the hive is not to be used.
bool WriteValueCells(PagedHive* hive, size_t node, const std::vector<ValueCell>& values);

}  // namespace platform
