/*
 * Checks HiveReader against hivex on a generated SYSTEM hive. WriteFixture builds the hive and
 * then reshapes parts of it in place. CompareWithHivex walks every key through both libraries and
 * compares names, timestamps, children, hash lookups, value names and data. Locate finds cell
 * offsets through hivex, so the damage cases can edit the file's bytes at known cells. The tests
 * cover a full read, how few pages a lookup touches, damage to a single cell, and files that are
 * refused at open.
 */
#include "hive_reader.h"

#include <gtest/gtest.h>
#include <hivex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hive_builder.h"
#include "hive_shapes.h"
#include "key_name.h"
#include "little_endian.h"
#include "temp_dir.h"

namespace {

using platform::HiveReader;

// Handles from both libraries are file offsets, that is, offsets within the hive bins plus this
// base block size.
constexpr size_t kBaseBlockSize = 0x1000;
// Offsets into a cell (its size field first).
constexpr size_t kNkSubkeyCount = 4 + 0x14;
constexpr size_t kNkSubkeyList = 4 + 0x1C;
constexpr size_t kNkValueList = 4 + 0x28;
constexpr size_t kNkNameLength = 4 + 0x48;
constexpr size_t kVkDataLength = 4 + 0x04;
constexpr size_t kVkDataOffset = 4 + 0x08;
// The first list entry, past the size field and the 4 bytes of two-character tag and 16-bit count.
constexpr size_t kListFirstEntry = 4 + 4;

// Lets a unique_ptr close the hivex handle on every return path.
struct HivexClose {
  void operator()(hive_h* h) const { hivex_close(h); }
};
using Hivex = std::unique_ptr<hive_h, HivexClose>;

// Takes ownership of a malloc'd string from hivex and frees it. A null result becomes the empty
// string, so a failed name reads as "".
std::string Take(char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  std::free(text);
  return out;
}

constexpr const char* kWideKey = "ControlSet002\\Enum\\Wide";
constexpr int kWideSubkeys = 40;
constexpr const char* kBigKey = "ControlSet002\\Control\\Blob";
constexpr const char* kPaddingKey = "ControlSet003\\Padding";
// Padding values: 24 values of 16000 bytes come to 384000 bytes, about 94 pages of 4096, enough
// for the lookup test's minimum of 80 pages.
constexpr int kPaddingValues = 24;
constexpr size_t kPaddingValueSize = 16000;

// A SYSTEM hive in Windows' shapes (hive_shapes.h: a sub-key list under an
// index root, a value in big-data segments, a Latin-1 key name) with values
// of every form (inline, empty, in a cell, UTF-16 and Latin-1 names, the
// default value), a key whose name needs UTF-16, and values enough to make
// the file a few hundred KB.
void WriteFixture(const std::string& path) {
  clonetest::HiveBuilder builder(path, true);
  builder.SetDword("Select", "Current", 1);
  for (const char* service : {"viostor", "vioscsi", "cloudbase-init"})
    builder.SetDword(std::string("ControlSet001\\Services\\") + service, "Start", 2);
  builder.SetDword("ControlSet002\\Services\\Dienst-Zb", "Start", 3);
  // The names run from K0000 to K0039, giving kWideKey 40 sub-keys that are later split under an
  // index root.
  for (int i = 0; i < kWideSubkeys; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "K%04d", i);
    builder.SetDword(std::string(kWideKey) + "\\" + name, "Index", static_cast<uint32_t>(i));
  }
  std::string big(40000, '\0');
  // Each byte is i * 7 truncated to a char, so a segment out of place or cut short shows up as a
  // mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  builder.SetRaw(kBigKey, "Big", 3, big);
  for (int i = 0; i < kPaddingValues; ++i)
    builder.SetRaw(kPaddingKey, "P" + std::to_string(i), 3, std::string(kPaddingValueSize, static_cast<char>(i)));
  // The empty name sets the key's default value. The next two names need UTF-16 and Latin-1
  // respectively, and the rest give empty, short and typed data.
  builder.SetString("ControlSet001\\Control", "", "default")
      .SetString("ControlSet001\\Control", "Gr\xC3\xB6\xC3\x9F" "e\xE2\x82\xAC", "euro")
      .SetString("ControlSet001\\Control", "Stra\xC3\x9F" "e", "latin")
      .SetRaw("ControlSet001\\Control", "Empty", 3, "")
      .SetRaw("ControlSet001\\Control", "Three", 3, "abc")
      .SetRaw("ControlSet001\\Control", "Multi", 7, std::string("a\0\0b\0\0\0\0", 8))
      .SetRaw("ControlSet001\\Control", "Quad", 11, "12345678")
      .SetDword("ControlSet001\\\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87", "Start", 1)
      .Commit();
  // These edit the committed file in place, giving it the sub-key index root, the big-data record
  // and the Latin-1 key name.
  clonetest::SplitSubkeysUnderIndexRoot(path, kWideKey);
  clonetest::MoveValueToBigData(path, kBigKey, "Big");
  clonetest::RenameSubkeyLatin1(path, "ControlSet002\\Services", "Dienst-Zb", "Dienst-\xC4" "b");
}

// Every key and value of the hive, as hivex reads it and as the reader
// reads it, compared; returns the number of keys walked.
size_t CompareWithHivex(const std::string& path) {
  // EXPECT rather than ASSERT, because the function returns a value; the null check below returns
  // 0 instead.
  Hivex h(hivex_open(path.c_str(), 0));
  EXPECT_NE(h, nullptr);
  std::unique_ptr<HiveReader> reader = HiveReader::Open(path);
  EXPECT_NE(reader, nullptr);
  if (h == nullptr || reader == nullptr) return 0;
  // Both libraries hand out file offsets, so their root handles must be equal.
  EXPECT_EQ(reader->Root(), hivex_root(h.get()));
  std::vector<size_t> pending{hivex_root(h.get())};
  std::set<size_t> seen;
  while (!pending.empty()) {
    const size_t node = pending.back();
    pending.pop_back();
    // `seen` keeps a key from being walked twice if some list names it again.
    if (!seen.insert(node).second) continue;
    std::string name;
    const std::string expectedName = Take(hivex_node_name(h.get(), node));
    EXPECT_TRUE(reader->NodeName(node, &name)) << expectedName;
    EXPECT_EQ(name, expectedName);
    EXPECT_EQ(reader->NodeTimestamp(node), hivex_node_timestamp(h.get(), node)) << name;

    // hivex returns a zero-terminated array; null means it could not list the children.
    std::unique_ptr<hive_node_h, decltype(&std::free)> children(hivex_node_children(h.get(), node), &std::free);
    std::vector<size_t> expectedChildren;
    for (size_t i = 0; children && children.get()[i] != 0; ++i) expectedChildren.push_back(children.get()[i]);
    std::vector<size_t> got;
    // The reader must fail exactly where hivex fails, and otherwise return the same children in
    // the same order.
    EXPECT_EQ(reader->Children(node, &got), children != nullptr) << name;
    EXPECT_EQ(got, expectedChildren) << name;
    pending.insert(pending.end(), expectedChildren.begin(), expectedChildren.end());
    // Each is found by its hash in any case; hivex hashes a name outside
    // ASCII wrongly, so such a key may be found only by a look at all.
    for (size_t child : expectedChildren) {
      const std::string childName = Take(hivex_node_name(h.get(), child));
      std::u16string units = platform::KeyNameUnits(childName);
      const bool ascii = std::all_of(units.begin(), units.end(), [](char16_t u) { return u < 0x80; });
      // The name is upcased first, so the lookup must succeed regardless of case.
      for (char16_t& u : units) u = platform::UpcaseUnit(u);
      const size_t found = reader->FindChildByHash(node, units);
      if (ascii || found != 0) {
        EXPECT_EQ(found, child) << name << "\\" << childName;
      }
    }
    // A name that no key has must give 0 under every key.
    EXPECT_EQ(reader->FindChildByHash(node, platform::KeyNameUnits("no such key")), 0u) << name;

    std::unique_ptr<hive_value_h, decltype(&std::free)> values(hivex_node_values(h.get(), node), &std::free);
    std::vector<size_t> expectedValues;
    for (size_t i = 0; values && values.get()[i] != 0; ++i) expectedValues.push_back(values.get()[i]);
    EXPECT_EQ(reader->Values(node, &got), values != nullptr) << name;
    EXPECT_EQ(got, expectedValues) << name;
    for (size_t value : expectedValues) {
      const std::string expectedValueName = Take(hivex_value_key(h.get(), value));
      std::string valueName;
      EXPECT_TRUE(reader->ValueName(value, &valueName));
      EXPECT_EQ(valueName, expectedValueName) << name;
      // The upcased value name checks GetValue's case-insensitive match against hivex's own
      // lookup.
      std::string upper = expectedValueName;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(reader->GetValue(node, upper), hivex_node_get_value(h.get(), node, upper.c_str()))
          << name << "\\" << valueName;
      hive_type type;
      size_t length = 0;
      char* raw = hivex_value_value(h.get(), value, &type, &length);
      const std::string expectedData = raw == nullptr ? std::string() : std::string(raw, length);
      std::free(raw);
      uint32_t gotType = 0;
      std::string data;
      // Data must match byte for byte, failures included; the type is compared only when hivex
      // could read the value.
      EXPECT_EQ(reader->ValueData(value, &gotType, &data), raw != nullptr) << name << "\\" << valueName;
      EXPECT_EQ(data, expectedData) << name << "\\" << valueName;
      if (raw != nullptr) {
        EXPECT_EQ(gotType, static_cast<uint32_t>(type)) << name << "\\" << valueName;
      }
    }
  }
  return seen.size();
}

// The file offset of a key's cell, or of one of its values' cells.
size_t Locate(const std::string& path, const std::string& key, const std::string& value = "") {
  Hivex h(hivex_open(path.c_str(), 0));
  if (h == nullptr) return 0;
  size_t node = hivex_root(h.get());
  size_t start = 0;
  while (node != 0 && start < key.size()) {
    // For the last component find returns npos, which std::min clamps to the end of the string.
    const size_t end = std::min(key.find('\\', start), key.size());
    node = hivex_node_get_child(h.get(), node, key.substr(start, end - start).c_str());
    start = end + 1;
  }
  return value.empty() || node == 0 ? node : hivex_node_get_value(h.get(), node, value.c_str());
}

class HiveReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = dir_.File("SYSTEM");
    WriteFixture(hive_);
  }
  clonetest::TempDir dir_;
  std::string hive_;
};

TEST_F(HiveReaderTest, ReadsEveryKeyAndValueAsHivexDoes) {
  // More keys than the 40 children of the wide key alone.
  EXPECT_GT(CompareWithHivex(hive_), size_t{kWideSubkeys});
  // The second pass runs with Multi's data pointing outside the bins, after confirming that Big is
  // still stored as "db". Both libraries must then fail on Multi and still agree on everything
  // else.
  clonetest::PointValueDataOutside(hive_, "ControlSet001\\Control", "Multi");
  EXPECT_EQ(clonetest::ValueDataForm(hive_, kBigKey, "Big"), "db");
  EXPECT_GT(CompareWithHivex(hive_), size_t{kWideSubkeys}) << "with a value's data outside the bins";
}

// A lookup reads the pages it touches, not the hive.
TEST_F(HiveReaderTest, ALookupReadsAFewPages) {
  // The file's size in 4096-byte pages; the padding values push it past 80.
  const size_t pages = clonetest::ReadFileBytes(hive_).size() / 4096;
  ASSERT_GT(pages, 80u);
  // The counter is process-wide, so the test measures the difference over this reader's work.
  const uint64_t before = platform::HivePagesRead();
  std::unique_ptr<HiveReader> reader = HiveReader::Open(hive_);
  ASSERT_NE(reader, nullptr);
  struct Case {
    std::vector<const char*> path;
    const char* value;
    std::string data;
  };
  // Mixed-case names exercise case folding. "k0039" sits under the index root, and its Index is
  // 39, stored little-endian as 0x27.
  const Case cases[] = {
      {{"ControlSet001", "SERVICES", "cloudbase-init"}, "Start", std::string("\2\0\0\0", 4)},
      {{"controlset002", "Enum", "Wide", "k0039"}, "Index", std::string("\x27\0\0\0", 4)},
  };
  for (const auto& c : cases) {
    size_t node = reader->Root();
    for (const char* name : c.path) {
      node = reader->FindChildByHash(node, platform::KeyNameUnits(name));
      ASSERT_NE(node, 0u) << name;
    }
    uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(reader->ValueData(reader->GetValue(node, c.value), &type, &data));
    EXPECT_EQ(data, c.data);
  }
  // Opening the hive and doing both path lookups must touch fewer than an eighth of the file's
  // pages.
  EXPECT_LT(platform::HivePagesRead() - before, pages / 8) << "of " << pages;
}

// Damage a copied hive may carry: the reader reports the cell concerned as
// unreadable, as hivex does where hivex opens the file at all, and reads
// the rest.
TEST_F(HiveReaderTest, ADamagedCellIsAnErrorAndTheRestReads) {
  const std::string key = "ControlSet001\\Services\\viostor";
  const std::string control = "ControlSet001\\Control";
  const std::string latin = "Stra\xC3\x9F" "e";
  enum class Read { kChildren, kName, kValues, kData };
  struct Case {
    const char* what;
    std::string key;
    std::string value;  // for kData
    // Edits the file's bytes given the offset of the key's (or the value's) cell.
    std::function<void(std::string& bytes, size_t cell)> damage;
    Read read;
  };
  auto put32 = [](std::string& bytes, size_t at, uint32_t v) { byteorder::PutLe32(bytes.data() + at, v); };
  auto get32 = [](const std::string& bytes, size_t at) { return byteorder::GetLe32(bytes.data() + at); };
  const std::vector<Case> cases = {
      {"a sub-key list naming the middle of a cell", "ControlSet001\\Services", "",
       [&](std::string& b, size_t nk) {
         const size_t list = kBaseBlockSize + get32(b, nk + kNkSubkeyList);
         put32(b, list + kListFirstEntry, get32(b, list + kListFirstEntry) + 8);
       },
       Read::kChildren},
      {"a sub-key list outside the hive bins", "ControlSet001\\Services", "",
       [&](std::string& b, size_t nk) { put32(b, nk + kNkSubkeyList, 0x7FFFFFF0); }, Read::kChildren},
      {"more sub-keys counted than listed", "ControlSet001\\Services", "",
       [&](std::string& b, size_t nk) { put32(b, nk + kNkSubkeyCount, get32(b, nk + kNkSubkeyCount) + 1); },
       Read::kChildren},
      {"a key name longer than its cell", key, "",
       [&](std::string& b, size_t nk) { byteorder::PutLe16(b.data() + nk + kNkNameLength, 0xFFFF); }, Read::kName},
      {"a value list naming a key cell", key, "",
       [&](std::string& b, size_t nk) {
         const size_t list = kBaseBlockSize + get32(b, nk + kNkValueList);
         put32(b, list + 4, static_cast<uint32_t>(nk - kBaseBlockSize));
       },
       Read::kValues},
      {"value data outside the hive bins", control, latin,
       [&](std::string& b, size_t vk) { put32(b, vk + kVkDataOffset, 0x7FFFFFF0); }, Read::kData},
      {"inline data longer than 4 bytes", control, latin,
       [&](std::string& b, size_t vk) { put32(b, vk + kVkDataLength, 0x80000008); }, Read::kData},
      {"value data declared longer than its cell, not big data", control, latin,
       [&](std::string& b, size_t vk) { put32(b, vk + kVkDataLength, 0x100000); }, Read::kData},
      {"value data in the middle of a cell", control, latin,
       [&](std::string& b, size_t vk) { put32(b, vk + kVkDataOffset, get32(b, vk + kVkDataOffset) + 8); },
       Read::kData},
      {"big data whose segment list lies outside the bins", kBigKey, "Big",
       [&](std::string& b, size_t vk) {
         // The segment-list offset sits past the "db" cell's size field and its tag and count.
         const size_t db = kBaseBlockSize + get32(b, vk + kVkDataOffset);
         put32(b, db + 4 + 4, 0x7FFFFFF0);
       },
       Read::kData},
      {"a cell size that breaks its bin's chain", std::string(kWideKey) + "\\K0039", "",
       [&](std::string& b, size_t nk) { put32(b, nk, get32(b, nk) + 2); }, Read::kName},
  };
  const std::string pristine = clonetest::ReadFileBytes(hive_);
  // Located once on the pristine file. The edits change bytes but move no cell, so this offset
  // stays valid.
  const size_t select = Locate(hive_, "Select");
  for (const auto& c : cases) {
    // Each case first restores the pristine file so that Locate, through hivex, finds the cell in
    // undamaged bytes.
    ASSERT_TRUE(clonetest::WriteFileBytes(hive_, pristine));
    const size_t cell = c.read == Read::kData ? Locate(hive_, c.key, c.value) : Locate(hive_, c.key);
    ASSERT_NE(cell, 0u) << c.what;
    std::string bytes = pristine;
    c.damage(bytes, cell);
    ASSERT_TRUE(clonetest::WriteFileBytes(hive_, bytes));
    std::unique_ptr<HiveReader> reader = HiveReader::Open(hive_);
    ASSERT_NE(reader, nullptr) << c.what;
    // hivex may refuse the damaged file as a whole; a null handle then counts as hivex not reading
    // the cell.
    Hivex h(hivex_open(hive_.c_str(), 0));
    std::vector<size_t> list;
    std::string text;
    uint32_t type = 0;
    bool read = false;
    bool hivexRead = false;
    switch (c.read) {
      case Read::kChildren: {
        read = reader->Children(cell, &list);
        hive_node_h* children = h ? hivex_node_children(h.get(), cell) : nullptr;
        hivexRead = children != nullptr;
        std::free(children);
        break;
      }
      case Read::kName:
        read = reader->NodeName(cell, &text);
        // hivex gives an empty name when it fails to read one, so an empty name counts as unread.
        hivexRead = h && !Take(hivex_node_name(h.get(), cell)).empty();
        break;
      case Read::kValues: {
        read = reader->Values(cell, &list);
        hive_value_h* values = h ? hivex_node_values(h.get(), cell) : nullptr;
        // hivex lists a cell that is no value as a value; its name then fails.
        hivexRead = values != nullptr;
        for (size_t i = 0; hivexRead && values[i] != 0; ++i) {
          char* name = hivex_value_key(h.get(), values[i]);
          hivexRead = name != nullptr;
          std::free(name);
        }
        std::free(values);
        break;
      }
      case Read::kData: {
        read = reader->ValueData(cell, &type, &text);
        size_t length = 0;
        hive_type t;
        char* data = h ? hivex_value_value(h.get(), cell, &t, &length) : nullptr;
        hivexRead = data != nullptr;
        std::free(data);
        break;
      }
    }
    // Both the reader and hivex must refuse the damaged read.
    EXPECT_FALSE(read) << c.what;
    EXPECT_FALSE(hivexRead) << c.what << ": hivex reads it";
    // The rest of the hive still reads.
    EXPECT_TRUE(reader->ValueData(reader->GetValue(select, "Current"), &type, &text)) << c.what;
    EXPECT_EQ(text, std::string("\1\0\0\0", 4)) << c.what;
  }
}

// A file that is no hive, or whose root is no key, is refused at open.
TEST_F(HiveReaderTest, AFileThatIsNoHiveIsRefused) {
  const std::string pristine = clonetest::ReadFileBytes(hive_);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // The fields edited are the signature at 0, the major version at 0x14, the root offset at 0x24
  // and the hive bins size at 0x28. A root offset of 0x28 lands where no allocated cell begins.
  const Case cases[] = {
      {"no signature", 0, 0x12345678},
      {"another major version", 0x14, 2},
      {"hive bins past the end of the file", 0x28, 0x7FFFF000},
      {"hive bins of no whole page", 0x28, 0x1800},
      {"the root outside the bins", 0x24, 0x7FFFFFF0},
      {"the root in the middle of a cell", 0x24, 0x28},
  };
  for (const auto& c : cases) {
    std::string bytes = pristine;
    byteorder::PutLe32(bytes.data() + c.at, c.value);
    ASSERT_TRUE(clonetest::WriteFileBytes(hive_, bytes));
    EXPECT_EQ(HiveReader::Open(hive_), nullptr) << c.what;
  }
  // Cut to 0x1800 bytes, the file is shorter than the bins it declares.
  ASSERT_TRUE(clonetest::WriteFileBytes(hive_, pristine.substr(0, 0x1800)));
  EXPECT_EQ(HiveReader::Open(hive_), nullptr) << "cut short";
  // A missing file already fails at open().
  EXPECT_EQ(HiveReader::Open(dir_.File("missing")), nullptr);
}

}  // namespace
