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
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.first << " / " << c.second;
  }
}

class SubkeyListOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(hive_, 2, 3);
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
  for (const char* name : {"Ω-Dienst", "Dienst-Äb", "Straße", "A_B", "Dienst-äa", "ÿ-Last", "Strasse", "AAB", "Ärger"}) {
    DWORD disposition = 0;
    ASSERT_EQ(Create(services + name, &disposition), ERROR_SUCCESS) << name;
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY)) << name;
  }
  // Sub-keys below a non-ASCII key are listed too.
  DWORD disposition = 0;
  ASSERT_EQ(Create(services + "Dienst-Äb\\Parameters", &disposition), ERROR_SUCCESS);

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
    EXPECT_EQ(Create(services + name, &disposition), ERROR_SUCCESS) << name;
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY)) << name;
  }
  EXPECT_EQ(clonetest::ReadSubkeyList(hive_, "ControlSet002\\Services").size(), expected.size());
}

}  // namespace
