/*
 * Checks KeyNameHash and CompareKeyNames against hand-worked values, then tests the list repair
 * end to end. Keys with non-ASCII names are created through the registry API on a fixture machine.
 * The test then reads the on-disk Services list back to check its order, hashes and leaf type,
 * runs hivexml over the hive, and reopens keys by other case spellings. A last test builds an
 * image by hand with an "ri" root over two "lh" leaves. It checks that sorting spans both leaves
 * and that a count which disagrees with the leaves is refused.
 */
#include "subkey_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"
#include "hive_builder.h"
#include "hive_subkey_list.h"
#include "key_name.h"
#include "machine_fixture.h"
#include "registry.h"

namespace {

// Hashes worked out by hand from the rule Windows uses (h = h * 37 + the
// upper-cased UTF-16 unit), with "ß" left as it is.
TEST(KeyName, HashAndOrderFollowUtf16UnitsUpperCasedOneToOne) {
  struct Case {
    const char* name;
    uint32_t hash;
  };
  const Case hashes[] = {
      {"AAB", 0x00016540},       {"A_B", 0x00016996},      {"Dienst-äa", 0x4FF6FF6D}, {"Dienst-Äb", 0x4FF6FF6E},
      {"Straße", 0x60B1BF06},    {"Strasse", 0xF9ADB17D},  {"ÿ-Last", 0x175A70BD},    {"Ω-Dienst", 0x9210F739},
      {"ω-dienst", 0x9210F739},  {"dienst-ÄA", 0x4FF6FF6D},
  };
  // "Dienst-äa" and "dienst-ÄA" share a hash, as do "Ω-Dienst" and "ω-dienst", so the hash ignores
  // case.
  for (const auto& c : hashes) EXPECT_EQ(platform::KeyNameHash(platform::KeyNameUnits(c.name)), c.hash) << c.name;

  struct Order {
    const char* first;
    const char* second;
    int sign;
  };
  const Order orders[] = {
      {"AAB", "A_B", -1},        // '_' sorts after the upper-case letters
      {"Dienst-äa", "Dienst-Äb", -1},
      {"Strasse", "Straße", -1},  // "ß" is one unit above every letter, never "SS"
      {"Ärger", "ÿ-Last", -1},    // "ÿ" upper-cases to U+0178
      {"ω-dienst", "Ω-DIENST", 0},
      {"Key", "Key1", -1},
  };
  for (const auto& c : orders) {
    const int result = platform::CompareKeyNames(platform::KeyNameUnits(c.first), platform::KeyNameUnits(c.second));
    // The comparison result is folded to -1, 0 or 1 before it is checked.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.first << " / " << c.second;
  }
}

class SubkeyListOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(hive_, 2, 3);
    // Alpha and Zeta exist before the layer adds anything, so the new keys must be sorted in among
    // keys it did not create.
    clonetest::HiveBuilder(hive_).AddKey("ControlSet002\\Services\\Alpha").AddKey("ControlSet002\\Services\\Zeta").Commit();
    machine_.SetSystemHive(hive_);
    machine_.Write();
  }

  DWORD Create(const std::string& path, DWORD* disposition) {
    HKEY key = nullptr;
    const DWORD error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                        &key, disposition);
    if (key != nullptr) RegCloseKey(key);
    return error;
  }

  clonetest::MachineFixture machine_;
  std::string hive_;
};

TEST_F(SubkeyListOnDisk, KeysAddedThroughTheLayerAreOrderedHashedAndFoundAsWindowsDoes) {
  const std::string services = "SYSTEM\\CurrentControlSet\\Services\\";
  // The names are created out of order, so the final order can only come from the rewrite.
  for (const char* name : {"Ω-Dienst", "Dienst-Äb", "Straße", "A_B", "Dienst-äa", "ÿ-Last", "Strasse", "AAB", "Ärger"}) {
    DWORD disposition = 0;
    ASSERT_EQ(Create(services + name, &disposition), ERROR_SUCCESS) << name;
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY)) << name;
  }
  // Sub-keys below a non-ASCII key are listed too.
  DWORD disposition = 0;
  ASSERT_EQ(Create(services + "Dienst-Äb\\Parameters", &disposition), ERROR_SUCCESS);

  // Keys are created under CurrentControlSet but read from ControlSet002. The expected list also
  // holds "Disk", which this test never creates, so it comes from the set-up. "Alpha" sorts before
  // "A_B" because '_' is above the upper-case letters. The names with non-ASCII first units come
  // last, in the order Ä (U+00C4), Ÿ (U+0178), Ω (U+03A9).
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"AAB", 0x00016540},       {"Alpha", 0x077F4946},   {"A_B", 0x00016996},    {"Dienst-äa", 0x4FF6FF6D},
      {"Dienst-Äb", 0x4FF6FF6E}, {"Disk", 0x0036215F},     {"Strasse", 0xF9ADB17D}, {"Straße", 0x60B1BF06}, {"Zeta", 0x00470D14},
      {"Ärger", 0x1625FF48},     {"ÿ-Last", 0x175A70BD},  {"Ω-Dienst", 0x9210F739},
  };
  const auto list = clonetest::ReadSubkeyList(hive_, "ControlSet002\\Services");
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, expected[i].first) << i;
    EXPECT_EQ(list[i].hash, expected[i].second) << list[i].name;
    EXPECT_EQ(list[i].leaf, "lh") << list[i].name;
  }
  // The child of a non-ASCII key gets a readable list too.
  ASSERT_EQ(clonetest::ReadSubkeyList(hive_, "ControlSet002\\Services\\Dienst-Äb").size(), 1u);

  // hivex still reads every key of the rewritten hive.
  const auto xml = clonetest::RunChecked({"hivexml", hive_});
  for (const auto& [name, hash] : expected)
    EXPECT_NE(xml.find("<node name=\"" + name + "\">"), std::string::npos) << name;

  // Other spellings of the same name reach the same key, as on Windows.
  for (const char* name : {"ω-dienst", "DIENST-ÄA", "dienst-äb\\PARAMETERS", "ÿ-last"}) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (services + name).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS) << name;
    if (key != nullptr) RegCloseKey(key);
    // Creating with another spelling must open the existing key, and the unchanged list size shows
    // no duplicate was added.
    EXPECT_EQ(Create(services + name, &disposition), ERROR_SUCCESS) << name;
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY)) << name;
  }
  EXPECT_EQ(clonetest::ReadSubkeyList(hive_, "ControlSet002\\Services").size(), expected.size());
}

}  // namespace

namespace {

// A hand-made hive image: a key whose sub-key list is an index root ("ri")
// over two "lh" leaves, as Windows builds for large lists (hivex never
// does). Cell offsets count from the first bin at 0x1000.
class IndexRootImage {
 public:
  // The image starts with 0x1000 zero bytes, so the first cell lands at file offset 0x1000, which
  // is relative offset 0.
  IndexRootImage() : file_(0x1000, '\0') {}

  // Builds an "nk" cell with flags at 0x02, sub-key count at 0x14, list offset at 0x1C, name
  // length at 0x48 and the name at 0x4C. A compressed name keeps only the low byte of each unit.
  uint32_t Key(const std::u16string& name, bool compressed, uint32_t subkeys = 0, uint32_t list = 0xFFFFFFFF) {
    std::string data(0x4C, '\0');
    data[0] = 'n';
    data[1] = 'k';
    Put16(&data, 0x02, compressed ? 0x20 : 0);
    Put32(&data, 0x14, subkeys);
    Put32(&data, 0x1C, list);
    std::string stored;
    for (char16_t unit : name) {
      stored.push_back(static_cast<char>(unit & 0xFF));
      if (!compressed) stored.push_back(static_cast<char>(unit >> 8));
    }
    Put16(&data, 0x48, static_cast<uint16_t>(stored.size()));
    return Cell(data + stored);
  }
  uint32_t List(const char* signature, const std::vector<uint32_t>& offsets) {
    // Hash slots are left zero, so correct hashes after a rewrite can only come from
    // RewriteSubkeyLists.
    const size_t width = signature[1] == 'i' ? 4 : 8;
    std::string data(4 + width * offsets.size(), '\0');
    data[0] = signature[0];
    data[1] = signature[1];
    Put16(&data, 2, static_cast<uint16_t>(offsets.size()));
    for (size_t i = 0; i < offsets.size(); ++i) Put32(&data, 4 + width * i, offsets[i]);
    return Cell(data);
  }
  // The entries of a leaf: key offset and hash.
  std::vector<std::pair<uint32_t, uint32_t>> Leaf(uint32_t list) const {
    // `at` skips the size field. Entries are read with an 8-byte stride, so this only fits "lh"
    // and "lf" leaves.
    const size_t at = 0x1000 + list + 4;
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = 0; i < Get16(at + 2); ++i) out.emplace_back(Get32(at + 4 + 8 * i), Get32(at + 8 + 8 * i));
    return out;
  }
  std::string& file() { return file_; }

 private:
  uint32_t Cell(const std::string& data) {
    const uint32_t offset = static_cast<uint32_t>(file_.size() - 0x1000);
    // The data plus the 4-byte size field is rounded up to a multiple of 8. For example, "Zeta"
    // compressed gives 0x4C + 4 = 0x50 bytes of data, then 0x54 with the size field, rounded to
    // 0x58.
    const size_t size = (data.size() + 4 + 7) & ~size_t{7};
    std::string cell(size, '\0');
    // A negative size marks the cell allocated, as CellAt expects.
    Put32(&cell, 0, static_cast<uint32_t>(-static_cast<int32_t>(size)));
    cell.replace(4, data.size(), data);
    file_ += cell;
    return offset;
  }
  static void Put16(std::string* s, size_t at, uint16_t v) {
    (*s)[at] = static_cast<char>(v);
    (*s)[at + 1] = static_cast<char>(v >> 8);
  }
  static void Put32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
  }
  uint16_t Get16(size_t at) const {
    return static_cast<uint16_t>(static_cast<uint8_t>(file_[at]) | (static_cast<uint8_t>(file_[at + 1]) << 8));
  }
  uint32_t Get32(size_t at) const { return Get16(at) | (static_cast<uint32_t>(Get16(at + 2)) << 16); }

  std::string file_;
};

TEST(SubkeyListRewrite, AnIndexRootKeepsItsLeavesAndGetsWindowsOrderAcrossThem) {
  IndexRootImage image;
  const uint32_t zeta = image.Key(u"Zeta", true);
  const uint32_t aerger = image.Key(u"\u00e4rger", true);
  const uint32_t aab = image.Key(u"AAB", true);
  const uint32_t omega = image.Key(u"\u03a9-x", false);
  const uint32_t first = image.List("lh", {zeta, aerger});
  const uint32_t second = image.List("lh", {aab, omega});
  const uint32_t parent = image.Key(u"Services", true, 4, image.List("ri", {first, second}));

  // RewriteSubkeyLists takes file offsets, hence the added 0x1000.
  ASSERT_TRUE(platform::RewriteSubkeyLists(&image.file(), {0x1000 + size_t{parent}}));
  using Entries = std::vector<std::pair<uint32_t, uint32_t>>;
  // The sorted order AAB, Zeta, Ärger, Ω-x fills the first leaf and then the second. Each leaf
  // keeps its two entries and gets hashes of the upper-cased names.
  EXPECT_EQ(image.Leaf(first), (Entries{{aab, 0x00016540}, {zeta, 0x00470D14}}));
  EXPECT_EQ(image.Leaf(second),
            (Entries{{aerger, platform::KeyNameHash(u"\u00c4RGER")}, {omega, platform::KeyNameHash(u"\u03a9-X")}}));

  // A count that disagrees with the leaves is refused.
  const uint32_t wrong = image.Key(u"Wrong", true, 3, image.List("lh", {zeta, aab}));
  EXPECT_FALSE(platform::RewriteSubkeyLists(&image.file(), {0x1000 + size_t{wrong}}));
}

}  // namespace
