#include "hive_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"
#include "hive_builder.h"
#include "hive_check.h"
#include "hive_log.h"
#include "hive_reader.h"
#include "machine_fixture.h"
#include "registry.h"
#include "temp_dir.h"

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
// the file; a value change of its own reads nothing more, writing the
// file's pages straight, and its copy is mapped again once after it;
// another writer's change is seen.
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
  EXPECT_EQ(platform::HiveFileReads(), reads) << "a value change read the hive";
  EXPECT_EQ(Count(), 5u);
  EXPECT_EQ(platform::HiveFileReads(), reads + 1) << "mapped again once after this process's own value change";
  EXPECT_EQ(Count(), 5u);
  EXPECT_EQ(platform::HiveFileReads(), reads + 1);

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

// Value changes write the hive's pages straight: a run of them on a hive
// of many pages rewrites few of them and grows it by at most a bin (the
// new cells share the free end of the last bin), and outside readers find
// a sound hive holding every value.
TEST_F(KeptHive, ValueChangesTouchFewPagesAndShareTheLastBin) {
  clonetest::HiveBuilder builder(hive_);
  for (int i = 0; i < 100; ++i)
    builder.SetRaw("DriverDatabase\\pkg" + std::to_string(i), "Data", 3, std::string(4000, static_cast<char>(i)));
  builder.Commit();
  const std::string before = clonetest::ReadFileBytes(hive_);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Disk\\Enum", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  for (DWORD i = 0; i < 12; ++i) {
    const std::string text = "value " + std::to_string(i) + std::string(i * 10, 'x');
    ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, ("Text" + std::to_string(i % 3)).c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(RegDeleteValueA(key, "Text1"), ERROR_SUCCESS);
  RegCloseKey(key);

  const std::string after = clonetest::ReadFileBytes(hive_);
  EXPECT_LE(after.size(), before.size() + platform::kHivePageSize);
  size_t differing = 0;
  for (size_t at = 0; at < after.size(); at += platform::kHivePageSize)
    differing += at >= before.size() || before.compare(at, platform::kHivePageSize, after, at, platform::kHivePageSize) != 0;
  EXPECT_LE(differing, 4u) << "of " << after.size() / platform::kHivePageSize << " pages";
  std::string problem;
  EXPECT_TRUE(platform::IsCleanHive(after));
  EXPECT_TRUE(platform::CheckHiveImage(after, &problem)) << problem;
  const std::string key1 = "\\ControlSet001\\Services\\Disk\\Enum";
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, key1, "Count"}), "11\n");
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, key1, "Text2"}), "value 11" + std::string(110, 'x') + "\n");
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, key1, "Text0"}), "value 9" + std::string(90, 'x') + "\n");
  EXPECT_NE(clonetest::RunCommand({"hivexget", hive_, key1, "Text1"}).output.find("not found"), std::string::npos);
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "\\DriverDatabase\\pkg99", "Data"}), std::string(4000, static_cast<char>(99)));
  EXPECT_NE(clonetest::RunChecked({"hivexml", hive_}).find("pkg99"), std::string::npos);
  EXPECT_EQ(Count(), 11u);
}

// The registry's reads and value changes on a hive of many pages touch a
// few of them, and never open the file through hivex.
TEST_F(KeptHive, ReadsAndValueChangesTouchAFewPagesOfALargeHive) {
  clonetest::HiveBuilder builder(hive_);
  for (int i = 0; i < 100; ++i)
    builder.SetRaw("ControlSet001\\Services\\pkg" + std::to_string(i), "Data", 3, std::string(4000, static_cast<char>(i)));
  builder.Commit();
  const size_t pages = clonetest::ReadFileBytes(hive_).size() / platform::kHivePageSize;
  ASSERT_EQ(Count(), 3u);
  const uint64_t reads = platform::HiveFileReads();
  const uint64_t touched = platform::HivePagesRead();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\pkg57", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  char data[8] = {};
  DWORD size = sizeof(data);
  EXPECT_EQ(RegQueryValueExA(key, "Data", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4000u);
  const DWORD start = 3;
  ASSERT_EQ(RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(platform::HiveFileReads(), reads) << "the hive was opened again";
  EXPECT_LT(platform::HivePagesRead() - touched, pages / 4) << "of " << pages << " pages";
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "\\ControlSet001\\Services\\pkg57", "Start"}), "3\n");
}

// A key whose list entry carries a wrong hash (as hivex writes for a name
// outside ASCII) is not found by its hash; it is still found by name, and
// a key added beside it is not added twice.
TEST_F(KeptHive, AKeyUnderAWrongHashIsStillFound) {
  std::string bytes = clonetest::ReadFileBytes(hive_);
  constexpr size_t kBaseBlock = 0x1000;
  const uint32_t root = static_cast<uint32_t>(bytes[0x24] & 0xFF) | (static_cast<uint32_t>(bytes[0x25] & 0xFF) << 8) |
                        (static_cast<uint32_t>(bytes[0x26] & 0xFF) << 16) | (static_cast<uint32_t>(bytes[0x27] & 0xFF) << 24);
  auto get32 = [&bytes](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  // Every entry of the root's list ("lf" or "lh": signature, count, then
  // pairs of cell and hash or hint) gets a tag no name has.
  const size_t list = kBaseBlock + get32(kBaseBlock + root + 4 + 0x1C) + 4;
  ASSERT_TRUE(bytes.compare(list, 2, "lh") == 0 || bytes.compare(list, 2, "lf") == 0);
  const size_t count = static_cast<uint8_t>(bytes[list + 2]) | (static_cast<uint8_t>(bytes[list + 3]) << 8);
  ASSERT_GT(count, 0u);
  for (size_t i = 0; i < count; ++i) bytes.replace(list + 4 + 8 * i + 4, 4, "\x01\x01\x01\x01");
  clonetest::WriteFileBytes(hive_, bytes);
  EXPECT_EQ(Count(), 3u);
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\controlset001\\Services", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(key);
  EXPECT_EQ(SubkeyNames("SYSTEM\\ControlSet001\\Services"), std::vector<std::string>{"Disk"});
}

// A commit writes the log beside the hive over whatever it held: a damaged
// log beside a clean hive is never read, and after each commit the log holds
// that commit alone, which replayed on the file before it gives the file
// after it.
TEST_F(KeptHive, EachCommitLeavesALogOfItselfOnlyAndADamagedLogOfACleanHiveIsNotRead) {
  const std::string log = hive_ + ".LOG1";
  clonetest::WriteFileBytes(log, std::string(64 * 1024, '\xAB'));
  const std::string untouched = clonetest::ReadFileBytes(hive_);
  EXPECT_EQ(Count(), 3u);
  EXPECT_EQ(clonetest::ReadFileBytes(hive_), untouched);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Disk\\Enum", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  for (DWORD value : {7u, 8u}) {
    const std::string before = clonetest::ReadFileBytes(hive_);
    ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
    const std::string after = clonetest::ReadFileBytes(hive_);
    const std::string written = clonetest::ReadFileBytes(log);
    EXPECT_LT(written.size(), 16 * 1024u) << value << ": the log is cut to its commit";
    platform::LoggedChanges changes;
    ASSERT_TRUE(platform::ReadLoggedChanges(written, &changes)) << value;
    std::string replayed = before;
    ASSERT_TRUE(platform::ReplayHiveLogs(&replayed, {written})) << value;
    ASSERT_EQ(replayed.size(), after.size()) << value;
    constexpr size_t kBaseBlock = 4096;  // the bins follow it
    EXPECT_EQ(replayed.compare(kBaseBlock, std::string::npos, after, kBaseBlock, std::string::npos), 0)
        << value << ": the bins replayed from the log are the file's";
    EXPECT_EQ(Count(), value);
  }
  RegCloseKey(key);
}

}  // namespace
