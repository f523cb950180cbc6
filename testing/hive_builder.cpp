/*
 * Builds registry hive fixtures. EmptyHiveBytes lays out a base block and one bin by hand: the
 * root key cell, one security cell, and a free cell that fills the rest. WriteEmptyHive writes
 * those bytes, and HiveBuilder then opens the file with hivex for writing. Each setter first walks
 * or creates the key path through Key, then hands the value to hivex. Changes stay in the hivex
 * handle until Commit, and the destructor only closes the handle. Every failure throws
 * std::runtime_error carrying errno's text.
 */
#include "hive_builder.h"

#include <hivex.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "code_page.h"
#include "little_endian.h"
#include "temp_dir.h"

namespace clonetest {
namespace {

constexpr size_t kBaseBlockSize = 0x1000;
constexpr size_t kBinSize = 0x1000;
constexpr size_t kBinHeaderSize = 0x20;
constexpr size_t kChecksumOffset = 0x1FC;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint16_t kRootKeyFlags = 0x2C;  // hive entry, no delete, compressed name
constexpr uint64_t kTimestamp = 0x01D0000000000000ULL;

// A self-relative security descriptor: owner Administrators, group SYSTEM,
// a DACL allowing Everyone full access to the key and its children.
std::string SecurityDescriptor() {
  // The 76 bytes are a 20-byte header, a 16-byte owner SID, a 12-byte group SID and a 28-byte
  // DACL, which gives the owner, group and DACL offsets 20, 36 and 48 written below.
  std::string sd(76, '\0');
  auto* p = reinterpret_cast<uint8_t*>(sd.data());
  p[0] = 1;                       // revision
  byteorder::PutLe16(p + 2, 0x8004);  // self-relative, DACL present
  byteorder::PutLe32(p + 4, 20);   // owner
  byteorder::PutLe32(p + 8, 36);   // group
  byteorder::PutLe32(p + 16, 48);  // DACL
  const uint8_t owner[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  const uint8_t group[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  std::memcpy(p + 20, owner, sizeof(owner));
  std::memcpy(p + 36, group, sizeof(group));
  uint8_t* acl = p + 48;
  acl[0] = 2;                    // ACL revision
  // The ACL is 28 bytes: its 8-byte header plus one 20-byte entry (4-byte entry header, 4-byte
  // access mask, 12-byte SID).
  byteorder::PutLe16(acl + 2, 28);  // size
  byteorder::PutLe16(acl + 4, 1);   // one entry
  uint8_t* ace = acl + 8;
  ace[0] = 0;                       // allowed
  ace[1] = 0x02;                    // inherited by sub-keys
  byteorder::PutLe16(ace + 2, 20);   // entry size
  byteorder::PutLe32(ace + 4, 0xF003F);  // full access to a key
  const uint8_t everyone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::memcpy(ace + 8, everyone, sizeof(everyone));
  return sd;
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

std::string EmptyHiveBytes(const std::string& rootName) {
  std::string file(kBaseBlockSize + kBinSize, '\0');
  auto* base = reinterpret_cast<uint8_t*>(file.data());
  uint8_t* bin = base + kBaseBlockSize;

  const size_t rootOffset = kBinHeaderSize;
  // Each cell is its 4-byte size field plus the fixed record plus the name, rounded to 8. For
  // "ROOT" that is 4+0x4C+4 = 84, rounded to 88. The security cell is 4+0x14+76 = 100, rounded to
  // 104. The free cell then starts at 0x20+88+104 = 224.
  const size_t rootCell = Align8(4 + 0x4C + rootName.size());
  const size_t skOffset = rootOffset + rootCell;
  const std::string sd = SecurityDescriptor();
  const size_t skCell = Align8(4 + 0x14 + sd.size());
  const size_t freeOffset = skOffset + skCell;
  // The bin must keep room for a free cell of at least 8 bytes. An empty result is reported as
  // failure by WriteEmptyHive.
  if (freeOffset + 8 > kBinSize) return {};

  std::memcpy(base, "regf", 4);
  byteorder::PutLe32(base + 0x04, 1);  // sequence numbers, equal: the hive is clean
  byteorder::PutLe32(base + 0x08, 1);
  byteorder::PutLe64(base + 0x0C, kTimestamp);
  byteorder::PutLe32(base + 0x14, 1);  // format version 1.3
  byteorder::PutLe32(base + 0x18, 3);
  byteorder::PutLe32(base + 0x1C, 0);  // primary file
  byteorder::PutLe32(base + 0x20, 1);  // direct memory load
  // Cell offsets count from the start of the first bin, and that bin sits at bin offset 0, so
  // in-bin offsets serve directly as hive offsets.
  byteorder::PutLe32(base + 0x24, static_cast<uint32_t>(rootOffset));
  byteorder::PutLe32(base + 0x28, static_cast<uint32_t>(kBinSize));
  byteorder::PutLe32(base + 0x2C, 1);  // clustering factor
  uint32_t sum = 0;
  // The checksum XORs the first 0x1FC bytes as 32-bit words. The values 0xFFFFFFFF and 0 are
  // replaced by 0xFFFFFFFE and 1.
  for (size_t i = 0; i < kChecksumOffset; i += 4) sum ^= byteorder::GetLe32(base + i);
  if (sum == 0xFFFFFFFF) sum = 0xFFFFFFFE;
  if (sum == 0) sum = 1;
  byteorder::PutLe32(base + kChecksumOffset, sum);

  std::memcpy(bin, "hbin", 4);
  byteorder::PutLe32(bin + 0x04, 0);
  byteorder::PutLe32(bin + 0x08, static_cast<uint32_t>(kBinSize));
  byteorder::PutLe64(bin + 0x14, kTimestamp);

  uint8_t* nk = bin + rootOffset;
  // A negative size marks the cell as allocated. The trailing free cell at the end of this
  // function gets a positive size instead, 4096-224 = 3872 bytes for "ROOT".
  byteorder::PutLe32(nk, static_cast<uint32_t>(-static_cast<int32_t>(rootCell)));
  uint8_t* k = nk + 4;
  std::memcpy(k, "nk", 2);
  byteorder::PutLe16(k + 0x02, kRootKeyFlags);
  byteorder::PutLe64(k + 0x04, kTimestamp);
  byteorder::PutLe32(k + 0x1C, kNone);  // no sub-keys
  byteorder::PutLe32(k + 0x20, kNone);
  byteorder::PutLe32(k + 0x28, kNone);  // no values
  byteorder::PutLe32(k + 0x2C, static_cast<uint32_t>(skOffset));
  byteorder::PutLe32(k + 0x30, kNone);  // no class
  byteorder::PutLe16(k + 0x48, static_cast<uint16_t>(rootName.size()));
  std::memcpy(k + 0x4C, rootName.data(), rootName.size());

  uint8_t* sk = bin + skOffset;
  byteorder::PutLe32(sk, static_cast<uint32_t>(-static_cast<int32_t>(skCell)));
  uint8_t* s = sk + 4;
  std::memcpy(s, "sk", 2);
  byteorder::PutLe32(s + 0x04, static_cast<uint32_t>(skOffset));  // the only cell: links to itself
  byteorder::PutLe32(s + 0x08, static_cast<uint32_t>(skOffset));
  byteorder::PutLe32(s + 0x0C, 1);  // used by the root key
  byteorder::PutLe32(s + 0x10, static_cast<uint32_t>(sd.size()));
  std::memcpy(s + 0x14, sd.data(), sd.size());

  byteorder::PutLe32(bin + freeOffset, static_cast<uint32_t>(kBinSize - freeOffset));
  return file;
}

// errno is read when the exception is built, so it must still hold the value left by the failing
// call.
void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " (" + path + "): " + std::strerror(errno));
}

}  // namespace

bool WriteEmptyHive(const std::string& path, const std::string& rootName) {
  // An empty name is refused. The 255 limit keeps the name within the 16-bit length field and
  // leaves both cells inside the single bin.
  if (rootName.empty() || rootName.size() > 255) return false;
  const std::string bytes = EmptyHiveBytes(rootName);
  return !bytes.empty() && WriteFileBytes(path, bytes);
}

HiveBuilder::HiveBuilder(const std::string& path, bool create) : path_(path) {
  if (create && !WriteEmptyHive(path)) Fail("cannot write an empty hive", path);
  hive_ = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  if (hive_ == nullptr) Fail("hivex cannot open", path);
}

HiveBuilder::~HiveBuilder() {
  if (hive_ != nullptr) hivex_close(static_cast<hive_h*>(hive_));
}

// Splits the path on backslashes and skips empty parts, so leading, doubled or trailing
// backslashes are ignored. "A\\\\B" visits A, then B, and an empty path yields the root node.
size_t HiveBuilder::Key(const std::string& key) {
  auto* h = static_cast<hive_h*>(hive_);
  hive_node_h node = hivex_root(h);
  size_t start = 0;
  while (start < key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string::npos) end = key.size();
    const std::string name = key.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    // hivex_node_get_child returns 0 both for a missing child and for an error. Clearing errno
    // first lets only a set errno count as failure, while a clean 0 leads to creating the child.
    errno = 0;
    hive_node_h child = hivex_node_get_child(h, node, name.c_str());
    if (child == 0 && errno != 0) Fail("cannot look up key " + key, path_);
    if (child == 0) child = hivex_node_add_child(h, node, name.c_str());
    if (child == 0) Fail("cannot add key " + key, path_);
    node = child;
  }
  return node;
}

HiveBuilder& HiveBuilder::AddKey(const std::string& key) {
  Key(key);
  return *this;
}

HiveBuilder& HiveBuilder::SetRaw(const std::string& key, const std::string& name, uint32_t type,
                                 const std::string& bytes) {
  const size_t node = Key(key);
  // hive_set_value takes non-const pointers, so the name and bytes are copied into local strings
  // it can point into.
  std::string valueName = name;
  std::string data = bytes;
  hive_set_value value{valueName.data(), static_cast<hive_type>(type), data.size(), data.data()};
  if (hivex_node_set_value(static_cast<hive_h*>(hive_), node, &value, 0) != 0)
    Fail("cannot set value " + key + "\\" + name, path_);
  return *this;
}

HiveBuilder& HiveBuilder::SetDword(const std::string& key, const std::string& name, uint32_t value) {
  std::string bytes(4, '\0');
  byteorder::PutLe32(reinterpret_cast<uint8_t*>(bytes.data()), value);
  return SetRaw(key, name, hive_t_REG_DWORD, bytes);
}

HiveBuilder& HiveBuilder::SetDwords(const std::string& key,
                                    const std::vector<std::pair<std::string, uint32_t>>& values) {
  const size_t node = Key(key);
  // Both vectors are reserved to the final count so push_back never reallocates. A reallocation
  // could move short strings' inline buffers and leave the pointers stored in `set` dangling.
  std::vector<std::string> names, data;
  names.reserve(values.size());
  data.reserve(values.size());
  std::vector<hive_set_value> set;
  set.reserve(values.size());
  for (const auto& [name, value] : values) {
    names.push_back(name);
    data.emplace_back(4, '\0');
    byteorder::PutLe32(reinterpret_cast<uint8_t*>(data.back().data()), value);
    set.push_back({names.back().data(), hive_t_REG_DWORD, 4, data.back().data()});
  }
  if (hivex_node_set_values(static_cast<hive_h*>(hive_), node, set.size(), set.data(), 0) != 0)
    Fail("cannot set the values of " + key, path_);
  return *this;
}

HiveBuilder& HiveBuilder::SetString(const std::string& key, const std::string& name, const std::string& value,
                                    uint32_t type) {
  return SetRaw(key, name, type, platform::ToUtf16Le(value) + std::string(2, '\0'));
}

HiveBuilder& HiveBuilder::SetBinary(const std::string& key, const std::string& name,
                                    const std::vector<uint8_t>& data) {
  return SetRaw(key, name, hive_t_REG_BINARY, std::string(data.begin(), data.end()));
}

void HiveBuilder::Commit() {
  if (hivex_commit(static_cast<hive_h*>(hive_), nullptr, 0) != 0) Fail("cannot commit", path_);
}

void WriteSystemHive(const std::string& path, uint32_t current, uint32_t diskCount) {
  char controlSet[32];
  // %03u pads to three digits, so current 1 gives "ControlSet001". Thirty-two bytes hold the name
  // for any uint32_t.
  std::snprintf(controlSet, sizeof(controlSet), "ControlSet%03u", current);
  // The chain runs on a temporary builder that first writes a fresh empty hive. Commit writes the
  // three values, and the temporary closes the handle at the end of the full expression.
  HiveBuilder(path, true)
      .SetDword("Select", "Current", current)
      .SetDword("Select", "Default", current)
      .SetDword(std::string(controlSet) + "\\Services\\Disk\\Enum", "Count", diskCount)
      .Commit();
}

}  // namespace clonetest
