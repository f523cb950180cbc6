// Transaction logs of a dirty hive, written the way Windows writes them since
// 8.1 (file type 6, "HvLE" entries with Marvin32 hashes), for the tests of
// the layer's log replay. Hives are the files' bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace clonetest {

// A base-block field (little-endian 32 bits).
uint32_t HiveField(const std::string& hive, size_t offset);
// Sets a base-block field and the block's checksum.
void SetHiveField(std::string& hive, size_t offset, uint32_t value);
// Marks a hive as not completely written: the primary sequence number is
// the secondary one plus one.
void MarkHiveDirty(std::string& hive);

// One log entry with `sequence` holding the 4 KiB pages of the hive bins that
// differ between `before` and `after` (and `after`'s hive-bins size).
std::string HiveLogEntry(const std::string& before, const std::string& after, uint32_t sequence);
// Recomputes an entry's two hashes (after a test changed a field).
void RehashHiveLogEntry(std::string& entry);
// A log file: `hive`'s base block as a log's, then `entries`.
std::string HiveLogFile(const std::string& hive, const std::string& entries);

}  // namespace clonetest
