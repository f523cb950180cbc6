/*
 * Reads and writes hive transaction logs and replays them into a hive image. ReadEntry checks one
 * entry's signature, size, both Marvin32 hashes and page bounds. ReadLog chains valid entries
 * while their sequence numbers rise by one. ReplayHiveLogs picks a base block through
 * PickBaseBlock, gathers the entries of every log and copies their pages into the bins in sequence
 * order. HiveLogStart and HiveLogEntry build the same layout ReadEntry accepts, and
 * ReadLoggedChanges walks one log strictly to report the bins pages it covers.
 */
#include "hive_log.h"

#include <algorithm>
#include <cstring>

#include "hive_format.h"
#include "little_endian.h"

namespace platform {
namespace {

using namespace hive_format;

// A log's base block is 512 bytes against a hive's 4096, yet the checksum at 0x1FC still falls
// inside it; PickBaseBlock pads it back to kBaseBlockSize with zeros.
constexpr size_t kLogBaseBlockSize = 512;
constexpr size_t kFileTypeOffset = 28;  // base block field
constexpr uint32_t kLogFileType = 6;
// Entry header: signature at 0, size at 4, sequence at 12, bins size at 16, page count at 20, hash
// of the body at 24, hash of the first 32 bytes at 32; page references start at 40.
constexpr size_t kEntryHeaderSize = 40;
// Bytes 0..31 include hash 1 at 24 but not hash 2 at 32, so hash 1 has to be set before hash 2 is
// computed.
constexpr size_t kEntryHash2Length = 32;
constexpr size_t kEntryAlignment = 512;
constexpr size_t kPageReferenceSize = 8;
// ReadEntry refuses a larger bins size before ReplayHiveLogs resizes anything to it.
constexpr uint32_t kMaxBinsSize = 1U << 30;  // far above any real SYSTEM or SOFTWARE hive

// Callers pass only 9, 19, 20 and 27; n must stay within 1..31, since a shift by 32 is undefined.
uint32_t RotateLeft(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One mixing round over the two state words, run once per 4-byte word and twice at the end by
// Marvin32.
void MarvinBlock(uint32_t& p0, uint32_t& p1) {
  p1 ^= p0;
  p0 = RotateLeft(p0, 20);
  p0 += p1;
  p1 = RotateLeft(p1, 9);
  p1 ^= p0;
  p0 = RotateLeft(p0, 27);
  p0 += p1;
  p1 = RotateLeft(p1, 19);
}

// Used for hive and log base blocks alike; sequence numbers and file type are left to callers.
bool ValidBaseBlock(const uint8_t* block) {
  return std::memcmp(block, "regf", 4) == 0 &&
         HiveBaseBlockChecksum(block) == byteorder::GetLe32(block + kChecksumOffset);
}

// data points into the log string, so a Page is usable only while that string lives.
struct Page {
  uint32_t offset;  // into the hive bins
  uint32_t size;
  const uint8_t* data;
};

struct LogEntry {
  uint32_t sequence;
  uint32_t binsSize;
  std::vector<Page> pages;
};

// One entry at `p` with `room` bytes left in the log; false when it is no
// valid entry (which ends the log).
bool ReadEntry(const uint8_t* p, size_t room, LogEntry* entry, size_t* size) {
  // A room under 40 also covers a log that ends exactly here (room 0), which is how ReadLog's loop
  // stops.
  if (room < kEntryHeaderSize || std::memcmp(p, "HvLE", 4) != 0) return false;
  *size = byteorder::GetLe32(p + 4);
  // The size must be a multiple of 512 and fit the rest of the log: 1000, or 1<<20 in a small log,
  // is refused.
  if (*size < kEntryHeaderSize || *size % kEntryAlignment != 0 || *size > room) return false;
  // Both hashes are checked before any later field is trusted, so a torn or altered entry ends the
  // log here.
  if (Marvin32(p + kEntryHeaderSize, *size - kEntryHeaderSize, kHiveLogHashSeed) != byteorder::GetLe64(p + 24) ||
      Marvin32(p, kEntryHash2Length, kHiveLogHashSeed) != byteorder::GetLe64(p + 32))
    return false;
  entry->sequence = byteorder::GetLe32(p + 12);
  entry->binsSize = byteorder::GetLe32(p + 16);
  const uint32_t count = byteorder::GetLe32(p + 20);
  if (entry->binsSize % kBinAlignment != 0 || entry->binsSize > kMaxBinsSize) return false;
  // Bounds count by the 8-byte references that fit after the header; a 512-byte entry holds at
  // most (512 - 40) / 8 = 59.
  if (count > (*size - kEntryHeaderSize) / kPageReferenceSize) return false;
  // 64-bit so count times 8 and the running sum of page sizes cannot wrap; page data follows all
  // references, in reference order.
  uint64_t at = kEntryHeaderSize + uint64_t{count} * kPageReferenceSize;
  entry->pages.clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* reference = p + kEntryHeaderSize + size_t{i} * kPageReferenceSize;
    const Page page{byteorder::GetLe32(reference), byteorder::GetLe32(reference + 4), p + at};
    // Each page is non-empty, inside the entry's bins size and inside the entry itself;
    // ReplayHiveLogs relies on the bins bound for its memcpy.
    if (page.size == 0 || uint64_t{page.offset} + page.size > entry->binsSize || at + page.size > *size) return false;
    at += page.size;
    entry->pages.push_back(page);
  }
  return true;
}

// The valid entries of one log, in file order, while their sequence numbers
// follow each other.
std::vector<LogEntry> ReadLog(const std::string& log) {
  std::vector<LogEntry> entries;
  const auto* data = reinterpret_cast<const uint8_t*>(log.data());
  if (log.size() < kLogBaseBlockSize || !ValidBaseBlock(data) ||
      byteorder::GetLe32(data + kFileTypeOffset) != kLogFileType)
    return entries;
  size_t at = kLogBaseBlockSize;
  LogEntry entry;
  size_t size = 0;
  while (ReadEntry(data + at, log.size() - at, &entry, &size)) {
    // A break in the numbers ends the log; valid entries after it are dropped.
    if (!entries.empty() && entry.sequence != entries.back().sequence + 1) break;
    entries.push_back(entry);
    at += size;
  }
  return entries;
}

// The base block to recover with: the hive's own when it is intact, else the
// one of the valid log with the highest primary sequence number.
bool PickBaseBlock(const std::string& hive, const std::vector<std::string>& logs, std::string* base) {
  // An intact hive base block wins even when a log holds a newer one.
  if (hive.size() >= kBaseBlockSize && ValidBaseBlock(reinterpret_cast<const uint8_t*>(hive.data()))) {
    *base = hive.substr(0, kBaseBlockSize);
    return true;
  }
  bool found = false;
  uint32_t best = 0;
  for (const auto& log : logs) {
    const auto* data = reinterpret_cast<const uint8_t*>(log.data());
    if (log.size() < kLogBaseBlockSize || !ValidBaseBlock(data) ||
        byteorder::GetLe32(data + kFileTypeOffset) != kLogFileType)
      continue;
    const uint32_t sequence = byteorder::GetLe32(data + kPrimarySequenceOffset);
    // Ties keep the first such log in the vector's order.
    if (found && sequence <= best) continue;
    found = true;
    best = sequence;
    *base = log.substr(0, kLogBaseBlockSize);
  }
  if (!found) return false;
  // The file type is reset so the block reads as a hive's; ReplayHiveLogs recomputes the checksum
  // at the end.
  base->resize(kBaseBlockSize, '\0');
  byteorder::PutLe32(base->data() + kFileTypeOffset, 0);  // a primary file again
  return true;
}

}  // namespace

// Takes the data as little-endian 4-byte words, folds the 0 to 3 remaining bytes into one last
// word with a 0x80 byte just above them, then runs two closing rounds; the single byte 0xAF gives
// the last word 0x80AF.
uint64_t Marvin32(const uint8_t* data, size_t length, uint64_t seed) {
  uint32_t p0 = static_cast<uint32_t>(seed);
  uint32_t p1 = static_cast<uint32_t>(seed >> 32);
  for (; length >= 4; data += 4, length -= 4) {
    p0 += byteorder::GetLe32(data);
    MarvinBlock(p0, p1);
  }
  uint32_t last = 0x80;
  if (length == 1) last = 0x8000U | data[0];
  if (length == 2) last = 0x800000U | byteorder::GetLe16(data);
  if (length == 3) last = 0x80000000U | (uint32_t{data[2]} << 16) | byteorder::GetLe16(data);
  p0 += last;
  MarvinBlock(p0, p1);
  MarvinBlock(p0, p1);
  return (uint64_t{p1} << 32) | p0;
}

// The checksum field itself is outside the XOR; callers store the result at kChecksumOffset.
uint32_t HiveBaseBlockChecksum(const uint8_t* block) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kChecksumOffset; i += 4) sum ^= byteorder::GetLe32(block + i);
  if (sum == 0xFFFFFFFF) sum = 0xFFFFFFFE;
  if (sum == 0) sum = 1;
  return sum;
}

// Equal numbers mean the last write finished; a hive shorter than its base block is never clean.
bool IsCleanHive(const std::string& bytes) {
  if (bytes.size() < kBaseBlockSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  return ValidBaseBlock(p) &&
         byteorder::GetLe32(p + kPrimarySequenceOffset) == byteorder::GetLe32(p + kSecondarySequenceOffset);
}

// The hive's fields up to the checksum, sequence numbers included, are kept; the checksum is
// recomputed after the file type changes.
std::string HiveLogStart(const std::string& hiveBaseBlock) {
  std::string log = hiveBaseBlock.substr(0, kLogBaseBlockSize);
  log.resize(kLogBaseBlockSize, '\0');
  auto* block = reinterpret_cast<uint8_t*>(log.data());
  byteorder::PutLe32(block + kFileTypeOffset, kLogFileType);
  byteorder::PutLe32(block + kChecksumOffset, HiveBaseBlockChecksum(block));
  return log;
}

// The size is rounded up to 512: one 4096-byte page gives 40 + 8 + 4096 = 4144, stored as 4608
// with zero padding that hash 1 also covers.
std::string HiveLogEntry(uint32_t sequence, uint32_t binsSize, const std::vector<HivePage>& pages) {
  size_t size = kEntryHeaderSize + pages.size() * kPageReferenceSize;
  for (const HivePage& page : pages) size += page.data.size();
  size = (size + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment;
  std::string entry(size, '\0');
  char* p = entry.data();
  std::memcpy(p, "HvLE", 4);
  byteorder::PutLe32(p + 4, static_cast<uint32_t>(size));
  byteorder::PutLe32(p + 12, sequence);
  byteorder::PutLe32(p + 16, binsSize);
  byteorder::PutLe32(p + 20, static_cast<uint32_t>(pages.size()));
  size_t at = kEntryHeaderSize + pages.size() * kPageReferenceSize;
  for (size_t i = 0; i < pages.size(); ++i) {
    byteorder::PutLe32(p + kEntryHeaderSize + i * kPageReferenceSize, pages[i].offset);
    byteorder::PutLe32(p + kEntryHeaderSize + i * kPageReferenceSize + 4, static_cast<uint32_t>(pages[i].data.size()));
    std::memcpy(p + at, pages[i].data.data(), pages[i].data.size());
    at += pages[i].data.size();
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(p);
  // Hash 1 first, since hash 2's 32 bytes include it.
  byteorder::PutLe64(p + 24, Marvin32(bytes + kEntryHeaderSize, size - kEntryHeaderSize, kHiveLogHashSeed));
  byteorder::PutLe64(p + 32, Marvin32(bytes, kEntryHash2Length, kHiveLogHashSeed));
  return entry;
}

// Unlike ReadLog, a damaged or out-of-order entry fails the whole call, and the first entry must
// carry the base block's secondary number.
bool ReadLoggedChanges(const std::string& log, LoggedChanges* changes) {
  const auto* data = reinterpret_cast<const uint8_t*>(log.data());
  if (log.size() < kLogBaseBlockSize || !ValidBaseBlock(data) ||
      byteorder::GetLe32(data + kFileTypeOffset) != kLogFileType)
    return false;
  *changes = LoggedChanges{};
  changes->baseSequence = byteorder::GetLe32(data + kSecondarySequenceOffset);
  changes->nextSequence = changes->baseSequence;
  changes->binsSize = byteorder::GetLe32(data + kBinsSizeField);
  size_t at = kLogBaseBlockSize;
  LogEntry entry;
  size_t size = 0;
  while (at < log.size()) {
    if (!ReadEntry(data + at, log.size() - at, &entry, &size) || entry.sequence != changes->nextSequence) return false;
    for (const Page& page : entry.pages) {
      // Each page is widened to the 4096-byte pages it touches: offset 0x1800 with size 0x1000
      // adds 0x1000 and 0x2000.
      for (uint32_t offset = page.offset / kBinAlignment * kBinAlignment; offset < page.offset + page.size;
           offset += kBinAlignment)
        changes->pages.push_back(offset);
    }
    changes->nextSequence = entry.sequence + 1;
    // With no entry, binsSize stays the base block's.
    changes->binsSize = entry.binsSize;
    at += size;
  }
  std::sort(changes->pages.begin(), changes->pages.end());
  changes->pages.erase(std::unique(changes->pages.begin(), changes->pages.end()), changes->pages.end());
  return true;
}

// *hive is assigned only in the last step, so every false return leaves it as given.
bool ReplayHiveLogs(std::string* hive, const std::vector<std::string>& logs) {
  std::string base;
  if (!PickBaseBlock(*hive, logs, &base)) return false;
  const uint32_t secondary = byteorder::GetLe32(base.data() + kSecondarySequenceOffset);

  // Entries from the last completed write on, ordered, one per number.
  std::vector<LogEntry> entries;
  for (const auto& log : logs) {
    // Entries below the secondary number describe writes already in the file.
    for (auto& entry : ReadLog(log))
      if (entry.sequence >= secondary) entries.push_back(std::move(entry));
  }
  // Stable, so for a number found in both logs the earlier log's copy comes first and is the one
  // used.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.sequence < b.sequence; });
  // The first entry must be the last completed write or the interrupted one;
  // a gap would leave the hive between two states.
  if (entries.empty() || entries.front().sequence > secondary + 1) return false;

  // The hive bins grow only by what was written into them, and every write
  // since the last complete one is in the logs: an entry claiming more than
  // the hive's bins and the logs' pages together is refused before anything
  // is allocated.
  const uint64_t held = hive->size() > kBaseBlockSize ? hive->size() - kBaseBlockSize : 0;
  uint64_t logged = 0;
  for (const LogEntry& entry : entries) {
    for (const Page& page : entry.pages) logged += page.size;
  }
  // A 0x5000-byte hive holds 0x4000 of bins; with 0x2000 of logged pages no entry may claim more
  // than 0x6000.
  const uint64_t maxBinsSize = held + logged;
  for (const LogEntry& entry : entries) {
    if (entry.binsSize > maxBinsSize) return false;
  }

  std::string bins = held > 0 ? hive->substr(kBaseBlockSize) : std::string();
  uint32_t last = entries.front().sequence;
  uint32_t binsSize = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LogEntry& entry = entries[i];
    // A repeated number is skipped; the first gap stops the replay and later entries go unused.
    if (i > 0 && entry.sequence == last) continue;
    if (i > 0 && entry.sequence != last + 1) break;
    last = entry.sequence;
    binsSize = entry.binsSize;
    // Resizing to the entry's size first keeps each page inside bins, as ReadEntry bounded offset
    // plus size by it.
    bins.resize(binsSize, '\0');
    for (const Page& page : entry.pages) std::memcpy(bins.data() + page.offset, page.data, page.size);
  }
  auto* block = reinterpret_cast<uint8_t*>(base.data());
  // Both numbers become last + 1, which makes the result clean for IsCleanHive: entries S and S+1
  // give S+2.
  byteorder::PutLe32(block + kPrimarySequenceOffset, last + 1);
  byteorder::PutLe32(block + kSecondarySequenceOffset, last + 1);
  byteorder::PutLe32(block + kBinsSizeField, binsSize);
  byteorder::PutLe32(block + kChecksumOffset, HiveBaseBlockChecksum(block));
  *hive = base + bins;
  return true;
}

}  // namespace platform
