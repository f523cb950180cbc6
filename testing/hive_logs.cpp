/*
 * Builds transaction-log bytes for hives held in memory. The field setters keep the base-block
 * checksum current, HiveLogEntry turns the difference between two hive images into one entry, and
 * HiveLogFile puts a 512-byte log base block before concatenated entries.
 */
#include "hive_logs.h"

#include <cstring>

#include "hive_log.h"
#include "little_endian.h"

namespace clonetest {
namespace {

constexpr size_t kBaseBlock = 4096;
constexpr size_t kLogBaseBlock = 512;
constexpr size_t kPage = 4096;
constexpr size_t kEntryHeader = 40;
constexpr size_t kChecksumOffset = 508;
constexpr size_t kFileTypeOffset = 28;
constexpr uint32_t kLogFileType = 6;

}  // namespace

uint32_t HiveField(const std::string& hive, size_t offset) { return byteorder::GetLe32(hive.data() + offset); }

void SetHiveField(std::string& hive, size_t offset, uint32_t value) {
  byteorder::PutLe32(hive.data() + offset, value);
  // Recomputed after the field is written, so the checksum covers the new value.
  byteorder::PutLe32(hive.data() + kChecksumOffset,
                     platform::HiveBaseBlockChecksum(reinterpret_cast<uint8_t*>(hive.data())));
}

void MarkHiveDirty(std::string& hive) { SetHiveField(hive, 4, HiveField(hive, 8) + 1); }

std::string HiveLogEntry(const std::string& before, const std::string& after, uint32_t sequence) {
  const std::string oldBins = before.substr(kBaseBlock);
  const std::string newBins = after.substr(kBaseBlock);
  std::string references, pages;
  uint32_t count = 0;
  for (size_t at = 0; at < newBins.size(); at += kPage) {
    // A page is skipped only when it exists in both images and is identical; pages past the old
    // end are always logged.
    if (at + kPage <= oldBins.size() && oldBins.compare(at, kPage, newBins, at, kPage) == 0) continue;
    std::string reference(8, '\0');
    byteorder::PutLe32(reference.data(), static_cast<uint32_t>(at));
    byteorder::PutLe32(reference.data() + 4, kPage);
    references += reference;
    pages += newBins.substr(at, kPage);
    ++count;
  }
  std::string entry(kEntryHeader, '\0');
  entry += references + pages;
  // Padded to a multiple of 512: one changed page gives 40 + 8 + 4096 = 4144 bytes, rounded up to
  // 4608.
  entry.resize((entry.size() + kLogBaseBlock - 1) / kLogBaseBlock * kLogBaseBlock, '\0');
  std::memcpy(entry.data(), "HvLE", 4);
  byteorder::PutLe32(entry.data() + 4, static_cast<uint32_t>(entry.size()));
  byteorder::PutLe32(entry.data() + 12, sequence);
  byteorder::PutLe32(entry.data() + 16, static_cast<uint32_t>(newBins.size()));
  byteorder::PutLe32(entry.data() + 20, count);
  // Hashing comes last because both hashes cover fields set above.
  RehashHiveLogEntry(entry);
  return entry;
}

void RehashHiveLogEntry(std::string& entry) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(entry.data());
  byteorder::PutLe64(entry.data() + 24,
                     platform::Marvin32(bytes + kEntryHeader, entry.size() - kEntryHeader, platform::kHiveLogHashSeed));
  // This hash covers bytes 0 to 31, which include the data hash at 24, so it must be computed
  // second.
  byteorder::PutLe64(entry.data() + 32, platform::Marvin32(bytes, 32, platform::kHiveLogHashSeed));
}

std::string HiveLogFile(const std::string& hive, const std::string& entries) {
  std::string base = hive.substr(0, kLogBaseBlock);
  SetHiveField(base, kFileTypeOffset, kLogFileType);
  return base + entries;
}

}  // namespace clonetest
