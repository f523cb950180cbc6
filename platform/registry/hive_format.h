// The layout of a hive file, shared by the code that reads, checks and
// writes hives: the base block's fields (offsets in the file), the bins'
// header fields (offsets in a bin), and the fields of key, value, big-data
// and list cells (offsets in a cell's data, after its size field). Cell
// offsets kept in the hive count from the end of the base block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::hive_format {

// The base block.
constexpr size_t kBaseBlockSize = 0x1000;
constexpr size_t kPrimarySequenceOffset = 0x04;
constexpr size_t kSecondarySequenceOffset = 0x08;
constexpr size_t kMajorVersionField = 0x14;
constexpr size_t kRootCellField = 0x24;
constexpr size_t kBinsSizeField = 0x28;
constexpr size_t kChecksumOffset = 0x1FC;

// The bins.
constexpr size_t kBinAlignment = 0x1000;
constexpr size_t kBinHeaderSize = 0x20;
constexpr size_t kBinOffsetField = 0x04;
constexpr size_t kBinSizeField = 0x08;
constexpr size_t kCellGranularity = 4;
constexpr uint32_t kNoCell = 0xFFFFFFFF;  // an empty list or value reference

// A key cell ("nk").
constexpr size_t kKeyFlags = 0x02;
constexpr size_t kKeyTime = 0x04;
constexpr size_t kKeySubkeyCount = 0x14;
constexpr size_t kKeySubkeyList = 0x1C;
constexpr size_t kKeyValueCount = 0x24;
constexpr size_t kKeyValueList = 0x28;
constexpr size_t kKeyNameLength = 0x48;
constexpr size_t kKeyName = 0x4C;
constexpr uint16_t kCompressedName = 0x0020;  // the name is stored one byte per unit, Latin-1

// A value cell ("vk").
constexpr size_t kValueNameLength = 0x02;
constexpr size_t kValueDataLength = 0x04;
constexpr size_t kValueDataOffset = 0x08;
constexpr size_t kValueType = 0x0C;
constexpr size_t kValueFlags = 0x10;
constexpr size_t kValueName = 0x14;
constexpr uint16_t kValueNameCompressed = 0x0001;  // the name is stored one byte per unit
constexpr uint32_t kDataInline = 0x80000000;       // up to 4 bytes kept in the offset field
constexpr size_t kInlineLimit = 4;

// A big-data record ("db"): its segment count and the cell listing the segments.
constexpr size_t kBigDataCount = 0x02;
constexpr size_t kBigDataList = 0x04;
constexpr size_t kBigDataRecord = 0x08;

// Sub-key lists ("lf", "lh", "li", "ri"): signature and count, then entries.
constexpr size_t kListHeader = 4;
constexpr size_t kHintLength = 4;  // an "lf" entry's hint: the name's first characters

}  // namespace platform::hive_format
