#include "key_cells.h"

#include <gtest/gtest.h>
#include <hivex.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "hive_builder.h"
#include "hive_check.h"
#include "hive_log.h"
#include "hive_session.h"
#include "hive_shapes.h"
#include "hive_subkey_list.h"
#include "key_name.h"
#include "machine_fixture.h"
#include "registry.h"
#include "temp_dir.h"

namespace {

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
                               static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

// Every security cell's count of references against the keys that name it
// (hivex's node handles are the file offsets of the key cells); empty when
// they agree.
std::string SecurityCountsDisagree(const std::string& path) {
  const std::string bytes = clonetest::ReadFileBytes(path);
  hive_h* h = hivex_open(path.c_str(), 0);
  if (h == nullptr) return "hivex cannot open the hive";
  std::map<uint32_t, uint32_t> users;
  std::vector<hive_node_h> pending{hivex_root(h)};
  while (!pending.empty()) {
    const hive_node_h node = pending.back();
    pending.pop_back();
    ++users[Le32(bytes, node + 4 + 0x2C)];
    hive_node_h* children = hivex_node_children(h, node);
    for (size_t i = 0; children != nullptr && children[i] != 0; ++i) pending.push_back(children[i]);
    free(children);
  }
  hivex_close(h);
  std::string problems;
  for (const auto& [sk, count] : users) {
    const uint32_t recorded = Le32(bytes, 0x1000 + sk + 4 + 0x0C);
    if (recorded != count)
      problems += "security cell " + std::to_string(sk) + " counts " + std::to_string(recorded) + " for " +
                  std::to_string(count) + " keys; ";
  }
  return problems;
}

size_t DifferingPages(const std::string& a, const std::string& b) {
  size_t count = 0;
  for (size_t at = 0; at < std::max(a.size(), b.size()); at += platform::kHivePageSize)
    count += at >= a.size() || at >= b.size() || a.compare(at, platform::kHivePageSize, b, at, platform::kHivePageSize) != 0;
  return count;
}

// Keys created through the layer go straight into the hive file's pages,
// whatever the shape of the parent's list: a new list (an "lf" with name
// hints in a hive of format 1.3, an "lh" with Windows' hashes from 1.5 on),
// an existing list, or a leaf of an index root. Windows' order holds across
// the whole list, each security cell counts the keys that share it, the
// hive stays sound for outside readers, and only a few of its pages change.
TEST(KeyCells, KeysGoStraightIntoTheirParentsListOfEveryShape) {
  struct Case {
    const char* what;
    uint32_t format;
    const char* parent;  // below ControlSet001
    bool indexRoot;
    const char* leaf;
  };
  const Case cases[] = {
      {"a new list, format 1.3", 3, "Control\\Fresh", false, "lf"},
      {"a new list, format 1.5", 5, "Control\\Fresh", false, "lh"},
      {"a list hivex wrote", 5, "Services", false, "lh"},
      {"the leaves of an index root", 5, "Services", true, "lh"},
  };
  const std::vector<std::string> names = {"Zulu", "\xc3\x84rger", "Alpha", "Mitte", "Disk2", "a_b", "Stra\xc3\x9f" "e"};
  for (const auto& c : cases) {
    clonetest::MachineFixture machine;
    const std::string hive = machine.dir().File("SYSTEM");
    clonetest::WriteSystemHive(hive, 1, 1);
    clonetest::HiveBuilder builder(hive);
    builder.AddKey("ControlSet001\\Control\\Fresh").AddKey("ControlSet001\\Services\\Beta").AddKey("ControlSet001\\Services\\Yankee");
    for (int i = 0; i < 60; ++i)
      builder.SetRaw("DriverDatabase\\pkg" + std::to_string(i), "Data", 3, std::string(4000, static_cast<char>(i)));
    builder.Commit();
    if (c.indexRoot) clonetest::SplitSubkeysUnderIndexRoot(hive, std::string("ControlSet001\\") + c.parent);
    clonetest::SetHiveFormat(hive, c.format);
    machine.SetSystemHive(hive);
    machine.Write();
    const auto listed = clonetest::ReadSubkeyList(hive, std::string("ControlSet001\\") + c.parent);
    const std::string before = clonetest::ReadFileBytes(hive);
    const uint64_t reads = platform::HiveFileReads();

    for (const auto& name : names) {
      HKEY key = nullptr;
      DWORD disposition = 0;
      const std::string path = std::string("SYSTEM\\ControlSet001\\") + c.parent + "\\" + name;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
                ERROR_SUCCESS)
          << c.what << ": " << name;
      EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY)) << c.what;
      RegCloseKey(key);
    }
    EXPECT_LE(platform::HiveFileReads(), reads + names.size()) << c.what << ": only mapped again after each";

    const std::string after = clonetest::ReadFileBytes(hive);
    EXPECT_LE(DifferingPages(before, after), 6u) << c.what << " of " << after.size() / platform::kHivePageSize;
    EXPECT_LE(after.size(), before.size() + platform::kHivePageSize) << c.what;
    std::string problem;
    EXPECT_TRUE(platform::IsCleanHive(after)) << c.what;
    EXPECT_TRUE(platform::CheckHiveImage(after, &problem)) << c.what << ": " << problem;
    EXPECT_EQ(SecurityCountsDisagree(hive), "") << c.what;

    std::vector<std::u16string> expected;
    for (const auto& entry : listed) expected.push_back(platform::KeyNameUnits(entry.name));
    for (const auto& name : names) expected.push_back(platform::KeyNameUnits(name));
    std::sort(expected.begin(), expected.end(),
              [](const std::u16string& a, const std::u16string& b) { return platform::CompareKeyNames(a, b) < 0; });
    const auto list = clonetest::ReadSubkeyList(hive, std::string("ControlSet001\\") + c.parent);
    ASSERT_EQ(list.size(), expected.size()) << c.what;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::u16string units = platform::KeyNameUnits(list[i].name);
      EXPECT_EQ(platform::CompareKeyNames(units, expected[i]), 0) << c.what << ": " << list[i].name << " at " << i;
      EXPECT_EQ(list[i].leaf, c.leaf) << c.what << ": " << list[i].name;
      if (list[i].leaf == "lh") {
        EXPECT_EQ(list[i].hash, platform::KeyNameHash(units)) << c.what << ": " << list[i].name;
      }
      if (list[i].leaf == "lf" && units.size() >= 4 && units[0] < 0x80) {
        EXPECT_EQ(list[i].hash & 0xFF, static_cast<uint32_t>(units[0])) << c.what << ": " << list[i].name;
      }
    }
    const auto xml = clonetest::RunChecked({"hivexml", hive});
    for (const auto& name : names) EXPECT_NE(xml.find("<node name=\"" + name + "\">"), std::string::npos) << c.what << ": " << name;
    EXPECT_EQ(clonetest::RunChecked({"hivexget", hive, std::string("\\ControlSet001\\") + c.parent + "\\Mitte"}), "") << c.what;
  }
}

// A path of several missing keys is made in one commit, and a key below a
// new one takes values as any other.
TEST(KeyCells, ANewPathOfKeysTakesValues) {
  clonetest::MachineFixture machine;
  const std::string hive = machine.dir().File("SYSTEM");
  clonetest::WriteSystemHive(hive, 1, 1);
  machine.SetSystemHive(hive);
  machine.Write();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\RHSrvAny\\Parameters", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char command[] = "c:\\install.bat";
  ASSERT_EQ(RegSetValueExA(key, "CommandLine", 0, REG_SZ, reinterpret_cast<const BYTE*>(command), sizeof(command)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive, "\\ControlSet001\\Services\\RHSrvAny\\Parameters", "CommandLine"}),
            "c:\\install.bat\n");
  EXPECT_EQ(SecurityCountsDisagree(hive), "");
  std::string problem;
  EXPECT_TRUE(platform::CheckHiveImage(clonetest::ReadFileBytes(hive), &problem)) << problem;
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\RHSrvAny"), ERROR_SUCCESS);
  EXPECT_EQ(SecurityCountsDisagree(hive), "") << "after hivex deleted the new keys";
  EXPECT_TRUE(platform::CheckHiveImage(clonetest::ReadFileBytes(hive), &problem)) << problem;
}

// A parent of a shape the layer does not write (here its security cell is
// gone) leaves the key to hivex; where hivex cannot add it either, the
// create fails and the file is as it was.
TEST(KeyCells, AParentThatCannotTakeAKeyLeavesTheFileAsItWas) {
  clonetest::MachineFixture machine;
  const std::string hive = machine.dir().File("SYSTEM");
  clonetest::WriteSystemHive(hive, 1, 1);
  machine.SetSystemHive(hive);
  machine.Write();
  hive_h* h = hivex_open(hive.c_str(), 0);
  ASSERT_NE(h, nullptr);
  const hive_node_h set = hivex_node_get_child(h, hivex_root(h), "ControlSet001");
  const hive_node_h services = set == 0 ? 0 : hivex_node_get_child(h, set, "Services");
  hivex_close(h);
  ASSERT_NE(services, 0u);
  std::string bytes = clonetest::ReadFileBytes(hive);
  for (int i = 0; i < 4; ++i) bytes[services + 4 + 0x2C + i] = static_cast<char>(0x7F);  // far past the bins
  clonetest::WriteFileBytes(hive, bytes);

  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            static_cast<LONG>(ERROR_BADDB));
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(clonetest::ReadFileBytes(hive), bytes);
}

}  // namespace
