#include "value_cells.h"

#include <algorithm>
#include <cstring>

#include "code_page.h"
#include "hive_log.h"
#include "little_endian.h"
#include "paged_hive.h"

namespace platform {
namespace {

constexpr size_t kBaseBlockSize = 0x1000;  // cell offsets count from here
constexpr size_t kSequence1 = 0x04;
constexpr size_t kSequence2 = 0x08;
constexpr size_t kMinorVersion = 0x18;
constexpr size_t kBinsSizeField = 0x28;
constexpr size_t kChecksumField = 0x1FC;
constexpr uint32_t kFirstBigDataVersion = 4;  // format 1.4
constexpr size_t kBinAlignment = 0x1000;
constexpr size_t kBinHeaderSize = 0x20;
constexpr size_t kMinimumFreeCell = 8;
// The last bin is looked for this far before the end of the hive bins.
constexpr size_t kMaxLastBinSize = size_t{1} << 20;
constexpr uint32_t kNoCell = 0xFFFFFFFF;
constexpr size_t kMaxSegments = 0xFFFF;
// Offsets inside a key cell's data.
constexpr size_t kKeyValueCount = 0x24;
constexpr size_t kKeyValueList = 0x28;
constexpr size_t kKeyMaxValueName = 0x3C;
constexpr size_t kKeyMaxValueData = 0x40;
constexpr size_t kKeyName = 0x4C;
// Offsets inside a value cell's data.
constexpr size_t kValueNameLength = 0x02;
constexpr size_t kValueDataLength = 0x04;
constexpr size_t kValueDataOffset = 0x08;
constexpr size_t kValueType = 0x0C;
constexpr size_t kValueFlags = 0x10;
constexpr size_t kValueName = 0x14;
constexpr uint16_t kValueNameCompressed = 0x0001;  // one byte per character
constexpr uint32_t kDataInline = 0x80000000;       // up to 4 bytes kept in the offset field
constexpr size_t kInlineLimit = 4;
constexpr size_t kBigDataRecord = 8;  // "db", segment count, segment list

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// The hive's bytes, read and written through its pages. A read that goes
// wrong gives zeros and fails the hive (PagedHive::failed), which the
// writer checks at its end.
class Image {
 public:
  explicit Image(PagedHive* hive) : h_(*hive) {}

  uint32_t Get32(size_t at) const {
    char b[4];
    h_.Read(at, b, sizeof(b));
    return byteorder::GetLe32(b);
  }
  uint16_t Get16(size_t at) const {
    char b[2];
    h_.Read(at, b, sizeof(b));
    return byteorder::GetLe16(b);
  }
  void Put32(size_t at, uint32_t v) {
    char b[4];
    byteorder::PutLe32(b, v);
    h_.Write(at, b, sizeof(b));
  }
  void Put16(size_t at, uint16_t v) {
    char b[2];
    byteorder::PutLe16(b, v);
    h_.Write(at, b, sizeof(b));
  }
  size_t End() const { return kBaseBlockSize + Get32(kBinsSizeField); }

  // The data of the allocated cell at file offset `at` (its size field);
  // false when there is none there.
  bool Allocated(size_t at, size_t minimum, size_t* data, size_t* length) const {
    if (at < kBaseBlockSize || at % 4 != 0 || at > End() || End() - at < 8) return false;
    const int32_t size = static_cast<int32_t>(Get32(at));
    if (size > -8) return false;
    const size_t whole = static_cast<size_t>(-int64_t{size});
    if (whole > End() - at || whole - 4 < minimum) return false;
    *data = at + 4;
    *length = whole - 4;
    return true;
  }
  bool AllocatedRelative(uint32_t relative, size_t minimum, size_t* data, size_t* length) const {
    return relative != kNoCell && Allocated(kBaseBlockSize + size_t{relative}, minimum, data, length);
  }
  bool Signed(size_t data, const char* signature) const {
    char b[2];
    h_.Read(data, b, sizeof(b));
    return b[0] == signature[0] && b[1] == signature[1];
  }
  // Marks the allocated cell at relative offset `relative` free; a cell
  // that is not there is left alone.
  void Free(uint32_t relative) {
    size_t data = 0, length = 0;
    if (AllocatedRelative(relative, 0, &data, &length)) Put32(data - 4, static_cast<uint32_t>(length + 4));
  }

  // The free cell that ends the last bin (file offset and size); false
  // when there is none, or the last bin is not found within
  // kMaxLastBinSize of the end or its cells do not reach its end exactly.
  bool LastFreeCell(size_t* cell, size_t* size) const {
    const size_t end = End();
    if (end % kBinAlignment != 0) return false;
    for (size_t back = kBinAlignment; back <= kMaxLastBinSize && back <= end - kBaseBlockSize; back += kBinAlignment) {
      const size_t bin = end - back;
      if (!Signed(bin, "hb") || !Signed(bin + 2, "in") || Get32(bin + 4) != bin - kBaseBlockSize ||
          Get32(bin + 8) != back)
        continue;
      size_t at = bin + kBinHeaderSize;
      size_t last = 0;
      while (at < end) {
        const int64_t field = static_cast<int32_t>(Get32(at));
        const uint64_t whole = static_cast<uint64_t>(field < 0 ? -field : field);
        if (whole < kMinimumFreeCell || whole % 8 != 0 || whole > end - at) return false;
        last = at;
        at += static_cast<size_t>(whole);
      }
      const int32_t field = last == 0 ? 0 : static_cast<int32_t>(Get32(last));
      if (field <= 0) return false;
      *cell = last;
      *size = static_cast<size_t>(field);
      return true;
    }
    return false;
  }

  // Allocated cells with payloads of `sizes` bytes, zeroed; returns their
  // relative offsets. They are cut from the free cell that ends the last
  // bin when they fit there (so a run of small changes does not grow the
  // hive a bin each), else from one bin appended, whose rest is one free
  // cell.
  std::vector<uint32_t> Reserve(const std::vector<size_t>& sizes) {
    size_t need = 0;
    for (size_t size : sizes) need += Align8(4 + size);
    size_t free = 0, freeSize = 0;
    if (LastFreeCell(&free, &freeSize) && (freeSize == need || freeSize >= need + kMinimumFreeCell)) {
      std::vector<uint32_t> cells;
      size_t at = free;
      for (size_t size : sizes) {
        const size_t whole = Align8(4 + size);
        cells.push_back(static_cast<uint32_t>(at - kBaseBlockSize));
        Put32(at, static_cast<uint32_t>(-static_cast<int32_t>(whole)));
        PutBytes(at + 4, std::string(whole - 4, '\0'));
        at += whole;
      }
      if (freeSize > need) Put32(at, static_cast<uint32_t>(freeSize - need));
      return cells;
    }
    const size_t binStart = End() - kBaseBlockSize;
    size_t used = kBinHeaderSize;
    std::vector<uint32_t> cells;
    for (size_t size : sizes) {
      cells.push_back(static_cast<uint32_t>(binStart + used));
      used += Align8(4 + size);
    }
    const size_t binSize = (used + kMinimumFreeCell + kBinAlignment - 1) / kBinAlignment * kBinAlignment;
    const size_t bin = End();
    h_.Resize(bin);  // anything after the hive bins is dropped
    h_.Resize(bin + binSize);
    h_.Write(bin, "hbin", 4);
    Put32(bin + 4, static_cast<uint32_t>(binStart));
    Put32(bin + 8, static_cast<uint32_t>(binSize));
    size_t at = kBinHeaderSize;
    for (size_t size : sizes) {
      Put32(bin + at, static_cast<uint32_t>(-static_cast<int32_t>(Align8(4 + size))));
      at += Align8(4 + size);
    }
    Put32(bin + at, static_cast<uint32_t>(binSize - at));
    Put32(kBinsSizeField, static_cast<uint32_t>(binStart + binSize));
    return cells;
  }
  size_t At(uint32_t relative) const { return kBaseBlockSize + size_t{relative} + 4; }
  void PutBytes(size_t at, const std::string& data) { h_.Write(at, data.data(), data.size()); }

  void Seal() {
    const uint32_t sequence = Get32(kSequence1) + 1;
    Put32(kSequence1, sequence);
    Put32(kSequence2, sequence);
    uint8_t head[kChecksumField + 4];
    h_.Read(0, head, sizeof(head));
    Put32(kChecksumField, HiveBaseBlockChecksum(head));
  }

 private:
  PagedHive& h_;
};

// A new value's name as stored: Latin-1 when every character fits in a
// byte, else UTF-16LE.
std::string StoredName(const std::string& name, bool* compressed) {
  const std::string units = ToUtf16Le(name);
  *compressed = true;
  std::string latin1;
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    if (units[i + 1] != '\0') *compressed = false;
    latin1.push_back(units[i]);
  }
  return *compressed ? latin1 : units;
}

// How a new value's data is laid out.
struct Layout {
  std::string name;
  bool compressed = false;
  size_t segments = 0;  // big data: the number of segments; 0 otherwise
  bool ownCell = false;  // one data cell (not inline, not big data)
};

}  // namespace

bool WriteValueCells(PagedHive* hive, size_t node, const std::vector<ValueCell>& values) {
  if (hive->size() < kBaseBlockSize) return false;
  Image image(hive);
  if (hive->size() < image.End()) return false;
  const bool bigData = image.Get32(kMinorVersion) >= kFirstBigDataVersion;
  size_t key = 0, keyLength = 0;
  if (!image.Allocated(node, kKeyName, &key, &keyLength) || !image.Signed(key, "nk")) return false;

  // The key's values now.
  std::vector<uint32_t> old;
  const uint32_t oldList = image.Get32(key + kKeyValueList);
  const uint32_t oldCount = image.Get32(key + kKeyValueCount);
  if (oldCount > 0) {
    size_t list = 0, listLength = 0;
    if (!image.AllocatedRelative(oldList, 0, &list, &listLength) || oldCount > listLength / 4) return false;
    for (size_t i = 0; i < oldCount; ++i) old.push_back(image.Get32(list + 4 * i));
  }

  // The new cells: for each new value its value cell and data, then the list.
  std::vector<Layout> layouts(values.size());
  std::vector<size_t> sizes;
  for (size_t i = 0; i < values.size(); ++i) {
    const ValueCell& v = values[i];
    if (v.keep != 0) {
      size_t data = 0, length = 0;
      if (std::find(old.begin(), old.end(), v.keep - kBaseBlockSize) == old.end() ||
          !image.Allocated(v.keep, kValueName, &data, &length) || !image.Signed(data, "vk"))
        return false;
      continue;
    }
    Layout& l = layouts[i];
    l.name = StoredName(v.name, &l.compressed);
    sizes.push_back(kValueName + l.name.size());
    if (v.data.size() > kBigDataSegmentSize && bigData) {
      l.segments = (v.data.size() + kBigDataSegmentSize - 1) / kBigDataSegmentSize;
      if (l.segments > kMaxSegments) return false;
      for (size_t s = 0; s < l.segments; ++s)
        sizes.push_back(std::min(kBigDataSegmentSize, v.data.size() - s * kBigDataSegmentSize));
      sizes.push_back(l.segments * 4);
      sizes.push_back(kBigDataRecord);
    } else if (v.data.size() > kInlineLimit) {
      if (v.data.size() >= kDataInline) return false;
      l.ownCell = true;
      sizes.push_back(v.data.size());
    }
  }
  if (!values.empty()) sizes.push_back(values.size() * 4);
  const std::vector<uint32_t> cells = sizes.empty() ? std::vector<uint32_t>{} : image.Reserve(sizes);

  // Fill them, and note the longest name and data of the whole list.
  size_t next = 0;
  std::vector<uint32_t> entries;
  uint32_t longestName = 0;
  uint32_t longestData = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const ValueCell& v = values[i];
    if (v.keep != 0) {
      const size_t vk = v.keep + 4;
      const uint32_t nameLength = image.Get16(vk + kValueNameLength);
      const bool compressed = (image.Get16(vk + kValueFlags) & kValueNameCompressed) != 0;
      longestName = std::max(longestName, compressed ? nameLength * 2 : nameLength);
      longestData = std::max(longestData, image.Get32(vk + kValueDataLength) & ~kDataInline);
      entries.push_back(static_cast<uint32_t>(v.keep - kBaseBlockSize));
      continue;
    }
    const Layout& l = layouts[i];
    const uint32_t vkCell = cells[next++];
    const size_t vk = image.At(vkCell);
    image.PutBytes(vk, "vk");
    image.Put16(vk + kValueNameLength, static_cast<uint16_t>(l.name.size()));
    image.Put32(vk + kValueType, v.type);
    image.Put16(vk + kValueFlags, l.compressed ? kValueNameCompressed : 0);
    image.PutBytes(vk + kValueName, l.name);
    const uint32_t length = static_cast<uint32_t>(v.data.size());
    if (l.segments > 0) {
      const size_t first = next;
      next += l.segments;
      const uint32_t listCell = cells[next++];
      const uint32_t recordCell = cells[next++];
      for (size_t s = 0; s < l.segments; ++s) {
        image.PutBytes(image.At(cells[first + s]), v.data.substr(s * kBigDataSegmentSize, kBigDataSegmentSize));
        image.Put32(image.At(listCell) + 4 * s, cells[first + s]);
      }
      const size_t record = image.At(recordCell);
      image.PutBytes(record, "db");
      image.Put16(record + 2, static_cast<uint16_t>(l.segments));
      image.Put32(record + 4, listCell);
      image.Put32(vk + kValueDataLength, length);
      image.Put32(vk + kValueDataOffset, recordCell);
    } else if (l.ownCell) {
      const uint32_t dataCell = cells[next++];
      image.PutBytes(image.At(dataCell), v.data);
      image.Put32(vk + kValueDataLength, length);
      image.Put32(vk + kValueDataOffset, dataCell);
    } else {
      std::string inlined = v.data;
      inlined.resize(kInlineLimit, '\0');
      image.Put32(vk + kValueDataLength, length | kDataInline);
      image.PutBytes(vk + kValueDataOffset, inlined);
    }
    longestName = std::max(longestName, static_cast<uint32_t>(ToUtf16Le(v.name).size()));
    longestData = std::max(longestData, length);
    entries.push_back(vkCell);
  }
  uint32_t newList = kNoCell;
  if (!values.empty()) {
    newList = cells[next++];
    for (size_t i = 0; i < entries.size(); ++i) image.Put32(image.At(newList) + 4 * i, entries[i]);
  }

  // The key takes the new list; the old list and the values dropped go.
  image.Put32(key + kKeyValueCount, static_cast<uint32_t>(values.size()));
  image.Put32(key + kKeyValueList, newList);
  image.Put32(key + kKeyMaxValueName, longestName);
  image.Put32(key + kKeyMaxValueData, longestData);
  if (oldCount > 0) image.Free(oldList);
  for (uint32_t cell : old) {
    if (std::find(entries.begin(), entries.end(), cell) != entries.end()) continue;
    size_t vk = 0, vkLength = 0;
    if (!image.AllocatedRelative(cell, kValueName, &vk, &vkLength) || !image.Signed(vk, "vk")) continue;
    const uint32_t length = image.Get32(vk + kValueDataLength);
    const uint32_t data = image.Get32(vk + kValueDataOffset);
    image.Free(cell);
    if ((length & kDataInline) != 0 || length == 0) continue;
    size_t record = 0, recordLength = 0;
    if (bigData && length > kBigDataSegmentSize &&
        image.AllocatedRelative(data, kBigDataRecord, &record, &recordLength) && image.Signed(record, "db")) {
      const size_t count = image.Get16(record + 2);
      size_t list = 0, listLength = 0;
      if (image.AllocatedRelative(image.Get32(record + 4), 0, &list, &listLength) && count <= listLength / 4) {
        for (size_t s = 0; s < count; ++s) image.Free(image.Get32(list + 4 * s));
        image.Free(image.Get32(record + 4));
      }
    }
    image.Free(data);
  }
  image.Seal();
  return !hive->failed();
}

bool WriteValueCells(std::string* bytes, size_t node, const std::vector<ValueCell>& values) {
  PagedHive hive(bytes->size(), [bytes](uint64_t offset, char* out, size_t size) {
    std::memcpy(out, bytes->data() + offset, size);
    return true;
  });
  if (!WriteValueCells(&hive, node, values)) return false;
  bytes->resize(static_cast<size_t>(hive.size()));
  for (const auto& [offset, page] : hive.pages()) {
    if (!page.written || offset >= hive.size()) continue;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(PagedHive::kPageSize, hive.size() - offset));
    std::memcpy(bytes->data() + offset, page.bytes.data(), length);
  }
  return true;
}

}  // namespace platform
