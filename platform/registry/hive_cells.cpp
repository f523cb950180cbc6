/*
 * Reads and writes little-endian hive fields through a PagedHive, and checks, frees and allocates
 * cells. A cell's leading size field is negative while the cell is allocated and positive while it
 * is free. Free only flips that sign and leaves neighbouring free cells unmerged. Reserve either
 * cuts new cells from the free cell that ends the last bin or appends a bin, and only the append
 * grows the bins-size field. Seal runs last, after a writer's changes, so the sequence numbers and
 * checksum cover the final base block.
 */
#include "hive_cells.h"

#include <cstring>

#include "hive_format.h"
#include "hive_log.h"
#include "little_endian.h"

namespace platform {
namespace {

using namespace hive_format;

// No cell can be smaller than a size field plus four bytes, so a leftover under this cannot stand
// as a free cell.
constexpr size_t kMinimumFreeCell = 8;
// The last bin is looked for this far before the end of the hive bins.
constexpr size_t kMaxLastBinSize = size_t{1} << 20;

// Rounds up to a multiple of 8: a 5-byte payload plus its 4-byte size field, 9 bytes, needs a
// 16-byte cell.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

uint32_t HiveCells::Get32(size_t at) const {
  char b[4];
  h_.Read(at, b, sizeof(b));
  return byteorder::GetLe32(b);
}
uint16_t HiveCells::Get16(size_t at) const {
  char b[2];
  h_.Read(at, b, sizeof(b));
  return byteorder::GetLe16(b);
}
void HiveCells::Put32(size_t at, uint32_t v) {
  char b[4];
  byteorder::PutLe32(b, v);
  h_.Write(at, b, sizeof(b));
}
void HiveCells::Put16(size_t at, uint16_t v) {
  char b[2];
  byteorder::PutLe16(b, v);
  h_.Write(at, b, sizeof(b));
}
// The bins-size field counts from the end of the base block, so the base block size is added to
// get a file offset.
size_t HiveCells::End() const { return kBaseBlockSize + Get32(kBinsSizeField); }

bool HiveCells::Allocated(size_t at, size_t minimum, size_t* data, size_t* length) const {
  // The offset must lie in the bins, be 4-aligned and leave room for a cell of at least 8 bytes
  // before End().
  if (at < kBaseBlockSize || at % 4 != 0 || at > End() || End() - at < 8) return false;
  const int32_t size = static_cast<int32_t>(Get32(at));
  // Positive sizes are free cells and -4 is too small to be a cell. A field of -16 gives a 16-byte
  // cell whose 12 bytes follow the size field.
  if (size > -8) return false;
  const size_t whole = static_cast<size_t>(-int64_t{size});
  if (whole > End() - at || whole - 4 < minimum) return false;
  *data = at + 4;
  *length = whole - 4;
  return true;
}
bool HiveCells::AllocatedRelative(uint32_t relative, size_t minimum, size_t* data, size_t* length) const {
  return relative != kNoCell && Allocated(kBaseBlockSize + size_t{relative}, minimum, data, length);
}
bool HiveCells::Signed(size_t data, const char* signature) const {
  char b[2];
  h_.Read(data, b, sizeof(b));
  return b[0] == signature[0] && b[1] == signature[1];
}
void HiveCells::Free(uint32_t relative) {
  size_t data = 0, length = 0;
  // Writing the size back positive, length + 4 being the whole cell, marks the cell free.
  if (AllocatedRelative(relative, 0, &data, &length)) Put32(data - 4, static_cast<uint32_t>(length + 4));
}

// The free cell that ends the last bin (file offset and size); false
// when there is none, or the last bin is not found within
// kMaxLastBinSize of the end or its cells do not reach its end exactly.
bool HiveCells::LastFreeCell(size_t* cell, size_t* size) const {
  const size_t end = End();
  // A last bin ending off the bin alignment is not looked for.
  if (end % kBinAlignment != 0) return false;
  for (size_t back = kBinAlignment; back <= kMaxLastBinSize && back <= end - kBaseBlockSize; back += kBinAlignment) {
    const size_t bin = end - back;
    // A candidate is the last bin only when its header names it, its offset field points back at
    // itself, and its size reaches exactly to End().
    if (!Signed(bin, "hb") || !Signed(bin + 2, "in") || Get32(bin + 4) != bin - kBaseBlockSize ||
        Get32(bin + 8) != back)
      continue;
    size_t at = bin + kBinHeaderSize;
    size_t last = 0;
    while (at < end) {
      const int64_t field = static_cast<int32_t>(Get32(at));
      // Cells of either state are stepped over by their absolute size.
      const uint64_t whole = static_cast<uint64_t>(field < 0 ? -field : field);
      if (whole < kMinimumFreeCell || whole % 8 != 0 || whole > end - at) return false;
      last = at;
      at += static_cast<size_t>(whole);
    }
    // Only a free cell, with a positive size, at the very end can be cut from.
    const int32_t field = last == 0 ? 0 : static_cast<int32_t>(Get32(last));
    if (field <= 0) return false;
    *cell = last;
    *size = static_cast<size_t>(field);
    return true;
  }
  return false;
}

std::vector<uint32_t> HiveCells::Reserve(const std::vector<size_t>& sizes) {
  size_t need = 0;
  for (size_t size : sizes) need += Align8(4 + size);
  size_t free = 0, freeSize = 0;
  // Sizes are multiples of 8, so a free cell that exceeds the need leaves at least 8 bytes. For
  // example, 64 free and 48 needed leaves a 16-byte free cell.
  if (LastFreeCell(&free, &freeSize) && (freeSize == need || freeSize >= need + kMinimumFreeCell)) {
    std::vector<uint32_t> cells;
    size_t at = free;
    for (size_t size : sizes) {
      const size_t whole = Align8(4 + size);
      cells.push_back(static_cast<uint32_t>(at - kBaseBlockSize));
      Put32(at, static_cast<uint32_t>(-static_cast<int32_t>(whole)));
      // The whole payload, padding included, is zeroed.
      PutBytes(at + 4, std::string(whole - 4, '\0'));
      at += whole;
    }
    // The rest of the old free cell becomes a smaller free cell right after the new ones.
    if (freeSize > need) Put32(at, static_cast<uint32_t>(freeSize - need));
    return cells;
  }
  // A new bin starts where the bins end now, and its relative offset is the old bins size.
  const size_t binStart = End() - kBaseBlockSize;
  size_t used = kBinHeaderSize;
  std::vector<uint32_t> cells;
  for (size_t size : sizes) {
    cells.push_back(static_cast<uint32_t>(binStart + used));
    used += Align8(4 + size);
  }
  // Rounds the bin up so at least kMinimumFreeCell bytes remain for the trailing free cell.
  const size_t binSize = (used + kMinimumFreeCell + kBinAlignment - 1) / kBinAlignment * kBinAlignment;
  const size_t bin = End();
  h_.Resize(bin);  // anything after the hive bins is dropped
  h_.Resize(bin + binSize);
  // The header gives the bin's relative offset and size, which LastFreeCell later checks.
  h_.Write(bin, "hbin", 4);
  Put32(bin + 4, static_cast<uint32_t>(binStart));
  Put32(bin + 8, static_cast<uint32_t>(binSize));
  size_t at = kBinHeaderSize;
  for (size_t size : sizes) {
    Put32(bin + at, static_cast<uint32_t>(-static_cast<int32_t>(Align8(4 + size))));
    at += Align8(4 + size);
  }
  // The bin's remainder becomes one free cell, with a positive size.
  Put32(bin + at, static_cast<uint32_t>(binSize - at));
  // Raising the bins size last moves End() past the new bin, so a later Reserve can find it as the
  // last bin.
  Put32(kBinsSizeField, static_cast<uint32_t>(binStart + binSize));
  return cells;
}
std::string HiveCells::Bytes(size_t at, size_t n) const {
  std::string out(n, '\0');
  h_.Read(at, out.data(), n);
  return out;
}

void HiveCells::PutBytes(size_t at, const std::string& data) { h_.Write(at, data.data(), data.size()); }

void HiveCells::Seal() {
  // Both sequence numbers get the same raised value, which marks the base block as consistently
  // written.
  const uint32_t sequence = Get32(kPrimarySequenceOffset) + 1;
  Put32(kPrimarySequenceOffset, sequence);
  Put32(kSecondarySequenceOffset, sequence);
  // The checksum is computed over the base block bytes up to the checksum field.
  uint8_t head[kChecksumOffset + 4];
  h_.Read(0, head, sizeof(head));
  Put32(kChecksumOffset, HiveBaseBlockChecksum(head));
}

}  // namespace platform
