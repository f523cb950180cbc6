/*
 * Tests Marvin32 against fixed vectors, recovery of a dirty SYSTEM hive through a registry load
 * and unload under several sets of logs, and that ReplayHiveLogs refuses entries whose fields
 * overstep their log or bins while leaving the hive untouched. The fixture builds three successive
 * images h0, h1 and h2 and two logs with one entry each: LOG1 the write from h0 to h1, LOG2 the
 * one from h1 to h2. A dirty copy of h1 is the hive to recover.
 */
#include "hive_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "hive_builder.h"
#include "hive_logs.h"
#include "hive_privileges.h"
#include "little_endian.h"
#include "machine_fixture.h"
#include "registry.h"
#include "temp_dir.h"

namespace {

using clonetest::HiveField;
using clonetest::HiveLogEntry;
using clonetest::HiveLogFile;

// Published test values of Marvin32.
TEST(HiveLogHash, Marvin32KnownValues) {
  constexpr uint64_t kSeed = 0x004FB61A001BDBCCULL;
  const uint8_t one[] = {0xAF};
  const uint8_t two[] = {0xE7, 0x0F};
  // One and two bytes take Marvin32's tail paths; with 0xAF the last word is 0x80AF.
  EXPECT_EQ(platform::Marvin32(one, 1, kSeed), 0x48E73FC77D75DDC1ULL);
  EXPECT_EQ(platform::Marvin32(two, 2, kSeed), 0xB5F6E1FC485DBFF8ULL);
}

// The copied system's SYSTEM hive on D: had change A written completely
// (secondary sequence number S); change B was logged (entry S+1 in .LOG2,
// A's entry S in .LOG1) but never reached the file (primary number S+1).
class HiveLogReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = machine_.AddDrive('D');
    hive_ = drive_ + "/system";
    clonetest::WriteSystemHive(hive_, 2, 1);
    const std::string h0 = clonetest::ReadFileBytes(hive_);
    clonetest::HiveBuilder(hive_).SetDword("ControlSet002\\Services\\viostor", "Start", 0).Commit();
    const std::string h1 = clonetest::ReadFileBytes(hive_);
    clonetest::HiveBuilder builder(hive_);
    builder.SetDword("ControlSet002\\Services\\netkvm", "Start", 3);
    for (int i = 0; i < 200; ++i) builder.SetString("ControlSet002\\Enum\\Grown", "v" + std::to_string(i), "x");
    builder.Commit();
    const std::string h2 = clonetest::ReadFileBytes(hive_);
    ASSERT_GT(h2.size(), h1.size()) << "change B grows the hive bins";
    // Offset 8 is the secondary sequence number, the base of both entries' numbering.
    secondary_ = HiveField(h1, 8);
    log1_ = HiveLogFile(h1, HiveLogEntry(h0, h1, secondary_));
    log2_ = HiveLogFile(h2, HiveLogEntry(h1, h2, secondary_ + 1));
    dirty_ = h1;
    clonetest::MarkHiveDirty(dirty_);
    ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
  }

  void Place(const std::string& hive, const std::string& log1, const std::string& log2) {
    clonetest::WriteFileBytes(hive_, hive);
    // Both logs are removed first, so a log left by an earlier case cannot take part in this one.
    for (const auto& [suffix, log] : {std::pair{".LOG1", log1}, std::pair{".LOG2", log2}}) {
      std::filesystem::remove(hive_ + suffix);
      if (!log.empty()) clonetest::WriteFileBytes(hive_ + suffix, log);
    }
  }
  std::string Get(const std::string& key, const std::string& value) {
    const auto result = clonetest::RunCommand({"hivexget", hive_, key, value});
    // A failed hivexget yields "(missing)", which the cases expect when change B was not replayed.
    return result.exitCode == 0 ? result.output : "(missing)";
  }

  clonetest::MachineFixture machine_;
  std::string drive_;
  std::string hive_;
  uint32_t secondary_ = 0;
  std::string log1_, log2_, dirty_;
};

TEST_F(HiveLogReplay, LoggedChangesAreReplayedAndWrittenBack) {
  struct Case {
    const char* name;
    std::string hive, log1, log2;
    DWORD load;
    const char* netkvm;  // hivexget's view after the unload
  };
  std::string corruptLog2 = log2_;
  corruptLog2[corruptLog2.size() - 1] ^= 0x5A;  // a page byte: hash-1 fails
  // Its only entry is numbered secondary_ - 1, below the hive's secondary number, so
  // ReplayHiveLogs drops it and has nothing to continue.
  std::string staleLog = HiveLogFile(dirty_, HiveLogEntry(dirty_, dirty_, secondary_ - 1));
  std::string damaged = dirty_;
  damaged[100] ^= 0x01;  // base-block checksum no longer matches
  // netkvm reads 3 only when LOG2's entry S+1 is used, whichever file holds it; a failing hash
  // drops that entry and leaves change A alone.
  const Case cases[] = {
      {"both logs", dirty_, log1_, log2_, ERROR_SUCCESS, "3\n"},
      {"the interrupted write's log alone", dirty_, "", log2_, ERROR_SUCCESS, "3\n"},
      {"only the completed write's log", dirty_, log1_, "", ERROR_SUCCESS, "(missing)"},
      {"a log entry whose hash fails", dirty_, log1_, corruptLog2, ERROR_SUCCESS, "(missing)"},
      {"damaged base block, taken from the newest log", damaged, log1_, log2_, ERROR_SUCCESS, "3\n"},
      {"no logs", dirty_, "", "", ERROR_BADDB, nullptr},
      {"only an older entry", dirty_, staleLog, "", ERROR_BADDB, nullptr},
      {"logs swapped in name", dirty_, log2_, log1_, ERROR_SUCCESS, "3\n"},
  };
  for (const auto& c : cases) {
    Place(c.hive, c.log1, c.log2);
    ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\system"), c.load) << c.name;
    if (c.load != ERROR_SUCCESS) {
      EXPECT_EQ(clonetest::ReadFileBytes(hive_), c.hive) << c.name << ": the file is left alone";
      continue;
    }
    ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS) << c.name;
    // The recovered hive is the file now: clean, with both changes or A only.
    EXPECT_TRUE(platform::IsCleanHive(clonetest::ReadFileBytes(hive_))) << c.name;
    EXPECT_EQ(Get("\\ControlSet002\\Services\\viostor", "Start"), "0\n") << c.name;
    EXPECT_EQ(Get("\\ControlSet002\\Services\\netkvm", "Start"), c.netkvm) << c.name;
  }
}

TEST(HiveLogBounds, EntriesReachingOutsideTheirLogOrBinsAreNotUsed) {
  clonetest::TempDir dir;
  const std::string path = dir.File("hive");
  clonetest::WriteSystemHive(path, 1, 1);
  const std::string h0 = clonetest::ReadFileBytes(path);
  clonetest::HiveBuilder(path).SetDword("Select", "Current", 1).Commit();
  const std::string h1 = clonetest::ReadFileBytes(path);
  std::string dirty = h0;
  clonetest::MarkHiveDirty(dirty);
  const std::string good = HiveLogEntry(h0, h1, HiveField(h0, 8));
  struct Case {
    const char* name;
    size_t offset;  // into the entry
    uint32_t value;
  };
  // 0xFFFFF000 fails ReadEntry's 1 GiB cap; 0x3FFFF000 passes it and is refused only by
  // ReplayHiveLogs' bound of the hive's bins plus logged pages.
  const Case cases[] = {
      {"size beyond the log", 4, 1U << 20},
      {"size not a multiple of 512", 4, 1000},
      {"page beyond the hive bins", 40, 1U << 29},
      {"page count beyond the entry", 20, 1U << 28},
      {"hive bins of an impossible size", 16, 0xFFFFF000},
      // A small log cannot make the hive bins 1 GiB: nothing holds the bytes.
      {"hive bins larger than the hive and the log hold", 16, 0x3FFFF000},
  };
  for (const auto& c : cases) {
    std::string entry = good;
    // Offsets into the entry: 4 size, 16 bins size, 20 page count, 40 the first page reference's
    // offset.
    byteorder::PutLe32(entry.data() + c.offset, c.value);
    // The hashes are made right again, so only the bound can refuse it.
    clonetest::RehashHiveLogEntry(entry);
    std::string hive = dirty;
    EXPECT_FALSE(platform::ReplayHiveLogs(&hive, {HiveLogFile(h1, entry)})) << c.name;
    EXPECT_EQ(hive, dirty) << c.name;
  }
  std::string hive = dirty;
  // The unedited entry replays, so each refusal above comes from its edited field alone.
  ASSERT_TRUE(platform::ReplayHiveLogs(&hive, {HiveLogFile(h1, good)}));
  EXPECT_TRUE(platform::IsCleanHive(hive));
}

}  // namespace
