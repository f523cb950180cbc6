/*
 * Tests the registry calls against a SYSTEM hive file built on disk for a machine fixture,
 * checking each result through the calls themselves and, for writes, through hivex's command-line
 * tools reading the same file. RegistryRead builds the hive and names it in the machine
 * description before any test runs. RegistryWrite reuses that setup and adds a helper that opens
 * or creates keys below HKEY_LOCAL_MACHINE. The write tests cover value types, short buffers,
 * deletes, refused hive roots, large values in two hive formats and values whose data cannot be
 * read.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <string>

#include "command.h"
#include "hive_builder.h"
#include "hive_shapes.h"
#include "machine_fixture.h"

namespace {

class RegistryRead : public ::testing::Test {
 protected:
  // The hive is committed before the machine description naming it is written, so the first
  // registry call finds a finished file.
  void SetUp() override {
    hive_ = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(hive_, 2, 3);
    // Count 7 is written under ControlSet001 only, so reading 7 through a path proves it reached
    // ControlSet001, and reading 3 proves it reached the other control set.
    clonetest::HiveBuilder(hive_)
        .SetDword("ControlSet001\\Services\\Disk\\Enum", "Count", 7)
        .SetString("ControlSet002\\Control", "SystemStartOptions", " NOEXECUTE=OPTOUT")
        .SetBinary("Devices", "\\DosDevices\\C:", {0x11, 0x22, 0x33})
        .Commit();
    machine_.SetSystemHive(hive_);
    machine_.Write();
  }

  // machine_ supplies the directory and writes the description; hive_ is the SYSTEM file's path,
  // also handed to the hivex tools.
  clonetest::MachineFixture machine_;
  std::string hive_;
};

TEST_F(RegistryRead, CurrentControlSetFollowsSelectCurrent) {
  struct Case {
    const char* key;
    DWORD expected;
  };
  // The first two paths differ only in case and both read 3; the third names ControlSet001
  // directly and reads the 7 the builder wrote.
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
    // The lower-case "count" finds the value written as "Count", so value names also compare
    // ignoring case.
    ASSERT_EQ(RegQueryValueExA(key, "count", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(value, c.expected) << c.key;
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  }
}

TEST_F(RegistryRead, MissingKeysAndValuesGiveWindowsErrors) {
  // SOFTWARE is a hive that is not loaded; the other names are missing keys below an existing set,
  // below Select, and below the current control set.
  const char* missingKeys[] = {"SYSTEM\\ControlSet009", "SOFTWARE", "SYSTEM\\Select\\Nothing",
                               "SYSTEM\\CurrentControlSet\\Services\\Tcpip"};
  for (const char* name : missingKeys) {
    // Starting from a non-null handle lets the check below prove that a failed open writes null.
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
  RegCloseKey(key);
  // A second close of the same handle fails, so a handle is no longer valid once closed.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryRead, StringsAndBinaryWithSizeQueriesAndShortBuffers) {
  HKEY control = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ, &control),
            ERROR_SUCCESS);
  // The returned size counts the terminating NUL: 17 characters plus 1 gives 18 bytes, in this
  // code page rather than UTF-16LE.
  const std::string expected = std::string(" NOEXECUTE=OPTOUT") + '\0';
  DWORD size = 0;
  DWORD type = 0;
  // With a null data buffer only the type and the size are returned.
  EXPECT_EQ(RegQueryValueExA(control, "SystemStartOptions", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, expected.size());
  char text[64] = {};
  // A 4-byte buffer is short for 18 bytes: the call gives ERROR_MORE_DATA and sets size to the 18
  // needed.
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
  // A sub-key is opened relative to a handle already open on SYSTEM, not only from
  // HKEY_LOCAL_MACHINE.
  ASSERT_EQ(RegOpenKeyExA(devices, "Devices", 0, KEY_READ, &sub), ERROR_SUCCESS);
  unsigned char data[12] = {};
  size = sizeof(data);
  // The backslashes belong to the value name and are not read as a path; size comes back as 3
  // though the buffer holds 12.
  EXPECT_EQ(RegQueryValueExA(sub, "\\DosDevices\\C:", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "\x11\x22\x33");
  RegCloseKey(sub);
  RegCloseKey(devices);
}

// A fixture that never names a SYSTEM hive leaves SYSTEM absent, which reads as
// ERROR_FILE_NOT_FOUND.
TEST(RegistryWithoutHive, SystemIsMissing) {
  clonetest::MachineFixture machine;
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

// Returns only the tool's output and ignores its exit code; a test that needs the exit code runs
// the command itself.
std::string Hivexget(const std::string& hive, const std::string& key, const std::string& value) {
  return clonetest::RunCommand({"hivexget", hive, key, value}).output;
}

class RegistryWrite : public RegistryRead {
 protected:
  // Failure is recorded with EXPECT, not ASSERT, so the test goes on with whatever handle the call
  // left; the disposition is not checked.
  HKEY Create(const char* path) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS)
        << path;
    return key;
  }
};

TEST_F(RegistryWrite, ValuesOfEveryTypeReadBackHereAndInHivexget) {
  HKEY key = Create("SYSTEM\\CurrentControlSet\\Services\\Svc");
  const DWORD start = 2;
  const char text[] = "system32\\drivers\\svc.sys";
  const BYTE binary[] = {0x01, 0xff};
  ASSERT_EQ(RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Data", 0, REG_BINARY, binary, sizeof(binary)), ERROR_SUCCESS);
  // Setting "start" after "Start" must not leave a second value, since names compare ignoring
  // case.
  ASSERT_EQ(RegSetValueExA(key, "start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4), ERROR_SUCCESS);
  RegCloseKey(key);
  // hivexget reads the file right after the handle closes, and under ControlSet002, which shows
  // CurrentControlSet resolving there.
  EXPECT_EQ(Hivexget(hive_, "\\ControlSet002\\Services\\Svc", "Start"), "2\n");
  EXPECT_EQ(Hivexget(hive_, "\\ControlSet002\\Services\\Svc", "ImagePath"), std::string(text) + "\n");
  const auto xml = clonetest::RunChecked({"hivexml", hive_});
  // hivexml prints binary data in base64, and "Af8=" is the two bytes 0x01 0xff.
  EXPECT_NE(xml.find("key=\"Data\" value=\"Af8=\""), std::string::npos) << xml;

  HKEY services = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet002\\Services", 0, KEY_READ, &services),
            ERROR_SUCCESS);
  // Both counts start at 9 so that the 2 and 0 checked below must have been written by the call.
  DWORD values = 9;
  DWORD subKeys = 9;
  ASSERT_EQ(RegQueryInfoKeyA(services, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 2u);  // Disk, Svc
  EXPECT_EQ(values, 0u);
  char name[4];
  DWORD nameSize = sizeof(name);
  // Index 1 is Svc because the hive lists the existing Disk first.
  EXPECT_EQ(RegEnumKeyExA(services, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Svc");
  // nameSize counts characters including room for the terminator, so 3 is too short for "Svc".
  nameSize = 3;
  EXPECT_EQ(RegEnumKeyExA(services, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  nameSize = sizeof(name);
  EXPECT_EQ(RegEnumKeyExA(services, 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(services);
}

TEST_F(RegistryWrite, EnumeratedValuesGiveTheirSizeWhenTheBufferIsShort) {
  HKEY key = Create("SYSTEM\\Devices");
  // 24 bytes do not fit the 12-byte buffer used below, so enumerating this value must report its
  // size.
  const std::string big(24, 'x');
  ASSERT_EQ(RegSetValueExA(key, "Big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()), 24), ERROR_SUCCESS);
  char name[260];
  BYTE data[12];
  struct Case {
    DWORD index;
    DWORD expected;
    const char* name;
    DWORD size;
  };
  // Index 0 is the 3-byte value from SetUp and fits; index 1 gives ERROR_MORE_DATA yet still fills
  // in its name and the needed 24; index 2 is past the end.
  const Case cases[] = {{0, ERROR_SUCCESS, "\\DosDevices\\C:", 3}, {1, ERROR_MORE_DATA, "Big", 24},
                        {2, ERROR_NO_MORE_ITEMS, "", 0}};
  for (const auto& c : cases) {
    DWORD nameSize = sizeof(name);
    DWORD size = sizeof(data);
    DWORD type = 0;
    name[0] = '\0';
    EXPECT_EQ(RegEnumValueA(key, c.index, name, &nameSize, nullptr, &type, data, &size), c.expected) << c.index;
    if (c.expected == ERROR_NO_MORE_ITEMS) continue;
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(type, REG_BINARY);
  }
  RegCloseKey(key);
}

TEST_F(RegistryWrite, DeletesKeepWhatTheyShould) {
  HKEY key = Create("SYSTEM\\Tree\\A\\Leaf");
  RegCloseKey(key);
  key = Create("SYSTEM\\Tree");
  const DWORD one = 1;
  for (const char* v : {"x", "y", "z"})
    ASSERT_EQ(RegSetValueExA(key, v, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  // Deleting "Y" removes "y", so a second delete finds nothing; x and z stay in the file.
  EXPECT_EQ(RegDeleteValueA(key, "Y"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "y"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Hivexget(hive_, "\\Tree", "x"), "1\n");
  EXPECT_EQ(Hivexget(hive_, "\\Tree", "z"), "1\n");
  EXPECT_EQ(RegDeleteTreeA(key, "A\\Leaf"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(key, "A\\Leaf"), ERROR_FILE_NOT_FOUND);
  // A null sub-key clears Tree's sub-keys and values, but the hivexml check below shows the Tree
  // node itself remains.
  EXPECT_EQ(RegDeleteTreeA(key, nullptr), ERROR_SUCCESS);
  DWORD subKeys = 9;
  DWORD values = 9;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys + values, 0u);
  RegCloseKey(key);
  const auto xml = clonetest::RunChecked({"hivexml", hive_});
  EXPECT_NE(xml.find("<node name=\"Tree\">"), std::string::npos) << xml;
  // SYSTEM is a hive root, so deleting it is refused.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM"), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryWrite, RefusesHiveRoots) {
  HKEY key = nullptr;
  // NEWHIVE would be a new direct child of HKEY_LOCAL_MACHINE, which cannot be created.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "NEWHIVE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
}

// A value above 16,344 bytes is stored in big-data segments in a hive of
// format 1.5 (in one cell in 1.3, as Windows did then), and the other values
// of a key holding one can be added and deleted, the large one kept whole.
TEST_F(RegistryWrite, LargeValuesAreStoredAsWindowsStoresThemAndTheirKeysStayWritable) {
  std::string large(40000, '\0');
  // The bytes vary along the value, so a segment lost, repeated or out of order cannot still
  // compare equal; 40,000 bytes need three 16,344-byte segments.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  const DWORD one = 1;
  // Each round rebuilds Held with the builder and sets the hive to format 1.5 or 1.3.
  for (uint32_t format : {5u, 3u}) {
    clonetest::HiveBuilder(hive_).SetRaw("Held", "Large", REG_BINARY, large).SetDword("Held", "Keep", 7).Commit();
    clonetest::SetHiveFormat(hive_, format);
    // In 1.5 the builder's single-cell value is moved into big-data form, so Held starts out as
    // Windows would have written it.
    if (format == 5) clonetest::MoveValueToBigData(hive_, "Held", "Large");
    HKEY key = Create("SYSTEM\\Held");
    // Adding Other and deleting Keep must leave Large whole, as the hivexget comparison below
    // checks.
    EXPECT_EQ(RegSetValueExA(key, "Other", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "Keep"), ERROR_SUCCESS);
    RegCloseKey(key);
    key = Create("SYSTEM\\Fresh");
    EXPECT_EQ(RegSetValueExA(key, "Large", 0, REG_BINARY, reinterpret_cast<const BYTE*>(large.data()),
                             static_cast<DWORD>(large.size())),
              ERROR_SUCCESS);
    // The size 4 includes the NUL, and hivexget prints abc without it.
    EXPECT_EQ(RegSetValueExA(key, "Small", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4), ERROR_SUCCESS);
    std::string back(large.size(), '\0');
    DWORD size = static_cast<DWORD>(back.size());
    EXPECT_EQ(RegQueryValueExA(key, "Large", nullptr, nullptr, reinterpret_cast<LPBYTE>(back.data()), &size),
              ERROR_SUCCESS);
    EXPECT_TRUE(back == large) << format;
    RegCloseKey(key);

    // Both the value carried over in Held and the one written fresh in Fresh must use the form
    // native to the format.
    const std::string form = format == 5 ? "db" : "cell";
    for (const char* path : {"Held", "Fresh"}) {
      EXPECT_TRUE(Hivexget(hive_, path, "Large") == large) << path << " in 1." << format;
      EXPECT_EQ(clonetest::ValueDataForm(hive_, path, "Large"), form) << path << " in 1." << format;
    }
    EXPECT_EQ(Hivexget(hive_, "Held", "Other"), "1\n");
    // hivexget exits non-zero because Keep was deleted.
    EXPECT_NE(clonetest::RunCommand({"hivexget", hive_, "Held", "Keep"}).exitCode, 0);
    EXPECT_EQ(Hivexget(hive_, "Fresh", "Small"), "abc\n");
    clonetest::RunChecked({"hivexml", hive_});
    // Deleting trees that hold large values must succeed; the next round builds Held again from
    // the builder.
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\Held"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\Fresh"), ERROR_SUCCESS);
  }
}

// A value whose data cannot be read (its data said to lie past the hive
// bins) leaves the rest of its key in view and changeable; the value itself
// reads as a damaged database, can be replaced or deleted, and is kept as
// it is while its neighbours change.
TEST_F(RegistryWrite, AValueWhoseDataCannotBeReadLeavesTheRestOfItsKeyUsable) {
  clonetest::HiveBuilder(hive_)
      .SetDword("ControlSet002\\Services\\cloudbase-init", "Start", 2)
      .SetString("ControlSet002\\Services\\cloudbase-init", "ImagePath", "C:\\cloudbase\\init.exe")
      .SetString("ControlSet002\\Services\\cloudbase-init", "DisplayName", "Cloudbase Init")
      .SetString("ControlSet002\\Services\\Spooler", "DisplayName", "Print Spooler")
      .SetString("ControlSet002\\Services\\Spooler", "Broken", "gone")
      .Commit();
  // Each damaged value has its data pointed past the hive bins, one under cloudbase-init and one
  // under Spooler.
  clonetest::PointValueDataOutside(hive_, "ControlSet002\\Services\\cloudbase-init", "ImagePath");
  clonetest::PointValueDataOutside(hive_, "ControlSet002\\Services\\Spooler", "Broken");

  HKEY key = Create("SYSTEM\\CurrentControlSet\\Services\\cloudbase-init");
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Three values were written but the unreadable ImagePath is not counted, so enumeration order
  // leaves Start then DisplayName.
  EXPECT_EQ(values, 2u);
  char name[64];
  DWORD nameSize = sizeof(name);
  EXPECT_EQ(RegEnumValueA(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "DisplayName");
  DWORD start = 0;
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Start", nullptr, nullptr, reinterpret_cast<LPBYTE>(&start), &size), ERROR_SUCCESS);
  EXPECT_EQ(start, 2u);
  EXPECT_EQ(RegQueryValueExA(key, "ImagePath", nullptr, nullptr, nullptr, &size), ERROR_BADDB);
  const DWORD demand = 3;
  // Changing Start and adding Added rewrite the key, and the check below confirms ImagePath keeps
  // its damaged data.
  EXPECT_EQ(RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&demand), 4), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "Added", 0, REG_SZ, reinterpret_cast<const BYTE*>("new"), 4), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key, "ImagePath", nullptr, nullptr, nullptr, &size), ERROR_BADDB) << "kept as it was";
  RegCloseKey(key);
  // hivex cannot delete a tree holding it: refused, nothing deleted.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet002\\Services\\cloudbase-init"), ERROR_BADDB);
  // The refused delete left the key in place with Start at the 3 set above.
  EXPECT_EQ(Hivexget(hive_, "ControlSet002\\Services\\cloudbase-init", "Start"), "3\n");

  key = Create("SYSTEM\\ControlSet002\\Services\\Spooler");
  EXPECT_EQ(RegDeleteValueA(key, "DisplayName"), ERROR_SUCCESS);
  // Deleting the damaged Broken succeeds like any other value, leaving Spooler with no values.
  EXPECT_EQ(RegDeleteValueA(key, "Broken"), ERROR_SUCCESS);
  RegCloseKey(key);
  // With its damaged value gone, Spooler's tree deletes normally.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet002\\Services\\Spooler"), ERROR_SUCCESS);
  // hivex reads the key again once the damaged value is gone.
  key = Create("SYSTEM\\CurrentControlSet\\Services\\cloudbase-init");
  EXPECT_EQ(RegDeleteValueA(key, "ImagePath"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Hivexget(hive_, "ControlSet002\\Services\\cloudbase-init", "Added"), "new\n");
  EXPECT_EQ(Hivexget(hive_, "ControlSet002\\Services\\cloudbase-init", "DisplayName"), "Cloudbase Init\n");
  // The whole file must still parse with hivexml after every change.
  clonetest::RunChecked({"hivexml", hive_});
}

}  // namespace
