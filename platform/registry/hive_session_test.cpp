#include "hive_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hive_builder.h"
#include "machine_fixture.h"
#include "registry.h"

namespace {

class KeptHive : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(hive_, 1, 3);
    machine_.SetSystemHive(hive_);
    machine_.Write();
  }

  DWORD Count() {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Disk\\Enum", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof(value);
    EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    return value;
  }

  clonetest::MachineFixture machine_;
  std::string hive_;
};

// A process reads a hive file once and keeps it while nobody else writes
// the file; its own commits keep it valid; another writer's change is seen.
TEST_F(KeptHive, IsReadOnceAndReadAgainOnlyAfterAnotherWriter) {
  ASSERT_EQ(Count(), 3u);
  const uint64_t reads = platform::HiveFileReads();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Count(), 3u);
  EXPECT_EQ(platform::HiveFileReads(), reads) << "unchanged file read again";

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Disk\\Enum", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD five = 5;
  ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&five), 4), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(platform::HiveFileReads(), reads + 1) << "a hive kept for reading is read again to be written";
  EXPECT_EQ(Count(), 5u);
  EXPECT_EQ(platform::HiveFileReads(), reads + 1) << "read again after this process's own commit";

  // Another writer rewrites the file in place at once (same size, within
  // the timestamps' resolution).
  clonetest::HiveBuilder(hive_).SetDword("ControlSet001\\Services\\Disk\\Enum", "Count", 7).Commit();
  EXPECT_EQ(Count(), 7u);
  EXPECT_EQ(platform::HiveFileReads(), reads + 2);
}

// While a key's hive is held for reading, this process reads it without
// looking at the file again, and a change of its own is refused instead of
// waiting for a lock the hold keeps; afterwards both work as before.
TEST_F(KeptHive, AReadHoldReadsTheKeptCopyAndRefusesChangesUntilItEnds) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Disk\\Enum", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  const DWORD five = 5;
  {
    const platform::RegistryReadHold hold(key);
    const uint64_t reads = platform::HiveFileReads();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Count(), 3u);
    EXPECT_EQ(platform::HiveFileReads(), reads);
    EXPECT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&five), 4), 170);
    EXPECT_EQ(Count(), 3u);
  }
  ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&five), 4), ERROR_SUCCESS);
  EXPECT_EQ(Count(), 5u);
  clonetest::HiveBuilder(hive_).SetDword("ControlSet001\\Services\\Disk\\Enum", "Count", 7).Commit();
  {
    const platform::RegistryReadHold hold(key);
    EXPECT_EQ(Count(), 7u) << "a hold begins with the file as it is";
  }
  RegCloseKey(key);
}

std::vector<std::string> SubkeyNames(const char* path) {
  HKEY key = nullptr;
  std::vector<std::string> names;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof(name);
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  return names;
}

// The sub-key lists a process keeps follow its own adds and deletes: a
// listed key gets the new sub-key, found by name in any case, and loses
// the deleted ones.
TEST_F(KeptHive, SubkeyListsFollowAddsAndDeletes) {
  const char* services = "SYSTEM\\ControlSet001\\Services";
  const std::vector<std::string> before = SubkeyNames(services);
  ASSERT_EQ(before, std::vector<std::string>{"Disk"});
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Added\\Below", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(SubkeyNames(services), (std::vector<std::string>{"Added", "Disk"}));
  EXPECT_EQ(SubkeyNames("SYSTEM\\CONTROLSET001\\services\\ADDED"), std::vector<std::string>{"Below"});
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\added"), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(services), before);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Added", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Disk"), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(services).empty());
}

}  // namespace
