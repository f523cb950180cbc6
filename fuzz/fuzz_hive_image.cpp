// Fuzzes the layer's checks of hive files copied from a source machine: the
// structure check before a hive is loaded, the reader of a hive's cells,
// and the replay of transaction logs into a dirty hive. The first input
// byte picks the mode:
//   even: the rest is a hive file. The reader walks every key and value it
//         can read, whatever the check says (it must never read outside the
//         file or fail other than by an error), and walks the keys a second
//         time as reg does, opening each sub-key by the name its parent
//         lists. When the check calls the hive sound, that walk by names
//         must reach every listed key by its own name, once, never deeper
//         than kMaxKeyDepth; and when hivex opens it (hivex refuses what it
//         cannot read, such as another format version, and the layer
//         reports that), its key tree must walk to its end without meeting
//         a key twice.
//   odd:  two bytes give the hive's length, then the hive, then a log. A
//         replay that succeeds must leave a clean hive.
// The harness sets the base block's checksum and each log entry's hashes
// from the bytes, so that the mutations reach the checks behind them.
#include <hivex.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hive_check.h"
#include "hive_log.h"
#include "hive_reader.h"
#include "key_name.h"

namespace {

constexpr size_t kBaseBlockBytes = 512;
constexpr size_t kChecksumOffset = 508;
constexpr size_t kEntryHeaderBytes = 40;
constexpr size_t kEntryAlignment = 512;
constexpr size_t kMaxKeysWalked = 100000;

uint32_t GetLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

void PutLe(std::string* s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void SetChecksum(std::string* block) {
  if (block->size() < kBaseBlockBytes) return;
  PutLe(block, kChecksumOffset, platform::HiveBaseBlockChecksum(reinterpret_cast<const uint8_t*>(block->data())), 4);
}

// Sets the hashes of every entry that the entry sizes chain together.
void SetEntryHashes(std::string* log) {
  size_t at = kBaseBlockBytes;
  while (at + kEntryHeaderBytes <= log->size() && log->compare(at, 4, "HvLE") == 0) {
    const uint32_t size = GetLe32(*log, at + 4);
    if (size < kEntryHeaderBytes || size % kEntryAlignment != 0 || size > log->size() - at) return;
    const auto* p = reinterpret_cast<const uint8_t*>(log->data() + at);
    PutLe(log, at + 24, platform::Marvin32(p + kEntryHeaderBytes, size - kEntryHeaderBytes, platform::kHiveLogHashSeed), 8);
    PutLe(log, at + 32, platform::Marvin32(p, 32, platform::kHiveLogHashSeed), 8);
    at += size;
  }
}

// A memory file holding `image`; -1 when it cannot be made.
int MemoryFile(const std::string& image) {
  const int fd = memfd_create("hive", 0);
  if (fd < 0) return -1;
  if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Walks every key the reader can read (each once), with its name, time,
// values, their names and data.
void WalkWithReader(const std::string& image) {
  const int fd = MemoryFile(image);
  if (fd < 0) return;
  std::unique_ptr<platform::HiveReader> reader = platform::HiveReader::Open("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (reader == nullptr) return;
  std::vector<size_t> pending = {reader->Root()};
  std::set<size_t> seen;
  std::vector<size_t> children;
  std::vector<size_t> values;
  std::string text;
  uint32_t type = 0;
  while (!pending.empty() && seen.size() < kMaxKeysWalked) {
    const size_t node = pending.back();
    pending.pop_back();
    if (!seen.insert(node).second) continue;
    reader->NodeName(node, &text);
    reader->NodeTimestamp(node);
    if (reader->Values(node, &values)) {
      for (size_t value : values) {
        if (reader->ValueName(value, &text)) reader->GetValue(node, text);
        reader->ValueData(value, &type, &text);
      }
    }
    if (reader->Children(node, &children)) pending.insert(pending.end(), children.begin(), children.end());
  }
}

void Abort(const char* what) {
  std::fprintf(stderr, "the check called a hive sound whose %s\n", what);
  std::abort();
}

// The child of `node` named `name`, found as the registry layer finds it
// (HiveSession::FindChild): by its hash in the list, else the first listed
// key whose name compares equal; 0 when none.
size_t OpenByName(platform::HiveReader& reader, size_t node, const std::vector<size_t>& children,
                  const std::string& name) {
  const std::u16string units = platform::KeyNameUnits(name);
  const size_t hashed = reader.FindChildByHash(node, units);
  if (hashed != 0) return hashed;
  std::string other;
  for (size_t child : children) {
    if (reader.NodeName(child, &other) && platform::CompareKeyNames(platform::KeyNameUnits(other), units) == 0)
      return child;
  }
  return 0;
}

// Walks the keys as reg does, from the root down by the names each key
// lists, bounded by depth and count whatever the hive holds. For a hive the
// check called `sound`, aborts when a listed name cannot be read or leads
// to a key other than the one listed, a key is reached twice, or the walk
// goes deeper than kMaxKeyDepth.
void WalkByNames(const std::string& image, bool sound) {
  const int fd = MemoryFile(image);
  if (fd < 0) return;
  std::unique_ptr<platform::HiveReader> reader = platform::HiveReader::Open("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (reader == nullptr) return;
  std::vector<std::pair<size_t, size_t>> pending = {{reader->Root(), 0}};  // a key and its depth
  std::set<size_t> seen;
  std::vector<size_t> children;
  std::string name;
  size_t walked = 0;
  while (!pending.empty() && walked++ < kMaxKeysWalked) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!seen.insert(node).second) {
      if (sound) Abort("walk by names meets a key twice");
      continue;
    }
    if (!reader->Children(node, &children)) continue;
    if (!children.empty() && depth == platform::kMaxKeyDepth) {
      if (sound) Abort("key tree is deeper than a walk goes");
      continue;
    }
    for (size_t child : children) {
      if (!reader->NodeName(child, &name)) {
        if (sound) Abort("key tree lists a name that cannot be read");
        continue;
      }
      const size_t opened = OpenByName(*reader, node, children, name);
      if (sound && opened != child) Abort("key tree lists a name that leads to another key");
      if (opened != 0) pending.emplace_back(opened, depth + 1);
    }
  }
}

// Walks the key tree of a sound hive; aborts on a key met twice or a tree
// larger than any input could hold.
void WalkSoundHive(const std::string& image) {
  const int fd = MemoryFile(image);
  if (fd < 0) return;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  hive_h* hive = hivex_open(path.c_str(), 0);
  close(fd);
  if (hive == nullptr) return;
  std::vector<hive_node_h> pending = {hivex_root(hive)};
  std::set<hive_node_h> seen;
  while (!pending.empty()) {
    const hive_node_h node = pending.back();
    pending.pop_back();
    if (!seen.insert(node).second || seen.size() > kMaxKeysWalked) Abort("key tree meets a key twice");
    hive_node_h* children = hivex_node_children(hive, node);
    if (children == nullptr) continue;
    for (hive_node_h* c = children; *c != 0; ++c) pending.push_back(*c);
    std::free(children);
  }
  hivex_close(hive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool replay = data[0] & 1;
  ++data;
  --size;
  if (!replay) {
    std::string image(reinterpret_cast<const char*>(data), size);
    SetChecksum(&image);
    std::string problem;
    WalkWithReader(image);
    const bool sound = platform::CheckHiveImage(image, &problem);
    WalkByNames(image, sound);
    if (sound) WalkSoundHive(image);
    return 0;
  }
  if (size < 2) return 0;
  const size_t hiveLength = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  std::string hive(reinterpret_cast<const char*>(data + 2), hiveLength);
  std::string log(reinterpret_cast<const char*>(data + 2 + hiveLength), size - 2 - hiveLength);
  SetChecksum(&hive);
  SetChecksum(&log);
  SetEntryHashes(&log);
  platform::LoggedChanges changes;
  platform::ReadLoggedChanges(log, &changes);
  if (platform::ReplayHiveLogs(&hive, {log}) && !platform::IsCleanHive(hive)) {
    std::fprintf(stderr, "a replay that succeeded left a dirty hive\n");
    std::abort();
  }
  return 0;
}
