#include "hive_session.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
