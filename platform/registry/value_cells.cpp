/*
 * Replaces a key's whole value list inside a paged hive image. It reads the current list and plans
 * cells for each new value: the value cell, then one data cell, or big-data segments with a
 * segment list and a "db" record, or nothing for inline data. It reserves all cells in one Reserve
 * call and fills them in that same order. It then writes the new list and updates the key's count,
 * list, longest name and longest data. Last, it frees the old list and every old value that is not
 * kept, together with its data cells. The string overload wraps the bytes in a PagedHive and
 * copies the written pages back.
 */
#include "value_cells.h"

#include <algorithm>
#include <cstring>

#include "code_page.h"
#include "hive_format.h"
#include "hive_log.h"
#include "little_endian.h"
#include "hive_cells.h"
#include "paged_hive.h"

namespace platform {
namespace {

using namespace hive_format;

// Big data is used only when the base block's minor version is 4 or more.
constexpr size_t kMinorVersion = 0x18;  // base block field
constexpr uint32_t kFirstBigDataVersion = 4;  // format 1.4
// The segment count is stored in a 16-bit field of the "db" record.
constexpr size_t kMaxSegments = 0xFFFF;
// Offsets inside a key cell's data.
constexpr size_t kKeyMaxValueName = 0x3C;
constexpr size_t kKeyMaxValueData = 0x40;

// A new value's name as stored: Latin-1 when every character fits in a
// byte, else UTF-16LE.
std::string StoredName(const std::string& name, bool* compressed) {
  // A name whose UTF-16 units all have a zero high byte is stored compressed. For example,
  // "Straße" qualifies because ß is U+00DF.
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
  HiveCells image(hive);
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
    // The old list must hold oldCount 4-byte entries.
    if (!image.AllocatedRelative(oldList, 0, &list, &listLength) || oldCount > listLength / 4) return false;
    for (size_t i = 0; i < oldCount; ++i) old.push_back(image.Get32(list + 4 * i));
  }

  // The new cells: for each new value its value cell and data, then the list.
  std::vector<Layout> layouts(values.size());
  // The order of `sizes` must match how the fill loop takes `cells`. For each new value: its vk
  // cell, then its segments, segment list and record, or its data cell. The value list comes last.
  std::vector<size_t> sizes;
  for (size_t i = 0; i < values.size(); ++i) {
    const ValueCell& v = values[i];
    if (v.keep != 0) {
      size_t data = 0, length = 0;
      // `keep` is a file offset, while the list stores relative offsets. A kept value must be in
      // the old list and be a "vk" cell, and it reserves no new cells.
      if (std::find(old.begin(), old.end(), v.keep - kBaseBlockSize) == old.end() ||
          !image.Allocated(v.keep, kValueName, &data, &length) || !image.Signed(data, "vk"))
        return false;
      continue;
    }
    Layout& l = layouts[i];
    l.name = StoredName(v.name, &l.compressed);
    sizes.push_back(kValueName + l.name.size());
    if (v.data.size() > kBigDataSegmentSize && bigData) {
      // Rounds up. For example, data of 2.5 segments gives 3 segments, and the last one holds the
      // remainder.
      l.segments = (v.data.size() + kBigDataSegmentSize - 1) / kBigDataSegmentSize;
      if (l.segments > kMaxSegments) return false;
      for (size_t s = 0; s < l.segments; ++s)
        sizes.push_back(std::min(kBigDataSegmentSize, v.data.size() - s * kBigDataSegmentSize));
      sizes.push_back(l.segments * 4);
      sizes.push_back(kBigDataRecord);
    } else if (v.data.size() > kInlineLimit) {
      // Lengths that reach the kDataInline bit cannot be told apart from inline data, so they are
      // refused.
      if (v.data.size() >= kDataInline) return false;
      l.ownCell = true;
      sizes.push_back(v.data.size());
    }
  }
  // The new list has one entry for every value, kept or new.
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
      // The longest name is counted in UTF-16 bytes, so a compressed name's length is doubled.
      longestName = std::max(longestName, compressed ? nameLength * 2 : nameLength);
      // The inline flag is masked off so that only the data length counts.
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
      // Short data is zero-padded to kInlineLimit and stored in the offset field itself, with its
      // length flagged kDataInline.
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
  // The old list is freed only after the key points at the new one.
  if (oldCount > 0) image.Free(oldList);
  for (uint32_t cell : old) {
    if (std::find(entries.begin(), entries.end(), cell) != entries.end()) continue;
    size_t vk = 0, vkLength = 0;
    // Old entries that are no longer valid "vk" cells are skipped rather than failing the write.
    if (!image.AllocatedRelative(cell, kValueName, &vk, &vkLength) || !image.Signed(vk, "vk")) continue;
    const uint32_t length = image.Get32(vk + kValueDataLength);
    const uint32_t data = image.Get32(vk + kValueDataOffset);
    image.Free(cell);
    if ((length & kDataInline) != 0 || length == 0) continue;
    size_t record = 0, recordLength = 0;
    // A "db" record has its segments and segment list freed here. The record itself, or a plain
    // data cell, is freed below.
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
  // Errors from writes or reservations surface only through `hive->failed()` after sealing.
  image.Seal();
  return !hive->failed();
}

bool WriteValueCells(std::string* bytes, size_t node, const std::vector<ValueCell>& values) {
  PagedHive hive(bytes->size(), [bytes](uint64_t offset, char* out, size_t size) {
    std::memcpy(out, bytes->data() + offset, size);
    return true;
  });
  if (!WriteValueCells(&hive, node, values)) return false;
  // The string is resized to the hive's possibly grown size first. Only written pages are copied,
  // and the last one is clipped at the end.
  bytes->resize(static_cast<size_t>(hive.size()));
  for (const auto& [offset, page] : hive.pages()) {
    if (!page.written || offset >= hive.size()) continue;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(PagedHive::kPageSize, hive.size() - offset));
    std::memcpy(bytes->data() + offset, page.bytes.data(), length);
  }
  return true;
}

}  // namespace platform
