#include "volume_letters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "drive_files.h"
#include "disk_device.h"
#include "drive_volumes.h"
#include "runner_fixture.h"
#include "task_state.h"
#include "volume_naming.h"

namespace {

// Rows in the diskpart stand-in's columns.
constexpr const char* kVolumeHeader =
    "  Volume ###  Ltr  Label        Fs     Type        Size     Status     Info\n"
    "  ----------  ---  -----------  -----  ----------  -------  ---------  --------\n";

TEST(VolumeListing, RowsGiveLettersOrBlanks) {
  const std::string rows = std::string(kVolumeHeader) +
                           "  Volume 0     C   New Volume   NTFS   Partition     8 MB  Healthy\n"
                           "* Volume 1         Volume       FAT32  Partition    36 MB  Healthy\n"
                           "  Volume 12    Z                NTFS   Partition    10 GB  Healthy\n"
                           "  Volume 13    A                NTFS   Partition    10 GB  Healthy\n";
  struct Case {
    std::string listing;
    bool found;
    std::string letters;
  } cases[] = {
      {rows, true, "C Z "},  // a label "Volume" is no row; A is never a list letter
      {kVolumeHeader, false, ""},
      {"There are no volumes.\n", false, ""},
      {"", false, ""},
      {std::string(kVolumeHeader) + "  Volume 3", true, " "},  // a row cut short
      // "detail disk": the model name above the table holds the row word.
      {"Virtual Volume Disk\nDisk ID: 1A2B3C4D\nType   : SAS\n\n" + std::string(kVolumeHeader) +
           "  Volume 4     E                NTFS   Partition    10 GB  Healthy\n",
       true, "E"},
  };
  for (const auto& c : cases) {
    const auto letters = getVolNameList2(c.listing.c_str(), "Volume");
    ASSERT_EQ(letters.has_value(), c.found) << c.listing;
    if (c.found) {
      EXPECT_EQ(*letters, c.letters) << c.listing;
    }
  }
}

TEST(VolumeListing, DiskNumbersAfterTheBanner) {
  const std::string banner = "\nDiskPart version 10.0\n\n";
  const std::string header =
      "  Disk ###  Status         Size     Free     Dyn  Gpt\n"
      "  --------  -------------  -------  -------  ---  ---\n";
  struct Case {
    std::string listing;
    int result;
    std::string numbers;
  } cases[] = {
      {banner + header + "  Disk 0    Online           60 MB      0 B\n* Disk 1    Online           44 MB  1024 KB        *\n",
       0, "0,1,"},
      {banner + header + "  Disk 10   Online           60 MB      0 B\n", 0, "10,"},
      {banner + header, 0, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    char out[kVolListSize];
    EXPECT_EQ(parseDiskNums(c.listing.c_str(), out, sizeof out), c.result) << c.listing;
    EXPECT_EQ(std::string(out), c.numbers) << c.listing;
  }
}

TEST(VolumeListing, ParkingLetter) {
  auto listing = [](const std::vector<char>& letters) {
    std::string text = kVolumeHeader;
    for (size_t i = 0; i < letters.size(); ++i)
      text += "  Volume " + std::to_string(i) + "     " + std::string(1, letters[i]) +
              "                NTFS   Partition     8 MB  Healthy\n";
    return text;
  };
  struct Case {
    std::vector<char> shown;
    std::string keepFree;
    char parking;
  } cases[] = {
      {{'C', 'E'}, "BEC", 'A'},
      {{'A', 'C'}, "BCE", 'Z'},
      {{'A', 'Z'}, "BCE", 'Y'},
      {{'A', 'C'}, "BCZ", 'Y'},
      {{'A', 'Y', 'Z'}, "BCDEFGHIJKLMNOPQRSTUVWX", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parkingLetter(listing(c.shown).c_str(), c.keepFree), c.parking) << c.keepFree;
}

// A disk with an NTFS volume lettered C and a FAT32 volume lettered E, the
// real runner, cmd and the diskpart stand-in.
class LetterWalkTest : public ::testing::Test, public agenttest::RunnerFixture {
 protected:
  void SetUp() override { clonetest::AddLetteredDisk(machine_, 0, 'C', 'E'); }
  // The scripts diskpart ran that assign a letter, in order.
  std::vector<std::string> AssignScripts() const {
    const std::string journal = clonetest::ReadFileBytes(machine_.StateFolder() + "/diskpart-journal.txt");
    const std::string mark = "### diskpart script\n";
    std::vector<std::string> scripts;
    for (size_t at = journal.find(mark); at != std::string::npos;) {
      const size_t from = at + mark.size();
      at = journal.find(mark, from);
      std::string script = journal.substr(from, at == std::string::npos ? std::string::npos : at - from);
      while (script.size() > 1 && script.compare(script.size() - 2, 2, "\n\n") == 0) script.pop_back();
      if (script.find("assign") != std::string::npos) scripts.push_back(script);
    }
    return scripts;
  }
};

TEST_F(LetterWalkTest, ListsFromTheStandIn) {
  EXPECT_EQ(getWinPEDiskVolNameList().value_or("<none>"), "BCE");
  EXPECT_EQ(getWinPEVolNameList().value_or("<none>"), "CE");
  ASSERT_TRUE(DeleteVolumeMountPointA("E:\\"));
  EXPECT_EQ(getWinPEDiskVolNameList().value_or("<none>"), "BC ");
  EXPECT_EQ(getWinPEVolNameList().value_or("<none>"), "C ");
}

TEST_F(LetterWalkTest, ModifyVolNames) {
  struct Case {
    const char* wanted;
    bool ok;
    std::vector<std::string> scripts;
    const char* after;
  } cases[] = {
      {"BCE", true, {}, "BCE"},
      {"BCEF", false, {}, "BCE"},
      {"BC", false, {}, "BCE"},
      {"XCE", false, {}, "BCE"},
      {"BcE", false, {}, "BCE"},
      {"BC ", true, {}, "BCE"},  // a blank is left alone
      {"BEC", true,
       {"select volume E \nassign letter=A\n", "select volume C \nassign letter=E\n",
        "select volume A \nassign letter=C\n"},
       "BEC"},
      {"BCF", true, {"select volume E \nassign letter=F\n"}, "BCF"},
  };
  for (const auto& c : cases) {
    const size_t before = AssignScripts().size();
    EXPECT_EQ(modifyWinPEVolNames2(c.wanted), c.ok) << c.wanted;
    const auto scripts = AssignScripts();
    EXPECT_EQ(std::vector<std::string>(scripts.begin() + static_cast<long>(before), scripts.end()), c.scripts)
        << c.wanted;
    EXPECT_EQ(getWinPEDiskVolNameList().value_or("<none>"), c.after) << c.wanted;
    // Back to C and E for the next case.
    if (c.after != std::string("BCE")) {
      ASSERT_TRUE(modifyWinPEVolNames2("BCE"));
    }
  }
}

TEST_F(LetterWalkTest, WalksThatNeverConvergeEndWithinTheBound) {
  // Both volumes want E: each exchange undoes the one before.
  EXPECT_FALSE(modifyWinPEVolNames2("BEE"));
  const size_t bound = 2 * 3 + 2;
  EXPECT_LE(AssignScripts().size(), 3 * bound);
  EXPECT_GE(AssignScripts().size(), 3u);
}

// Only positions where both lists hold a letter are compared: a volume
// without a letter is left alone (logged), and no volume is left parked.
TEST_F(LetterWalkTest, AVolumeWithoutALetterIsLeftAlone) {
  struct Case {
    const char* unlettered;  // the mount point removed first
    const char* wanted;
    std::vector<std::string> scripts;
    const char* after;
  } cases[] = {
      {"E:\\", "BCE", {}, "BC "},
      {"C:\\", "BEC", {"select volume E \nassign letter=C\n"}, "B C"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(DeleteVolumeMountPointA(c.unlettered));
    const size_t before = AssignScripts().size();
    EXPECT_TRUE(modifyWinPEVolNames2(c.wanted)) << c.wanted;
    const auto scripts = AssignScripts();
    EXPECT_EQ(std::vector<std::string>(scripts.begin() + static_cast<long>(before), scripts.end()), c.scripts)
        << c.wanted;
    EXPECT_EQ(getWinPEDiskVolNameList().value_or("<none>"), c.after) << c.wanted;
    char target[MAX_PATH] = {};
    EXPECT_EQ(QueryDosDeviceA("A:", target, sizeof target), 0u) << c.wanted << ": a volume is parked on A";
    EXPECT_NE(LogText().find("has no letter"), std::string::npos);
    // Both letters back for the next case.
    for (const char* v : {"C:\\", "E:\\"}) DeleteVolumeMountPointA(v);
    for (const auto& v : platform::ListVolumes())
      ASSERT_TRUE(SetVolumeMountPointA(v.partition.number == 1 ? "C:\\" : "E:\\", v.GuidPath().c_str()));
  }
}

// An exchange whose second or third assign fails is undone: the parked
// volume gets its old letter back. diskpart is a wrapper, beside a copy of
// cmd, that fails one script and hands every other to the stand-in.
TEST_F(LetterWalkTest, AFailedExchangeGivesTheParkedVolumeItsLetterBack) {
  namespace fs = std::filesystem;
  const std::string tools = machine_.dir().File("failing-tools");
  fs::create_directories(tools);
  fs::copy_file(CMD_BINARY, tools + "/cmd");
  machine_.SetToolsFolder(tools);
  machine_.Write();
  // The scripts the stand-in ran (the failing one never reaches it).
  struct Case {
    const char* failing;  // the script's lines joined by "|"
    std::vector<std::string> scripts;
  } cases[] = {
      {"select volume C |assign letter=E|",
       {"select volume E \nassign letter=A\n", "select volume A \nassign letter=E\n"}},
      {"select volume A |assign letter=C|",
       {"select volume E \nassign letter=A\n", "select volume C \nassign letter=E\n",
        "select volume E \nassign letter=C\n", "select volume A \nassign letter=E\n"}},
  };
  for (const auto& c : cases) {
    clonetest::WriteFileBytes(tools + "/diskpart",
                              std::string("#!/bin/sh\n") + "if [ \"$1\" = /s ] && tr -d '\\r' < \"$2\" | tr '\\n' '|' | "
                              "grep -qF '" + c.failing + "'; then echo 'Virtual Disk Service error'; exit 5; fi\n" +
                              "exec '" + DISKPART_BINARY + "' \"$@\"\n");
    fs::permissions(tools + "/diskpart", fs::perms::owner_all);
    const size_t before = AssignScripts().size();
    EXPECT_FALSE(modifyWinPEVolNames2("BEC")) << c.failing;
    const auto scripts = AssignScripts();
    EXPECT_EQ(std::vector<std::string>(scripts.begin() + static_cast<long>(before), scripts.end()), c.scripts)
        << c.failing;
    EXPECT_EQ(getWinPEDiskVolNameList().value_or("<none>"), "BCE") << c.failing;
    char target[MAX_PATH] = {};
    EXPECT_EQ(QueryDosDeviceA("A:", target, sizeof target), 0u) << c.failing << ": a volume is parked on A";
  }
}

TEST_F(LetterWalkTest, OffsyncFollowsTheMarkers) {
  char out[kDiskVolListSize] = "x";
  EXPECT_FALSE(changeVol4offsync2(out, sizeof out));
  EXPECT_NE(LogText().find("there is no sync volname!"), std::string::npos);

  // A marker on the FAT32 volume E names D, with the line end Windows writes.
  ASSERT_TRUE(platform::WriteDriveFile("E:\\p2vol.txt", "D\r\nrest\r\n", false));
  ASSERT_TRUE(platform::WriteDriveFile("C:\\p2vol.txt", "1\r\n", false));  // no letter: skipped
  EXPECT_TRUE(changeVol4offsync2(out, sizeof out));
  EXPECT_STREQ(out, "D");
  EXPECT_EQ(AssignScripts(), std::vector<std::string>{"select volume E \nassign letter=D\n"});
  EXPECT_EQ(getWinPEVolNameList().value_or("<none>"), "CD");

  // Two marked volumes that exchange their letters.
  ASSERT_TRUE(platform::WriteDriveFile("C:\\p2vol.txt", "D\r\n", true));
  ASSERT_TRUE(platform::WriteDriveFile("D:\\p2vol.txt", "C\r\n", true));
  EXPECT_TRUE(changeVol4offsync2(out, sizeof out));
  EXPECT_STREQ(out, "DC");
  EXPECT_EQ(getWinPEVolNameList().value_or("<none>"), "DC");
}

TEST_F(LetterWalkTest, DiskpartActionsPublishTheirOutcome) {
  CommonData record;
  EXPECT_FALSE(runLetterAction("clean", "", "disk 1", &record));
  struct Case {
    const char* action;
    const char* letter;
    std::string answer;
  } cases[] = {
      {"modifyvolnames", "BCEF", "DISKPART,fail,ErrorCode=MIGRATE_ERROR_CLEAN,\"disk 1\""},
      {"modifyvolnames", "BEC", "DISKPART,ok,100"},
      {"modifyvolnames4offsync", "", "DISKPART,fail,ErrorCode=MIGRATE_ERROR_OFFSYSNC_MODIFYVOLUME,\"disk 1\""},
  };
  for (const auto& c : cases) {
    resetCommonData(&record);
    EXPECT_TRUE(runLetterAction(c.action, c.letter, "disk 1", &record));
    EXPECT_EQ(queryTaskAnswer(&record), c.answer) << c.action << " " << c.letter;
  }
  ASSERT_TRUE(platform::WriteDriveFile("E:\\p2vol.txt", "F\r\n", false));
  resetCommonData(&record);
  EXPECT_TRUE(runLetterAction("modifyvolnames4offsync", "", "disk 1", &record));
  EXPECT_STREQ(record.resultText, "F");
  EXPECT_EQ(record.taskProcess, 100);
}

// DISKPART over TLS to a running agent: the letters follow the wanted list,
// then the markers, and QUERY reports the marked volumes' letters.
TEST(LetterActionOverTlsTest, DiskpartAlignsTheLetters) {
  agenttest::AgentFixture agent;
  agent.machine().SetToolsFolder(std::filesystem::path(CMD_BINARY).parent_path().string());
  clonetest::AddLetteredDisk(agent.machine(), 1, 'G', 'H');
  ASSERT_TRUE(platform::WriteDriveFile("G:\\p2vol.txt", "K\r\n", false));
  ASSERT_TRUE(agent.StartServing());
  // Until the thread names its task the record shows ",ok,0".
  auto await = [&] {
    std::string answer;
    for (int i = 0; i < 600 && ((answer = agent.Send("QUERY")) == "DISKPART,ok,0" || answer == ",ok,0"); ++i)
      Sleep(50);
    return answer;
  };
  EXPECT_EQ(agent.Send("DISKPART", {"disk=1", "partitiontype=modifyvolnames", "letter=BHG"}), "Data receive");
  EXPECT_EQ(await(), "DISKPART,ok,100");
  EXPECT_EQ(agent.Send("DISKPART", {"disk=1", "partitiontype=modifyvolnames4offsync"}), "Data receive");
  EXPECT_EQ(await(), "DISKPART,ok,100,K");
  // The NTFS volume, lettered G, then H, is K now.
  EXPECT_NE(GetFileAttributesA("K:\\p2vol.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("G:\\p2vol.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(agent.Send("DISKPART", {"disk=1", "partitiontype=modifyvolnames", "letter=BKGZ"}), "Data receive");
  EXPECT_EQ(await(), "DISKPART,fail,ErrorCode=MIGRATE_ERROR_CLEAN,\"disk 1\"");
}

}  // namespace
