/*
 * Tests reading a SYSTEM hive through the Win32 registry calls. The fixture builds a hive with
 * values in two control sets and under MountedDevices. Each test then opens keys under
 * HKEY_LOCAL_MACHINE and checks the values, types, sizes and error codes it gets back.
 * SystemStartOptions is written only under ControlSet002, yet it is read through
 * CurrentControlSet, so the alias resolves there in this hive.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <string>

#include "hive_builder.h"
#include "machine_fixture.h"

namespace {

class RegistryRead : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(hive_, 2, 3);
    clonetest::HiveBuilder(hive_)
        .SetDword("ControlSet001\\Services\\Disk\\Enum", "Count", 7)
        .SetString("ControlSet002\\Control", "SystemStartOptions", " NOEXECUTE=OPTOUT")
        .SetBinary("MountedDevices", "\\DosDevices\\C:", {0x11, 0x22, 0x33})
        .Commit();
    machine_.SetSystemHive(hive_);
    // The builder commits its values before the fixture is given the hive and written. A fixture
    // never given a hive has no SYSTEM key at all, as the last test shows.
    machine_.Write();
  }

  clonetest::MachineFixture machine_;
  std::string hive_;
};

TEST_F(RegistryRead, CurrentControlSetFollowsSelectCurrent) {
  struct Case {
    const char* key;
    DWORD expected;
  };
  // Only ControlSet001's Count is set to 7 here. The 3 read through CurrentControlSet comes from
  // the hive WriteSystemHive writes, which shows the alias does not resolve to ControlSet001. The
  // lowercase path checks that key names match without regard to case.
  const Case cases[] = {
      {"SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum", 3},
      {"system\\currentcontrolset\\services\\disk\\enum", 3},
      {"SYSTEM\\ControlSet001\\Services\\Disk\\Enum", 7},
  };
  for (const auto& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.key, 0, KEY_READ, &key), ERROR_SUCCESS) << c.key;
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    // The value is asked for as "count" though it is stored as "Count": value names also match
    // without regard to case.
    ASSERT_EQ(RegQueryValueExA(key, "count", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(value, c.expected) << c.key;
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  }
}

TEST_F(RegistryRead, MissingKeysAndValuesGiveWindowsErrors) {
  const char* missingKeys[] = {"SYSTEM\\ControlSet009", "SOFTWARE", "SYSTEM\\Select\\Nothing",
                               "SYSTEM\\CurrentControlSet\\Services\\Tcpip"};
  for (const char* name : missingKeys) {
    // A non-null start value shows that a failed open sets the handle to null rather than leaving
    // it as it was.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, name, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND) << name;
    EXPECT_EQ(key, nullptr);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD size = 4;
  DWORD value = 0;
  EXPECT_EQ(RegQueryValueExA(key, "LastKnownGood", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size),
            ERROR_FILE_NOT_FOUND);
  // The first close succeeds; a second close of the same handle gives ERROR_INVALID_HANDLE.
  RegCloseKey(key);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryRead, StringsAndBinaryWithSizeQueriesAndShortBuffers) {
  HKEY control = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ, &control),
            ERROR_SUCCESS);
  // The REG_SZ size counts the terminating zero: 18 bytes for these 17 characters.
  const std::string expected = std::string(" NOEXECUTE=OPTOUT") + '\0';
  DWORD size = 0;
  DWORD type = 0;
  // A null data pointer asks for the type and size only.
  EXPECT_EQ(RegQueryValueExA(control, "SystemStartOptions", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, expected.size());
  char text[64] = {};
  // With a 4-byte buffer the call gives ERROR_MORE_DATA and still reports the full size needed.
  size = 4;
  EXPECT_EQ(RegQueryValueExA(control, "SystemStartOptions", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, expected.size());
  size = sizeof(text);
  EXPECT_EQ(RegQueryValueExA(control, "SystemStartOptions", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(text, size), expected);
  RegCloseKey(control);

  HKEY devices = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &devices), ERROR_SUCCESS);
  HKEY sub = nullptr;
  // MountedDevices is opened relative to the SYSTEM handle rather than from HKEY_LOCAL_MACHINE.
  ASSERT_EQ(RegOpenKeyExA(devices, "MountedDevices", 0, KEY_READ, &sub), ERROR_SUCCESS);
  unsigned char data[12] = {};
  // The 12-byte buffer is larger than the 3 bytes stored, and size comes back as 3.
  size = sizeof(data);
  EXPECT_EQ(RegQueryValueExA(sub, "\\DosDevices\\C:", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "\x11\x22\x33");
  RegCloseKey(sub);
  RegCloseKey(devices);
}

TEST(RegistryWithoutHive, SystemIsMissing) {
  clonetest::MachineFixture machine;
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace
