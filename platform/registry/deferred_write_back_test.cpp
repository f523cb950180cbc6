/*
 * Each test loads a hive from a fixture machine's D drive under HKEY_LOCAL_MACHINE and calls
 * platform::DeferHiveWriteBack. It then changes a value and uses hivexget to show the hive file
 * does not hold it yet. Next it calls RegFlushKey, on the changed key or on the root, and checks
 * with hivexget that the file now holds the value. It ends by unloading the hive.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "command.h"
#include "hive_builder.h"
#include "hive_privileges.h"
#include "machine_fixture.h"
#include "registry.h"

namespace {

// A process that writes the hives back itself (the agent) does so through
// RegFlushKey: deferring the reg tool's write-backs must not defer it.
TEST(DeferredWriteBack, FlushKeyStillWritesTheFileBack) {
  clonetest::MachineFixture machine;
  const std::string drive = machine.AddDrive('D');
  // The guest path D:\config\system passed to RegLoadKeyA names this host file under the drive's
  // directory.
  std::filesystem::create_directories(drive + "/config");
  const std::string hive = drive + "/config/system";
  clonetest::WriteSystemHive(hive, 2, 1);
  machine.Write();
  ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\config\\system"), ERROR_SUCCESS);
  platform::DeferHiveWriteBack();
  const DWORD four = 4;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services\\viostor", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&four), 4), ERROR_SUCCESS);
  // A nonzero exit means the value is not in the file yet, so the write back was deferred and the
  // later check proves the flush wrote it.
  EXPECT_NE(clonetest::RunCommand({"hivexget", hive, "\\ControlSet002\\Services\\viostor", "Start"}).exitCode, 0);
  // RegFlushKey on the changed key must write back now, even with write-backs deferred.
  EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
  unsetenv("CLONE_HIVE_WRITE_BACK");
  RegCloseKey(key);
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive, "\\ControlSet002\\Services\\viostor", "Start"}), "4\n");
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
}

// Flushing the registry's root writes back every loaded hive that changed:
// the agent does so when a command thread ends.
TEST(DeferredWriteBack, FlushingTheRootWritesBackEveryLoadedHive) {
  clonetest::MachineFixture machine;
  const std::string drive = machine.AddDrive('D');
  std::filesystem::create_directories(drive + "/config");
  // Two hives are loaded under different names, so one flush of the root must reach both files.
  const std::string hives[] = {drive + "/config/system", drive + "/config/other"};
  for (const auto& hive : hives) clonetest::WriteSystemHive(hive, 2, 1);
  machine.Write();
  ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\config\\system"), ERROR_SUCCESS);
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "QEVSW", "D:\\config\\other"), ERROR_SUCCESS);
  platform::DeferHiveWriteBack();
  const DWORD four = 4;
  for (const char* root : {"p2v", "QEVSW"}) {
    const std::string key = std::string(root) + "\\ControlSet002\\Services\\viostor";
    // The value is set through HKEY_LOCAL_MACHINE with the path through the load name, with no
    // handle kept open, so only the root flush can write it back.
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key.c_str(), "Start", REG_DWORD, &four, 4), ERROR_SUCCESS);
  }
  for (const auto& hive : hives)
    EXPECT_NE(clonetest::RunCommand({"hivexget", hive, "\\ControlSet002\\Services\\viostor", "Start"}).exitCode, 0);
  // Flushing HKEY_LOCAL_MACHINE writes back every loaded hive that changed, not only one key's
  // hive.
  EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  unsetenv("CLONE_HIVE_WRITE_BACK");
  for (const auto& hive : hives)
    EXPECT_EQ(clonetest::RunChecked({"hivexget", hive, "\\ControlSet002\\Services\\viostor", "Start"}), "4\n") << hive;
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "QEVSW"), ERROR_SUCCESS);
}

}  // namespace
