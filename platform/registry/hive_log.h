// Recovery of a dirty hive from its transaction logs (HIVE.LOG1, HIVE.LOG2),
// as Windows does when it loads one: a hive whose two base-block sequence
// numbers differ, or whose base block is damaged, was not written
// completely, and its last changes sit in the logs.
//
// A log (the format Windows writes since 8.1) is a 512-byte base block of
// file type 6 followed by log entries: "HvLE", entry size, flags, sequence
// number, hive-bins size, dirty-page count, two Marvin32 hashes (of the
// entry from byte 40 on, and of its first 32 bytes), the page references
// (offset into the hive bins, size) and the pages. Every field read from a
// log is bounded before use. Logs in the older format are not used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The seed of the hashes in log entries.
constexpr uint64_t kHiveLogHashSeed = 0x82EF4D887A4E55C5ULL;

// Marvin32 of `length` bytes with `seed`: the high half is the second state
// word, the low half the first.
uint64_t Marvin32(const uint8_t* data, size_t length, uint64_t seed);

// The base block's checksum: the XOR of its first 127 words (0xFFFFFFFF
// becomes 0xFFFFFFFE, 0 becomes 1).
uint32_t HiveBaseBlockChecksum(const uint8_t* block);

// True when `bytes` begins with a hive base block whose checksum is right
// and whose sequence numbers are equal.
bool IsCleanHive(const std::string& bytes);

// Replays the log entries that continue the hive (from its secondary
// sequence number on, in order, across both logs) into `hive`, which then
// has equal sequence numbers, the last entry's hive-bins size and a fresh
// checksum. A damaged base block is taken from the newest valid log. False,
// with `hive` unchanged, when no valid entry continues it, a page would fall
// outside the hive bins, or an entry claims hive bins larger than the hive's
// own and the logs' pages together (checked before any allocation).
bool ReplayHiveLogs(std::string* hive, const std::vector<std::string>& logs);

// The size of a page of the hive bins as the layer logs and writes them.
constexpr size_t kHivePageSize = 4096;

// A page of the hive bins: its offset into the bins and its bytes.
struct HivePage {
  uint32_t offset = 0;
  std::string_view data;
};

// A log file holding no entry yet: `hive`'s base block (the first 512 bytes
// of it) as a log's, file type 6 and its checksum.
std::string HiveLogStart(const std::string& hiveBaseBlock);

// One log entry with `sequence` (the secondary sequence number of the hive
// it continues), the hive-bins size after it and its pages, padded to 512
// bytes, both hashes set.
std::string HiveLogEntry(uint32_t sequence, uint32_t binsSize, const std::vector<HivePage>& pages);

// What a log holds: the sequence number in its base block, the sequence
// number the next entry must have, the hive-bins size after its last entry
// and the offsets of every page its entries hold. False when the log has no
// valid base block or an entry that is damaged or does not follow the
// previous one.
struct LoggedChanges {
  uint32_t baseSequence = 0;
  uint32_t nextSequence = 0;
  uint32_t binsSize = 0;
  std::vector<uint32_t> pages;  // offsets into the bins, ascending, each once
};
bool ReadLoggedChanges(const std::string& log, LoggedChanges* changes);

}  // namespace platform
