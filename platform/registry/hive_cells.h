// The cells of a hive seen through its pages (paged_hive.h), for the
// writers that change a hive straight in its file (value_cells.h,
// key_cells.h): reading and writing cell fields, freeing cells, and
// allocating new ones. Offsets are file offsets unless named relative
// (counted from the hive bins, as the hive's own fields count them). A read
// that goes wrong gives zeros and fails the hive (PagedHive::failed), which
// a writer checks at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paged_hive.h"

namespace platform {

class HiveCells {
 public:
  static constexpr size_t kBaseBlockSize = 0x1000;  // relative offsets count from here
  static constexpr size_t kMinorVersion = 0x18;     // base block field
  static constexpr uint32_t kNoCell = 0xFFFFFFFF;

  explicit HiveCells(PagedHive* hive) : h_(*hive) {}

  uint32_t Get32(size_t at) const;
  uint16_t Get16(size_t at) const;
  void Put32(size_t at, uint32_t v);
  void Put16(size_t at, uint16_t v);
  std::string Bytes(size_t at, size_t n) const;
  void PutBytes(size_t at, const std::string& data);
  // The end of the hive bins.
  size_t End() const;
  // The data of the allocated cell at `at` of at least `minimum` bytes
  // (after its size field); false when there is none there.
  bool Allocated(size_t at, size_t minimum, size_t* data, size_t* length) const;
  bool AllocatedRelative(uint32_t relative, size_t minimum, size_t* data, size_t* length) const;
  // The data at `data` begins with the two letters of `signature`.
  bool Signed(size_t data, const char* signature) const;
  // Marks the allocated cell at `relative` free; a cell that is not there
  // is left alone.
  void Free(uint32_t relative);
  // Allocated cells with payloads of `sizes` bytes, zeroed; returns their
  // relative offsets. They are cut from the free cell that ends the last
  // bin when they fit there (so a run of small changes does not grow the
  // hive a bin each), else from one bin appended, whose rest is one free
  // cell.
  std::vector<uint32_t> Reserve(const std::vector<size_t>& sizes);
  // The data of the cell at `relative`.
  static size_t At(uint32_t relative) { return kBaseBlockSize + size_t{relative} + 4; }
  // Raises the sequence numbers and sets the base block's checksum.
  void Seal();

 private:
  bool LastFreeCell(size_t* cell, size_t* size) const;

  PagedHive& h_;
};

}  // namespace platform
