/*
 * Tests the offline registry helpers against real hive files. The fixture builds an environment
 * SYSTEM hive and a copied system's SYSTEM hive on drive D, and mounts the copied hive at
 * HKLM\p2v. Each test calls helpers on the mounted hive, then reads the hive file through the hive
 * tools. The file only shows what has been written back, so most checks follow a flush, WriteBack
 * or the end of a command thread. TearDown's unload doubles as a check that no helper kept a
 * handle inside the hive.
 */
#include "offline_registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "command.h"
#include "dispatcher.h"
#include "hive_builder.h"
#include "p2v_fixture.h"
#include "machine_fixture.h"
#include "privilege.h"

namespace {

// Both volumes are 12 bytes, share their first four bytes and differ from the fifth byte on;
// Volume{short} holds just those four shared bytes.
const std::vector<uint8_t> kVolumeC = {0x11, 0x22, 0x33, 0x44, 0x00, 0x7E, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kVolumeD = {0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0};

// The environment's SYSTEM hive and a copied system's SYSTEM hive mounted
// at HKLM\p2v (Default = 2). Every test ends with a successful unload: no
// helper may leave a handle open inside the hive.
class OfflineRegistry : public ::testing::Test {
 protected:
  // LiveDevices gets one binary and one string value, giving the copy test a good source and a
  // non-binary one.
  void SetUp() override {
    const std::string system = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(system, 1, 1);
    clonetest::HiveBuilder(system)
        .SetBinary("LiveDevices", "\\DosDevices\\X:", kVolumeD)
        .SetString("LiveDevices", "\\DosDevices\\Y:", "text")
        .Commit();
    machine_.SetSystemHive(system);
    const std::string drive = machine_.AddDrive('D');
    hive_ = drive + "/system";
    clonetest::WriteSystemHive(hive_, 2, 1);
    // Two copies of kVolumeC make a 24-byte value whose first 12 bytes equal the search data, so
    // only the exact-length rule keeps it from matching.
    std::vector<uint8_t> longer(kVolumeC);
    longer.insert(longer.end(), kVolumeC.begin(), kVolumeC.end());
    // ConfigFlags sits on leaf A, on a Properties branch and on Enum itself, so the modify test
    // can tell skipped branches and non-leaves apart; Services\Text\Start is a string so the
    // DWORD-only rule can fail.
    clonetest::HiveBuilder(hive_)
        .SetBinary("MountedDevices", "\\DosDevices\\C:", kVolumeC)
        .SetBinary("MountedDevices", "\\??\\Volume{long}", longer)
        .SetBinary("MountedDevices", "\\??\\Volume{short}", {0x11, 0x22, 0x33, 0x44})
        .SetBinary("MountedDevices", "\\??\\Volume{same}", kVolumeC)
        .SetDword("ControlSet002\\Enum\\A", "ConfigFlags", 1)
        .SetDword("ControlSet002\\Enum\\Properties", "ConfigFlags", 1)
        .SetDword("ControlSet002\\Enum", "ConfigFlags", 1)
        .SetString("ControlSet002\\Services\\Text", "Start", "3")
        .Commit();
    ASSERT_TRUE(agenttest::MountP2v("D:\\system"));
  }
  // A failed unload here means some helper left a key handle open inside the mounted hive.
  void TearDown() override { EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS); }

  // hivexget reads the file, not the mounted hive, and its output ends with a newline, hence the
  // "\n" in every expected value.
  std::string Get(const std::string& key, const std::string& value) {
    return clonetest::RunCommand({"hivexget", hive_, key, value}).output;
  }
  std::string Xml() { return clonetest::RunChecked({"hivexml", hive_}); }
  void WriteBack() { ASSERT_EQ(platform::WriteBackHives(), ERROR_SUCCESS); }

  clonetest::MachineFixture machine_;
  std::string hive_;
};

// For 12 the padded form is ControlSet012 but the plain form is ControlSet0012. For 0 both give
// ControlSet000.
TEST_F(OfflineRegistry, ControlSetNumberAndBothNamingForms) {
  EXPECT_EQ(getCurrentControlSetNum(), 2u);
  std::string padded;
  ASSERT_TRUE(getControlSetName(padded, "ControlSet", 2));
  EXPECT_EQ(padded, "ControlSet002");
  EXPECT_EQ(plainControlSetName(2), "ControlSet002");
  struct Case {
    int number;
    const char* padded;
    const char* plain;
  };
  const Case cases[] = {{12, "ControlSet012", "ControlSet0012"}, {123, "ControlSet0123", "ControlSet00123"},
                        {0, "ControlSet000", "ControlSet000"}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(getControlSetName(out, "ControlSet", c.number));
    EXPECT_EQ(out, c.padded);
    EXPECT_EQ(plainControlSetName(static_cast<uint32_t>(c.number)), c.plain);
  }
  std::string unchanged = "x";
  // A negative number fails and must not touch the caller's string.
  EXPECT_FALSE(getControlSetName(unchanged, "ControlSet", -1));
  EXPECT_EQ(unchanged, "x");
  // With Select gone the Default value cannot be read, so the number falls back to 0.
  ASSERT_TRUE(deleteKey(HKEY_LOCAL_MACHINE, "p2v", "Select"));
  EXPECT_EQ(getCurrentControlSetNum(), 0u);
}

// Each successful case is read back without WriteBack, because setAndAddRegValue flushes after it
// writes.
TEST_F(OfflineRegistry, SetAndAddRegValueTable) {
  struct Case {
    const char* path;
    const char* type;
    const char* data;
    int result;
    const char* key;  // hivexget's view afterwards; null: nothing written
    const char* value;
    const char* expected;
  };
  // "  -1x" is stored as -1, so leading spaces are skipped and trailing text is ignored. "0x123"
  // (three digits), a doubled space, "none", an unknown type and an unknown root are all refused.
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE\\p2v\\ControlSet002\\services\\Svc\\Start", "REG_DWORD", "2", 1,
       "\\ControlSet002\\services\\Svc", "Start", "2\n"},
      {"HKEY_LOCAL_MACHINE\\p2v\\ControlSet002\\services\\Svc\\Neg", "REG_DWORD", "  -1x", 1,
       "\\ControlSet002\\services\\Svc", "Neg", "-1\n"},
      {"HKEY_LOCAL_MACHINE\\p2v\\ControlSet002\\services\\Svc\\ImagePath", "REG_EXPAND_SZ",
       "system32\\drivers\\svc.sys", 1, "\\ControlSet002\\services\\Svc", "ImagePath", "system32\\drivers\\svc.sys\n"},
      {"HKEY_LOCAL_MACHINE\\p2v\\ControlSet002\\services\\Svc\\Other", "REG_FOO", "1", 0, nullptr, nullptr, nullptr},
      {"HKEY_LOCAL_MACHINE\\p2v\\ControlSet002\\services\\Svc\\Bin3", "REG_BINARY", "0x123", 0, nullptr, nullptr,
       nullptr},
      {"HKEY_LOCAL_MACHINE\\p2v\\ControlSet002\\services\\Svc\\Bin4", "REG_BINARY", "0x01  0x02", 0, nullptr, nullptr,
       nullptr},
      {"HKEY_LOCAL_MACHINE\\p2v\\ControlSet002\\services\\Svc\\Bin5", "REG_BINARY", "none", 0, nullptr, nullptr,
       nullptr},
      {"HKEY_NOWHERE\\p2v\\Svc\\Start", "REG_DWORD", "1", 0, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(setAndAddRegValue(c.path, c.type, c.data), c.result) << c.path;
  EXPECT_EQ(setAndAddRegValue("HKEY_LOCAL_MACHINE\\p2v\\Bin\\Data", "REG_BINARY", "0x01 0xff"), 1);
  for (const auto& c : cases) {
    if (c.key != nullptr) {
      EXPECT_EQ(Get(c.key, c.value), c.expected) << c.path;
    }
  }
  const std::string xml = Xml();
  EXPECT_NE(xml.find("key=\"Data\" value=\"Af8=\""), std::string::npos) << xml;
  // A refused case must leave no value of that name behind.
  for (const char* absent : {"\"Other\"", "\"Bin3\"", "\"Bin4\"", "\"Bin5\""})
    EXPECT_EQ(xml.find(absent), std::string::npos) << absent;
  // REG_SZ is stored as UTF-16LE with its terminator.
  EXPECT_NE(xml.find("<value type=\"expand\" key=\"ImagePath\""), std::string::npos) << xml;
}

// The search excludes C:, so the match is Volume{same}. The 24-byte and 4-byte entries are passed
// over because their lengths differ.
TEST_F(OfflineRegistry, FindAndCopyMountedDeviceEntries) {
  const char* p2v = "HKEY_LOCAL_MACHINE\\p2v\\MountedDevices";
  // "junk" shows that the not-found case really writes an empty name.
  char name[260] = "junk";
  findRegValueItemByFullValue(p2v, kVolumeC.data(), 12, "\\DosDevices\\C:", name);
  EXPECT_STREQ(name, "\\??\\Volume{same}") << "a longer value and a shorter prefix never match";
  // Excluding Volume{same} instead makes C: the first exact match.
  findRegValueItemByFullValue(p2v, kVolumeC.data(), 12, "\\??\\Volume{same}", name);
  EXPECT_STREQ(name, "\\DosDevices\\C:");
  findRegValueItemByFullValue(p2v, kVolumeD.data(), 12, "", name);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(getRegValueCount(p2v), 4);

  const char* live = "HKEY_LOCAL_MACHINE\\System\\LiveDevices";
  // X: is binary and is copied onto C:. Y: holds a string and Z: does not exist, so both give 0
  // and change nothing.
  EXPECT_EQ(changRegValueForAllNumBit(live, "\\DosDevices\\X:", p2v, "\\DosDevices\\C:"), 1);
  EXPECT_EQ(changRegValueForAllNumBit(live, "\\DosDevices\\Y:", p2v, "\\??\\Volume{same}"), 0) << "a string source";
  EXPECT_EQ(changRegValueForAllNumBit(live, "\\DosDevices\\Z:", p2v, "\\??\\Volume{same}"), 0) << "a missing source";
  DWORD type = 0;
  unsigned char data[64] = {};
  // The length goes in as 64 (the buffer) and must come back as 12 (the data).
  DWORD length = sizeof(data);
  queryRegKeyValue(p2v, "\\DosDevices\\C:", &type, data, &length);
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_EQ(length, 12u);
  EXPECT_EQ(std::memcmp(data, kVolumeD.data(), 12), 0);
  WriteBack();
  const std::string xml = Xml();
  EXPECT_NE(xml.find("key=\"\\??\\Volume{same}\" value=\"ESIzRAB+AAAAAAAA\""), std::string::npos) << xml;
}

// Only leaf A is changed: the Properties branch is skipped and Enum itself has sub-keys, so
// neither counts as a leaf.
TEST_F(OfflineRegistry, ModifyOnlyDwordValuesOfLeafKeys) {
  const char* enumKey = "p2v\\ControlSet002\\Enum";
  EXPECT_TRUE(modifyAllSubkeyValue(HKEY_LOCAL_MACHINE, enumKey, "ConfigFlags", 7));
  // A missing value counts as success with nothing written.
  EXPECT_TRUE(modifyKeyValue(HKEY_LOCAL_MACHINE, enumKey, "Missing", 7));
  // A REG_SZ value of the same name is failure, and the test later reads "3" unchanged.
  EXPECT_FALSE(modifyKeyValue(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services\\Text", "Start", 4));
  EXPECT_TRUE(modifyKeyValueIfKeyExist(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Enum\\A", "ConfigFlags", 9));
  EXPECT_FALSE(modifyKeyValueIfKeyExist(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services\\None", "Start", 4));
  // The string leaf under Services makes the whole walk report false.
  EXPECT_FALSE(modifyAllSubkeyValue(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services", "Start", 4))
      << "the REG_SZ leaf fails";
  WriteBack();
  EXPECT_EQ(Get("\\ControlSet002\\Enum\\A", "ConfigFlags"), "9\n");
  EXPECT_EQ(Get("\\ControlSet002\\Enum\\Properties", "ConfigFlags"), "1\n");
  EXPECT_EQ(Get("\\ControlSet002\\Enum", "ConfigFlags"), "1\n");
  EXPECT_EQ(Get("\\ControlSet002\\Services\\Text", "Start"), "3\n");
}

// Wu gets three values plus the trees AU and Other\Deep. Deleting sub-keys must leave the three
// values, and the second call must also clear those values.
TEST_F(OfflineRegistry, DeletesLeaveTheKey) {
  for (const char* v : {"a", "b", "c"})
    ASSERT_EQ(setAndAddRegValue((std::string("HKEY_LOCAL_MACHINE\\p2v\\Wu\\") + v).c_str(), "REG_DWORD", "1"), 1);
  ASSERT_EQ(setAndAddRegValue("HKEY_LOCAL_MACHINE\\p2v\\Wu\\AU\\x", "REG_DWORD", "1"), 1);
  ASSERT_EQ(setAndAddRegValue("HKEY_LOCAL_MACHINE\\p2v\\Wu\\Other\\Deep\\x", "REG_DWORD", "1"), 1);
  EXPECT_TRUE(deleteAllSubkeys(HKEY_LOCAL_MACHINE, "p2v\\Wu"));
  EXPECT_EQ(getRegValueCount("HKEY_LOCAL_MACHINE\\p2v\\Wu"), 3);
  ASSERT_EQ(setAndAddRegValue("HKEY_LOCAL_MACHINE\\p2v\\Wu\\AU\\x", "REG_DWORD", "1"), 1);
  EXPECT_TRUE(deleteAllSubkeyAndValue(HKEY_LOCAL_MACHINE, "p2v\\Wu"));
  // A missing parent key, or a missing tree name, fails.
  EXPECT_FALSE(deleteAllSubkeyAndValue(HKEY_LOCAL_MACHINE, "p2v\\Missing"));
  EXPECT_FALSE(deleteKey(HKEY_LOCAL_MACHINE, "p2v", "Missing"));
  WriteBack();
  const std::string xml = Xml();
  const size_t wu = xml.find("<node name=\"Wu\">");
  ASSERT_NE(wu, std::string::npos) << xml;
  const size_t end = xml.find("</node>", wu);
  EXPECT_EQ(xml.substr(wu, end - wu).find("<value"), std::string::npos) << xml.substr(wu, end - wu);
  // The search starts at offset 5, past Wu's own tag, so any later node tag before the closing tag
  // would be a surviving sub-key.
  EXPECT_EQ(xml.substr(wu, end - wu).find("<node name=\"", 5), std::string::npos) << xml.substr(wu, end - wu);
}

TEST_F(OfflineRegistry, CommandThreadEndWritesLoadedHivesBack) {
  const DWORD four = 4;
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services\\viostor", "Start", REG_DWORD, &four, 4),
            ERROR_SUCCESS);
  EXPECT_NE(Get("\\ControlSet002\\Services\\viostor", "Start"), "4\n");
  CommonData record;
  // Any REG command thread will do here. Polling for up to 60 s shows that the thread's end writes
  // loaded hives back.
  ASSERT_TRUE(creatThreadForCmd("REG", "", nullptr, &record));
  // The thread publishes and ends; its end writes the hive back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Get("\\ControlSet002\\Services\\viostor", "Start") != "4\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the hive was not written back within 60 s";
    Sleep(10);
  }
}

TEST(SetPrivilegeAlone, UnknownOrNotHeldGivesZero) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  // An unknown privilege name gives 0.
  EXPECT_EQ(SetPrivilege(token, "SeNoSuchPrivilege", true), 0);
  // The child switches all its user ids to 65534 and exits 2 if that fails, 0 when SetPrivilege
  // refuses SE_RESTORE_NAME, and 1 otherwise.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(SetPrivilege(token, SE_RESTORE_NAME, true) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  CloseHandle(token);
}

}  // namespace
