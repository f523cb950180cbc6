/*
 * Reads registry hive keys and values on demand from a read-only mapping of the file. Open checks
 * the base block, maps the base block plus the declared hive bins, and requires the root offset to
 * be a key cell. Every lookup goes through CellAt, which asks BinAt for the bin covering an
 * offset. BinAt walks that bin's cell chain once, records where its allocated cells begin and
 * caches the result in bins_ and binOfPage_, so later cells in the same bin cost no second walk.
 * Read copies bytes out of the mapping and counts each page the first time this reader touches it,
 * which feeds HivePagesRead.
 */
#include "hive_reader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "code_page.h"
#include "hive_format.h"
#include "key_name.h"
#include "little_endian.h"
#include "read_write_all.h"

namespace platform {
namespace {

using namespace hive_format;

// The unit of page accounting for touched_ and g_pagesRead; the constructor sizes touched_ as end_
// divided by it.
constexpr uint64_t kPageSize = 0x1000;
// A bin's header is looked for this far before the cell in question.
constexpr uint64_t kMaxBinScan = uint64_t{16} << 20;
// Index roots nest at most this deep.
constexpr int kMaxIndexDepth = 8;
// The last 4 bytes of a big-data segment's cell are not data.
constexpr size_t kSegmentTail = 4;

// Shared by every reader in the process: Read adds one per page the first time each reader touches
// it, and HivePagesRead reports the total.
std::atomic<uint64_t> g_pagesRead{0};

// Little-endian field readers over copied cell bytes; callers must first check that `at` plus the
// field's width lies within `data`.
uint32_t Get32(const std::string& data, size_t at) { return byteorder::GetLe32(data.data() + at); }
uint16_t Get16(const std::string& data, size_t at) { return byteorder::GetLe16(data.data() + at); }
// A cell shorter than two bytes carries no tag, so it matches no signature.
bool Signed(const std::string& data, const char* signature) {
  return data.size() >= 2 && data[0] == signature[0] && data[1] == signature[1];
}

// A stored name in this code page, up to its first zero character as hivex
// gives it; false for UTF-16 that does not decode (a lone surrogate, an odd
// byte).
bool DecodeName(std::string_view stored, bool latin1, std::string* out) {
  out->clear();
  out->reserve(stored.size() * 2);
  if (latin1) {
    for (unsigned char c : stored) {
      if (c == 0) break;
      EncodeUtf8(c, out);
    }
    return true;
  }
  // UTF-16 names are whole 2-byte units, so an odd byte count cannot decode.
  if (stored.size() % 2 != 0) return false;
  std::string decoded;
  for (size_t i = 0; i < stored.size(); i += 2) {
    char32_t unit = byteorder::GetLe16(stored.data() + i);
    // A low surrogate with no high surrogate before it is rejected.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    // A high surrogate needs a low one right after it. For example, 0xD83D followed by 0xDE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i then skips both units.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 4 > stored.size()) return false;
      const char32_t low = byteorder::GetLe16(stored.data() + i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    EncodeUtf8(unit, &decoded);
  }
  *out = decoded.substr(0, decoded.find('\0'));
  return true;
}

// A key cell's stored name (its length was checked) and whether it is one
// byte per character.
std::string_view StoredKeyName(const std::string& key) {
  // Valid only after KeyCell has checked the length field against the cell's size. The view points
  // into `key` and must not outlive it.
  return std::string_view(key.data() + kKeyName, Get16(key, kKeyNameLength));
}
bool Latin1KeyName(const std::string& key) { return (Get16(key, kKeyFlags) & kCompressedName) != 0; }

// A key cell's name as UTF-16 units; false when it cannot name the key
// (key_name.h).
bool KeyUnits(const std::string& key, std::u16string* units) {
  const std::string_view stored = StoredKeyName(key);
  // Names that key_name.h rejects give no units at all, so they never compare equal to a wanted
  // name.
  if (KeyNameFault(stored, Latin1KeyName(key)) != nullptr) return false;
  units->clear();
  if (Latin1KeyName(key)) {
    for (unsigned char c : stored) units->push_back(c);
  } else {
    // Bytes are taken in pairs as little-endian units; the i + 1 bound keeps a lone trailing byte
    // from being read.
    for (size_t i = 0; i + 1 < stored.size(); i += 2) units->push_back(byteorder::GetLe16(stored.data() + i));
  }
  return true;
}

// Whether an "lf" entry's hint may belong to `name`: its characters agree
// with the name's first ones, compared as Windows compares names. A hint
// of zeros, or a name whose first characters do not fit in a byte, may
// belong to any name.
bool HintFits(uint32_t hint, std::u16string_view name) {
  if (hint == 0) return true;
  for (size_t i = 0; i < kHintLength; ++i) {
    // Byte i of the hint stands for character i of the name. For hint 0x00006261 and name u"AB",
    // bytes 'a' and 'b' upcase to 'A' and 'B', and the remaining zero bytes match the name's end,
    // so the hint fits.
    const char16_t stored = static_cast<char16_t>((hint >> (8 * i)) & 0xFF);
    const char16_t wanted = i < name.size() ? name[i] : u'\0';
    if (wanted > 0xFF) return true;
    if (UpcaseUnit(stored) != UpcaseUnit(wanted)) return false;
  }
  return true;
}

}  // namespace

// A snapshot of the process-wide count, taken across all readers opened so far.
uint64_t HivePagesRead() { return g_pagesRead; }

std::unique_ptr<HiveReader> HiveReader::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes. The descriptor is closed as soon as the
  // mapping exists.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  std::string head(kBaseBlockSize, '\0');
  uint64_t got = 0;
  // errno is saved across close, so the caller sees the failure of fstat or the read rather than
  // anything close sets.
  if (fstat(fd, &info) != 0 || ReadAllAt(fd, head.data(), head.size(), 0, &got) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const uint64_t bins = Get32(head, kBinsSizeField);
  // `got` is tested first, so a file shorter than the base block never reaches size -
  // kBaseBlockSize, which would wrap around. The bins must be non-empty, whole alignment units,
  // and lie within the file.
  const bool sound = got == kBaseBlockSize && head.compare(0, 4, "regf") == 0 && Get32(head, kMajorVersionField) == 1 &&
                     bins > 0 && bins % kBinAlignment == 0 && bins <= size - kBaseBlockSize;
  // Only the base block and the declared bins are mapped, so anything after the bins is out of
  // reach of Read.
  void* map = sound ? mmap(nullptr, kBaseBlockSize + bins, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  const int saved = errno;
  close(fd);  // the mapping keeps the file
  if (map == MAP_FAILED) {
    // A failed format check is reported as EINVAL; a failed mmap keeps its own errno.
    errno = sound ? saved : EINVAL;
    return nullptr;
  }
  std::unique_ptr<HiveReader> reader(
      new HiveReader(static_cast<const char*>(map), kBaseBlockSize + bins, kBaseBlockSize + Get32(head, kRootCellField)));
  std::string root;
  // The root must be a readable key cell. On failure the unique_ptr destroys the reader, which
  // unmaps the file.
  if (!reader->KeyCell(reader->root_, &root)) {
    errno = EINVAL;
    return nullptr;
  }
  return reader;
}

// touched_ and binOfPage_ hold one entry per page of the mapping, all starting as unread and
// unwalked.
HiveReader::HiveReader(const char* map, uint64_t end, size_t root)
    : map_(map), end_(end), root_(root), touched_(end / kPageSize, false), binOfPage_(end / kPageSize, 0) {}

HiveReader::~HiveReader() { munmap(const_cast<char*>(map_), end_); }

bool HiveReader::Read(uint64_t at, void* out, size_t n) {
  // Written as n > end_ - at so that at + n cannot overflow. A read of zero bytes at end_ is
  // allowed.
  if (at > end_ || n > end_ - at) return false;
  // Marks every page the copy spans: at 0x1FFE with n = 4 spans pages 1 and 2. The n > 0 test
  // keeps at + n - 1 from underflowing on an empty read.
  for (uint64_t page = at / kPageSize; n > 0 && page <= (at + n - 1) / kPageSize; ++page) {
    if (touched_[page]) continue;
    touched_[page] = true;
    ++g_pagesRead;
  }
  std::memcpy(out, map_ + at, n);
  return true;
}

const HiveReader::Bin* HiveReader::BinAt(uint64_t at) {
  // Each page of a walked bin stores 1 + that bin's index in bins_, so zero means the page has not
  // been walked yet.
  const uint64_t page = at / kBinAlignment;
  if (binOfPage_[page] != 0) return &bins_[binOfPage_[page] - 1];
  // The header is on this page or one before it; a page of a bin walked
  // before ends the search (that bin does not hold `at`).
  for (uint64_t header = page * kBinAlignment; header >= kBaseBlockSize && at - header <= kMaxBinScan;
       header -= kBinAlignment) {
    if (header / kBinAlignment != page && binOfPage_[header / kBinAlignment] != 0) return nullptr;
    char fields[kBinHeaderSize];
    if (!Read(header, fields, sizeof(fields))) return nullptr;
    // A page begins a bin only if it carries the tag and records its own offset from the start of
    // the hive bins; otherwise the search steps one page back.
    if (std::memcmp(fields, "hbin", 4) != 0 || byteorder::GetLe32(fields + kBinOffsetField) != header - kBaseBlockSize)
      continue;
    Bin bin;
    bin.start = header;
    bin.size = byteorder::GetLe32(fields + kBinSizeField);
    // The bin must be whole alignment units, fit in the mapping and actually reach `at`. A header
    // found before `at` whose bin ends earlier leaves `at` without a bin.
    if (bin.size < kBinAlignment || bin.size % kBinAlignment != 0 || bin.size > end_ - header || at >= header + bin.size)
      return nullptr;
    for (uint64_t p = header / kBinAlignment; p < (header + bin.size) / kBinAlignment; ++p) {
      if (binOfPage_[p] != 0) return nullptr;  // overlaps a bin walked before
    }
    // Its cells, each of a plausible size, must fill it exactly.
    bin.allocatedStarts.assign(bin.size / kCellGranularity, false);
    bin.sound = true;
    // Each cell's 32-bit size field, negative when the cell is allocated, leads to the next cell.
    // For example, sizes -0x20 then 0x60 mark an allocated start at the first cell and advance
    // 0x80 bytes in all.
    for (uint64_t cell = header + kBinHeaderSize; cell < header + bin.size;) {
      char field[4];
      if (header + bin.size - cell < 4 || !Read(cell, field, sizeof(field))) {
        bin.sound = false;
        break;
      }
      const int32_t raw = static_cast<int32_t>(byteorder::GetLe32(field));
      // The magnitude is computed in 64 bits, so a field holding INT32_MIN does not overflow.
      const int64_t length = raw < 0 ? -int64_t{raw} : int64_t{raw};
      // A length of 4 or less holds nothing past its size field, and a length of 0 would stop the
      // walk advancing.
      if (length <= 4 || length % kCellGranularity != 0 || static_cast<uint64_t>(length) > header + bin.size - cell) {
        bin.sound = false;
        break;
      }
      if (raw < 0) bin.allocatedStarts[(cell - header) / kCellGranularity] = true;
      cell += static_cast<uint64_t>(length);
    }
    // An unsound bin is still cached, so its pages are never walked again, but CellAt refuses
    // every cell in it.
    if (!bin.sound) bin.allocatedStarts.clear();
    bins_.push_back(std::move(bin));
    for (uint64_t p = header / kBinAlignment; p < (header + bins_.back().size) / kBinAlignment; ++p)
      binOfPage_[p] = static_cast<uint32_t>(bins_.size());
    return &bins_.back();
  }
  return nullptr;
}

bool HiveReader::CellAt(uint64_t offset, std::string* data) {
  // A cell can only begin after the first bin's header, on the cell granularity, and inside the
  // mapping.
  if (offset < kBaseBlockSize + kBinHeaderSize || offset % kCellGranularity != 0 || offset >= end_) return false;
  const Bin* bin = BinAt(offset);
  // Only an offset where the walk found an allocated cell start is accepted, so an offset into the
  // middle of a cell, or at a free cell, fails.
  if (bin == nullptr || !bin->sound || !bin->allocatedStarts[(offset - bin->start) / kCellGranularity]) return false;
  char field[4];
  if (!Read(offset, field, sizeof(field))) return false;
  // The bin's walk checked the size: negative, and within the bin.
  const size_t length = static_cast<size_t>(-int64_t{static_cast<int32_t>(byteorder::GetLe32(field))}) - 4;
  data->resize(length);
  return Read(offset + 4, data->data(), length);
}

bool HiveReader::CellAtRelative(uint32_t relative, std::string* data) {
  // Offsets stored in the hive count from the end of the base block; kNoCell marks an absent list
  // or data cell.
  return relative != kNoCell && CellAt(kBaseBlockSize + relative, data);
}

bool HiveReader::KeyCell(size_t node, std::string* data) {
  // The cell must hold the fixed fields up to the name, and the stored name length must fit in
  // what remains, which lets StoredKeyName slice the name.
  return CellAt(node, data) && data->size() >= kKeyName && Signed(*data, "nk") &&
         Get16(*data, kKeyNameLength) <= data->size() - kKeyName;
}

bool HiveReader::ValueCell(size_t value, std::string* data) {
  // The same check for a value cell, which lets ValueName slice the value's name.
  return CellAt(value, data) && data->size() >= kValueName && Signed(*data, "vk") &&
         Get16(*data, kValueNameLength) <= data->size() - kValueName;
}

bool HiveReader::ListedKeys(uint32_t list, int depth, std::vector<size_t>* out) {
  std::string cell;
  if (!CellAtRelative(list, &cell) || cell.size() < kListHeader) return false;
  // "ri" lists hold 4-byte offsets of further lists and "li" lists hold 4-byte key offsets; "lf"
  // and "lh" lists hold 8-byte pairs of a key offset and a hint or hash.
  const bool index = Signed(cell, "ri");
  const bool narrow = index || Signed(cell, "li");
  if (!narrow && !Signed(cell, "lf") && !Signed(cell, "lh")) return false;
  const size_t width = narrow ? 4 : 8;
  const size_t count = Get16(cell, 2);
  // The count must fit in the cell: with width 8 and 40 bytes after the header, at most 5 entries
  // are allowed.
  if (count > (cell.size() - kListHeader) / width) return false;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t entry = Get32(cell, kListHeader + width * i);
    if (index) {
      // Recursion stops before kMaxIndexDepth, so an index root that names itself fails instead of
      // looping.
      if (depth + 1 >= kMaxIndexDepth || !ListedKeys(entry, depth + 1, out)) return false;
      continue;
    }
    std::string key;
    // kMaxSubkeys bounds the total across all leaves of an index root, because `out` accumulates
    // over the recursion.
    if (entry == kNoCell || out->size() >= kMaxSubkeys || !KeyCell(kBaseBlockSize + entry, &key)) return false;
    out->push_back(kBaseBlockSize + entry);
  }
  return true;
}

bool HiveReader::Children(size_t node, std::vector<size_t>* out) {
  out->clear();
  std::string key;
  if (!KeyCell(node, &key)) return false;
  const uint32_t count = Get32(key, kKeySubkeyCount);
  if (count == 0) return true;
  // A list naming fewer or more keys than the key's own count is treated as damaged, and `out` is
  // emptied so no partial list is returned.
  if (count > kMaxSubkeys || !ListedKeys(Get32(key, kKeySubkeyList), 0, out) || out->size() != count) {
    out->clear();
    return false;
  }
  return true;
}

size_t HiveReader::FindChildByHash(size_t node, std::u16string_view name) {
  std::string key;
  if (!KeyCell(node, &key)) return 0;
  const uint32_t count = Get32(key, kKeySubkeyCount);
  if (count == 0 || count > kMaxSubkeys) return 0;
  // The name's hash is computed once and passed down to every leaf under an index root.
  return FindInList(Get32(key, kKeySubkeyList), name, KeyNameHash(name), 0);
}

size_t HiveReader::FindInList(uint32_t list, std::u16string_view name, uint32_t hash, int depth) {
  std::string cell;
  if (!CellAtRelative(list, &cell) || cell.size() < kListHeader) return 0;
  const size_t count = Get16(cell, 2);
  if (Signed(cell, "ri")) {
    // In an index root each entry is a 4-byte list offset; the lists are searched in order and the
    // first hit wins.
    if (count > (cell.size() - kListHeader) / 4 || depth + 1 >= kMaxIndexDepth) return 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t found = FindInList(Get32(cell, kListHeader + 4 * i), name, hash, depth + 1);
      if (found != 0) return found;
    }
    return 0;
  }
  const bool hashed = Signed(cell, "lh");
  if ((!hashed && !Signed(cell, "lf")) || count > (cell.size() - kListHeader) / 8) return 0;
  std::string key;
  std::u16string units;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t entry = Get32(cell, kListHeader + 8 * i);
    const uint32_t tag = Get32(cell, kListHeader + 8 * i + 4);
    // An "lh" entry is read only when its hash matches exactly, and an "lf" entry only when its
    // hint fits, so other keys' cells are never touched.
    if (hashed ? tag != hash : !HintFits(tag, name)) continue;
    // A candidate that cannot be read is skipped rather than ending the search, so a later entry
    // can still match.
    if (entry == kNoCell || !KeyCell(kBaseBlockSize + entry, &key) || !KeyUnits(key, &units)) continue;
    if (CompareKeyNames(units, name) == 0) return kBaseBlockSize + entry;
  }
  return 0;
}

bool HiveReader::NodeName(size_t node, std::string* out) {
  std::string key;
  // KeyNameFault is checked before decoding, so a name that decodes but cannot form a path still
  // fails.
  if (!KeyCell(node, &key) || KeyNameFault(StoredKeyName(key), Latin1KeyName(key)) != nullptr) return false;
  return DecodeName(StoredKeyName(key), Latin1KeyName(key), out);
}

int64_t HiveReader::NodeTimestamp(size_t node) {
  std::string key;
  if (!KeyCell(node, &key)) return -1;
  const uint64_t low = Get32(key, kKeyTime);
  const uint64_t high = Get32(key, kKeyTime + 4);
  // The two halves form a FILETIME. A value with the top bit set would be negative as an int64 and
  // is reported as -1.
  const auto time = static_cast<int64_t>((high << 32) | low);
  return time < 0 ? -1 : time;
}

bool HiveReader::Values(size_t node, std::vector<size_t>* out) {
  out->clear();
  std::string key;
  if (!KeyCell(node, &key)) return false;
  const uint32_t count = Get32(key, kKeyValueCount);
  if (count == 0) return true;
  std::string list;
  // A value list is a bare array of 4-byte offsets with no header; the count must fit within the
  // list cell.
  if (count > kMaxValues || !CellAtRelative(Get32(key, kKeyValueList), &list) || count > list.size() / 4) return false;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t entry = Get32(list, 4 * i);
    std::string value;
    if (entry == kNoCell || !ValueCell(kBaseBlockSize + entry, &value)) {
      out->clear();
      return false;
    }
    out->push_back(kBaseBlockSize + entry);
  }
  return true;
}

bool HiveReader::ValueName(size_t value, std::string* out) {
  std::string cell;
  if (!ValueCell(value, &cell)) return false;
  const std::string_view stored(cell.data() + kValueName, Get16(cell, kValueNameLength));
  // The compression flag chooses Latin-1 decoding over UTF-16.
  return DecodeName(stored, (Get16(cell, kValueFlags) & kValueNameCompressed) != 0, out);
}

size_t HiveReader::GetValue(size_t node, const std::string& name) {
  std::vector<size_t> values;
  if (!Values(node, &values)) return 0;
  std::string each;
  for (size_t value : values) {
    // One unreadable name ends the search with 0, even if a later value would match.
    if (!ValueName(value, &each)) return 0;
    if (strcasecmp(each.c_str(), name.c_str()) == 0) return value;
  }
  return 0;
}

bool HiveReader::ValueData(size_t value, uint32_t* type, std::string* out) {
  out->clear();
  std::string cell;
  if (!ValueCell(value, &cell)) return false;
  *type = Get32(cell, kValueType);
  const uint32_t declared = Get32(cell, kValueDataLength);
  // The inline flag bit is masked off to leave the length; with the flag set, the offset field
  // itself holds the data.
  const size_t length = declared & ~kDataInline;
  if ((declared & kDataInline) != 0) {
    if (length > kInlineLimit) return false;
    out->assign(cell.data() + kValueDataOffset, length);
    return true;
  }
  if (length > kMaxValueData) return false;
  std::string data;
  if (!CellAtRelative(Get32(cell, kValueDataOffset), &data)) return false;
  // A data cell can be larger than its declared length, so only the declared length is taken from
  // it.
  if (length <= data.size()) {
    out->assign(data.data(), length);
    return true;
  }
  // Longer than its cell: big data, the segments' data one after another.
  std::string segments;
  // A "db" record carries a segment count and the offset of a list of segment cells.
  if (data.size() < kBigDataRecord || !Signed(data, "db") || !CellAtRelative(Get32(data, kBigDataList), &segments))
    return false;
  const size_t count = Get16(data, kBigDataCount);
  if (count > segments.size() / 4) return false;
  std::string segment;
  for (size_t i = 0; i < count && out->size() < length; ++i) {
    if (!CellAtRelative(Get32(segments, 4 * i), &segment)) {
      out->clear();
      return false;
    }
    // Each segment gives its cell minus the 4 tail bytes, capped by what is still wanted. For a
    // length of 10 with two segments of 6 usable bytes, the loop takes 6 bytes, then 4, and stops.
    const size_t usable = segment.size() < kSegmentTail ? 0 : segment.size() - kSegmentTail;
    out->append(segment, 0, std::min(usable, length - out->size()));
  }
  // A record whose segments hold less than it declares gives what they hold.
  return true;
}

}  // namespace platform
