/*
 * Tests the BCD and boot.ini rewriting code in two ways. The first way uses a fake command runner,
 * installed with setBootCommandRunner, that records every command into the FakeTools that g_tools
 * points at. The fake answers with canned bcdedit listings, diskpart replies and attrib replies.
 * The second way runs the agent for real over TLS, driven by the migration client; afterwards the
 * tests cut the volume out of the disk image and read it back with outside NTFS, FAT and hive
 * tools. BootConfigTest::SetUp must point g_tools at the fixture before it installs the runner.
 * TearDown removes the runner so later tests do not use the fake.
 */
#include "boot_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "bcd_store.h"
#include "command.h"
#include "drive_files.h"
#include "drive_volumes.h"
#include "machine_fixture.h"
#include "task_state.h"

namespace {

// Braced identifiers in bcdedit's layout; they only need to be distinct values that the listing
// serves and the expected command lines carry back.
constexpr const char* kLoader = "{3b2d1d2e-0b9a-11e0-9a6e-b5e3d5c6a7f1}";
constexpr const char* kRecovery = "{3b2d1d30-0b9a-11e0-9a6e-b5e3d5c6a7f1}";
constexpr const char* kResume = "{3b2d1d2f-0b9a-11e0-9a6e-b5e3d5c6a7f1}";
constexpr const char* kRamdisk = "{3b2d1d31-0b9a-11e0-9a6e-b5e3d5c6a7f1}";

// What the fake runner saw and answers. The listing is bcdedit's layout for
// a store with a recovery sequence, resume and ramdisk options.
struct FakeTools {
  // Every (mode, command) pair the runner received, in call order; the tests read entries 0 and 1
  // to find the diskpart calls.
  std::vector<std::pair<int, std::string>> runs;
  // Served as the reply to any command that contains "/enum all".
  std::string listing;
  // With 1, a batch of n lines gets n-1 success sentences, so one bcdedit line counts as failed.
  int failedLines = 0;  // /set lines that do not report success
  // When false, attrib commands change no attributes, so a read-only boot.ini stays read-only.
  bool attribWorks = true;
  std::string volumes = "There are no volumes.\n";  // diskpart's "list volume"
};
// Global because the runner is a plain function pointer and carries no context;
// BootConfigTest::SetUp sets it.
FakeTools* g_tools = nullptr;

// The resume parameter puts any text where the resume entry's identifier stands, so tests can
// serve malformed identifiers.
std::string Listing(const std::string& resume = kResume) {
  return std::string("\nWindows Boot Manager\n--------------------\nidentifier              {bootmgr}\n") +
         "\nWindows Boot Loader\n-------------------\nidentifier              {default}\n"
         "description             Windows Server 2008 R2\n"
         "recoverysequence        " + kRecovery + "\nrecoveryenabled         Yes\n"
         "\nResume from Hibernate\n---------------------\nidentifier              " + resume + "\n"
         "description             Windows Resume Application\n"
         "\nDevice options\n--------------\nidentifier              " + kRamdisk + "\n"
         "description             Ramdisk Options\nramdisksdidevice        partition=C:\n";
}

// Serves bcdedit's listing and replies, diskpart's reply, and attrib on the
// layer's files.
int FakeRunner(int mode, const char* cmd, char* out, int outLen, const char*, DWORD* exitCode) {
  // Recorded before any reply is chosen, so every call appears in runs, including calls that end
  // up with no answer.
  g_tools->runs.emplace_back(mode, cmd);
  // The exit code is always 0, so callers can only tell success from failure by the reply text.
  if (exitCode) *exitCode = 0;
  std::string reply;
  const std::string text = cmd;
  // Mode 1 is diskpart: "list volume" gets the configured volume listing, and any other diskpart
  // script gets the assign success sentence.
  if (mode == 1 && text == "list volume") {
    reply = g_tools->volumes;
  } else if (mode == 1) {
    reply = "DiskPart successfully assigned the drive letter or mount point.\n";
  } else if (text.find("/enum all") != std::string::npos) {
    reply = g_tools->listing;
  } else if (text.rfind("@bcdedit", 0) == 0) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    for (size_t i = 0; i + g_tools->failedLines < lines; ++i) reply += "The operation completed successfully.\n";
  } else if (text.rfind("@attrib ", 0) == 0) {
    // Keeps the last space-separated word: a character after a space starts a new word, and
    // newlines are skipped. For example, "@attrib +H +S +R E:\\boot.ini\n" yields "E:\\boot.ini".
    std::string file;  // the last word of the line
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] != ' ' && text[i] != '\n') file = (i > 0 && text[i - 1] == ' ' ? "" : file) + text[i];
    // The attributes before any change, used for the query reply.
    const DWORD now = GetFileAttributesA(file.c_str());
    // "+H +S +R" sets hidden, system, read-only and archive, and "-R -S -H" leaves only archive.
    // Any other attrib line, or a change while attribWorks is false, gets a reply in attrib's
    // listing layout, such as "A  SHR       E:\\boot.ini".
    if (text.find("+H +S +R") != std::string::npos && g_tools->attribWorks)
      SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    else if (text.find("-R -S -H") != std::string::npos && g_tools->attribWorks)
      SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_ARCHIVE);
    else if (now != INVALID_FILE_ATTRIBUTES)
      reply = std::string("A  ") + (now & FILE_ATTRIBUTE_SYSTEM ? "S" : " ") + (now & FILE_ATTRIBUTE_HIDDEN ? "H" : " ") +
              (now & FILE_ATTRIBUTE_READONLY ? "R" : " ") + "       " + file + "\n";
  }
  // The reply is cut to outLen. Returning 1 tells the caller that the command started.
  std::snprintf(out, static_cast<size_t>(outLen), "%s", reply.c_str());
  return 1;
}

class BootConfigTest : public ::testing::Test {
 protected:
  // The listing is set and g_tools assigned before the runner is installed, so no call can reach a
  // null g_tools.
  void SetUp() override {
    tools_.listing = Listing();
    g_tools = &tools_;
    setBootCommandRunner(FakeRunner);
  }
  void TearDown() override { setBootCommandRunner(nullptr); }
  // Packs the slots into the fixed-width parameter block, one per kBcdSlotSize bytes and at most
  // kBcdSlotCount of them. Returns the command list that formBcdeditCmd wrote and stores its
  // return value in result.
  std::string Build(const std::vector<std::string>& slots, const char* firmware, const char* isfs61, int* result) {
    // Zeroed, so unused slots read as empty strings.
    char params[kBcdSlotCount * kBcdSlotSize] = {};
    for (size_t i = 0; i < slots.size() && i < kBcdSlotCount; ++i)
      std::snprintf(params + i * kBcdSlotSize, kBcdSlotSize, "%s", slots[i].c_str());
    char out[kBcdCommandListSize];
    *result = formBcdeditCmd(out, params, static_cast<int>(slots.size()), firmware, isfs61);
    return out;
  }
  FakeTools tools_;
};

TEST_F(BootConfigTest, CommandListForEachFirmwareAndSlotCount) {
  // The recovery identifier without its braces: 36 characters starting after the opening brace.
  const std::string g = std::string(kRecovery).substr(1, 36);
  const std::string ramdisk = std::string("ramdisk=[C:]\\Recovery\\") + g + "\\Winre.wim," + kRamdisk;
  // Builds the expected batch. An empty store means bcdedit's default store with no /store option.
  // system adds the memdiag and bootmgr lines that point at S:.
  auto lines = [&](const std::string& store, bool system) {
    const std::string set = "@bcdedit " + store + "/set ";
    std::string list = set + "{default} device partition=C: \n" + set + "{default} osdevice partition=C: \n" + set +
                       "{default} detecthal 1 \n" + set + kRamdisk + " ramdisksdidevice partition=C: \n" + set +
                       kResume + " device partition=C: \n" + set + kResume + " filedevice partition=C:  \n";
    // These lines appear only when the second slot names a system letter.
    if (system) list += set + "{memdiag} device partition=S: \n" + set + "{bootmgr} device partition=S: \n";
    return list + set + kRecovery + " device " + ramdisk + " \n" + set + kRecovery + " osdevice " + ramdisk + " \n";
  };
  struct Case {
    const char* firmware;
    const char* isfs61;
    std::vector<std::string> slots;
    int result;
    std::string list;
  } cases[] = {
      {"UEFI2BIOS", "false", {"C:", "S:"}, 1, lines("/store S:\\EFI\\Microsoft\\Boot\\BCD ", true)},
      {"UEFI2BIOS", "true", {"C:", "S:"}, 1, lines("/store S:\\EFI\\Microsoft\\Boot\\BCD ", true)},
      {"BIOS", "true", {"C:", "S:"}, 1, lines("/store S:\\Boot\\BCD ", true)},
      {"BIOS", "false", {"C:", "S:"}, 1, lines("", true)},
      {"BIOS", "false", {"C:", ""}, 1, lines("", false)},
      {"UEFI2BIOS", "false", {"C:", ""}, 0, ""},
      {"BIOS", "true", {"C:"}, 0, ""},
      {"UEFI2BIOS", "true", {}, 0, ""},
      {"BIOS", "false", {"C", "S:"}, 0, ""},
      {"BIOS", "false", {"C:", "S:&x"}, 0, ""},
  };
  // The first five cases succeed. A BIOS store with isfs61 false uses the default store, and the
  // other succeeding cases use an explicit store path on S:. The rest fail with an empty list:
  // UEFI2BIOS without a system slot, a single slot, no slots, a letter without a colon, and a slot
  // that carries "&".
  for (const auto& c : cases) {
    // Cleared so each case checks only its own calls.
    tools_.runs.clear();
    int result = -1;
    EXPECT_EQ(Build(c.slots, c.firmware, c.isfs61, &result), c.list) << c.firmware << " " << c.isfs61 << " " << c.slots.size();
    EXPECT_EQ(result, c.result);
    // The letter counts as changed when the second recorded run is a diskpart script; the first
    // run is "list volume".
    const bool letterChanged = tools_.runs.size() > 1 && tools_.runs[1].first == 1;
    // A diskpart assign is expected only when the build succeeded and the second slot is not
    // empty.
    EXPECT_EQ(letterChanged, c.result == 1 && !c.slots[1].empty());
    if (letterChanged) {
      EXPECT_EQ(tools_.runs[0].second, "list volume");
      // The system volume is taken to be partition 1 of disk 1, and it gets the letter S.
      EXPECT_EQ(tools_.runs[1].second, "select disk 1 \nselect partition 1 \nassign letter=S \nexit \n");
    }
  }
}

// The system letter goes to partition 1 of disk 1 only when no volume holds
// it: a letter is never taken from another volume.
TEST_F(BootConfigTest, TheSystemLetterIsNeverTakenFromAVolume) {
  // The column layout of diskpart's "list volume"; the rows below put letters in its Ltr column.
  const std::string header =
      "  Volume ###  Ltr  Label        Fs     Type        Size     Status     Info\n"
      "  ----------  ---  -----------  -----  ----------  -------  ---------  --------\n";
  struct Case {
    std::string volumes;
    bool assigned;
  } cases[] = {
      {"There are no volumes.\n", true},
      {header + "  Volume 0     E   Data         NTFS   Partition     8 MB  Healthy\n", true},
      {header + "  Volume 0     E   Data         NTFS   Partition     8 MB  Healthy\n"
                "* Volume 3     S                NTFS   Partition     8 MB  Healthy\n",
       false},
  };
  for (const auto& c : cases) {
    tools_.runs.clear();
    tools_.volumes = c.volumes;
    int result = 0;
    Build({"C:", "S:"}, "BIOS", "false", &result);
    EXPECT_EQ(result, 1);
    size_t assigns = 0;
    // Counts the diskpart runs whose script contains "assign".
    for (const auto& [mode, cmd] : tools_.runs) assigns += mode == 1 && cmd.find("assign") != std::string::npos;
    EXPECT_EQ(assigns, c.assigned ? 1u : 0u) << c.volumes;
  }
}

// getBcdDevOptIdentifer returns the identifier of the entry whose text contains the marker, or
// null. Braced GUIDs and named identifiers such as {ramdiskoptions} are accepted; identifiers
// holding spaces or "&", a missing marker and an empty listing all give null.
TEST_F(BootConfigTest, ListingTextNeverBecomesAnIdentifier) {
  // Scratch space handed to the lookup; the result is compared by content with EXPECT_STREQ.
  char work[kBcdOutputSize];
  struct Case {
    std::string listing;
    const char* marker;
    const char* found;
  } cases[] = {
      {Listing(), "Windows Resume Application", kResume},
      {Listing(), "recoveryenabled", kRecovery},
      {Listing(), "ramdisksdidevice", kRamdisk},
      {Listing("{ramdiskoptions}"), "Windows Resume Application", "{ramdiskoptions}"},
      {Listing("{x} & del /q C:\\*"), "Windows Resume Application", nullptr},
      {Listing("{ab&cd}"), "Windows Resume Application", nullptr},
      {"identifier {default}\nno marker here", "recoveryenabled", nullptr},
      {"", "recoveryenabled", nullptr},
  };
  for (const auto& c : cases) {
    const char* id = getBcdDevOptIdentifer(c.listing.c_str(), work, c.marker);
    if (c.found)
      EXPECT_STREQ(id, c.found) << c.marker;
    else
      EXPECT_EQ(id, nullptr) << c.listing;
  }
  // A resume entry whose identifier is text: no resume lines at all.
  tools_.listing = Listing("{bad & echo}");
  int result = 0;
  const std::string list = Build({"C:", "S:"}, "BIOS", "false", &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(list.find("echo"), std::string::npos);
  EXPECT_EQ(list.find("filedevice"), std::string::npos);
}

TEST_F(BootConfigTest, BcdeditSucceedsOnlyWhenEveryLineDid) {
  // Runs once with every line succeeding and once with one line failing.
  for (int failed : {0, 1}) {
    tools_.failedLines = failed;
    CommonData record;
    // Heap allocated and handed to the thread; the test does not delete it.
    auto* param = new TaskThreadParam;
    param->pCommonData = &record;
    // Parameter text is key=value lines closed by ENDFLAG; the two param= lines fill the slots in
    // order.
    std::snprintf(param->param, sizeof param->param, "param=C:\nparam=S:\nfirmware=BIOS\nisfs61=false\nENDFLAG\n");
    bcdeditThread(param);
    // A single failed bcdedit line is enough for the failure answer, which carries the first slot
    // "C:" as its detail.
    EXPECT_EQ(queryTaskAnswer(&record),
              failed ? "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_BCDEDIT,\"C:\"" : "Configure_MODIFY,ok,100");
  }
}

// boot.ini of an XP-style system.
constexpr const char* kBootIni =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows Server 2003\" /fastdetect\r\n"
    "multi(0)disk(0)rdisk(0)\\NOPARTITION\r\n";

// boot.ini of an XP-style system inside a real NTFS volume lettered E:.
class BootIniTest : public BootConfigTest {
 protected:
  // The parent SetUp comes first so the fake runner is in place. boot.ini gets the hidden, system
  // and read-only bits so the code has to clear them and put them back.
  void SetUp() override {
    BootConfigTest::SetUp();
    // Disk 0 holding volumes lettered E and F.
    disk_ = clonetest::AddLetteredDisk(machine_, 0, 'E', 'F');
    ASSERT_TRUE(platform::WriteDriveFile("E:\\boot.ini", kBootIni, false));
    ASSERT_TRUE(SetFileAttributesA("E:\\boot.ini", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY));
  }
  // Same calling pattern as bcdeditThread; the answer is read from the record after the thread
  // returns.
  std::string Run(const char* params) {
    CommonData record;
    auto* param = new TaskThreadParam;
    param->pCommonData = &record;
    std::snprintf(param->param, sizeof param->param, "%s", params);
    bootiniThread(param);
    return queryTaskAnswer(&record);
  }
  // Returns "<missing>" when the file cannot be read, so comparisons fail visibly instead of
  // matching an empty file.
  std::string BootIni() {
    std::string data;
    return platform::ReadDriveFile("E:\\boot.ini", &data) ? data : "<missing>";
  }
  clonetest::MachineFixture machine_;
  clonetest::LetteredDisk disk_;
};

// disknumber=1 and parnumber=2 become rdisk(1)partition(2) in both ARC lines. The test then checks
// that no backup is left, that the new text reached the NTFS image, and that the three attribute
// bits are back.
TEST_F(BootIniTest, RewritesTheDigitsAndPutsTheBitsBack) {
  EXPECT_EQ(Run("disknumber=1\nparnumber=2\nbootvol=E\nENDFLAG\n"), "Configure_MODIFY,ok,100");
  const std::string expected =
      "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(1)partition(2)\\WINDOWS\r\n"
      "[operating systems]\r\nmulti(0)disk(0)rdisk(1)partition(2)\\WINDOWS=\"Windows Server 2003\" /fastdetect\r\n"
      "multi(0)disk(0)rdisk(0)\\NOPARTITION\r\n";
  EXPECT_EQ(BootIni(), expected);
  EXPECT_EQ(GetFileAttributesA("E:\\boot_backup.ini"), INVALID_FILE_ATTRIBUTES);
  // The volume is cut out to a separate file so that outside tools read what actually landed on
  // the disk image.
  const std::string part = machine_.dir().File("ntfs.part");
  clonetest::CutLetteredVolume(disk_, disk_.ntfs, part);
  EXPECT_EQ(clonetest::RunChecked({"ntfscat", part, "/boot.ini"}), expected);
  const std::string info = clonetest::RunChecked({"ntfsinfo", "-F", "/boot.ini", part});
  EXPECT_NE(info.find("READONLY HIDDEN SYSTEM"), std::string::npos) << info;
}

// Each case must fail with MIGRATE_ERROR_BCDEDIT and leave boot.ini's text and read-only bit as
// they were. The detail is the disk number: "12" is two digits, Q is a missing volume, the third
// case's attrib fails, and the last case finds a folder in the backup's place.
TEST_F(BootIniTest, FailuresLeaveTheOriginal) {
  struct Case {
    const char* name;
    const char* params;
    const char* detail;
    bool attribWorks;
    bool backupFolder;  // something that is no file stands where the backup goes
  } cases[] = {
      {"two digits", "disknumber=12\nparnumber=1\nbootvol=E\nENDFLAG\n", "\"12\"", true, false},
      {"no such volume", "disknumber=1\nparnumber=1\nbootvol=Q\nENDFLAG\n", "\"1\"", true, false},
      {"read-only file that cannot be deleted", "disknumber=1\nparnumber=1\nbootvol=E\nENDFLAG\n", "\"1\"", false, false},
      {"backup cannot be written", "disknumber=1\nparnumber=1\nbootvol=E\nENDFLAG\n", "\"1\"", true, true},
  };
  for (const auto& c : cases) {
    // Set on every pass, because the fixture's FakeTools is shared across the loop.
    tools_.attribWorks = c.attribWorks;
    if (c.backupFolder) {
      ASSERT_TRUE(CreateDirectoryA("E:\\boot_backup.ini", nullptr));
    }
    EXPECT_EQ(Run(c.params), std::string("Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_BCDEDIT,") + c.detail) << c.name;
    EXPECT_EQ(BootIni(), kBootIni) << c.name;
    // In the folder case the backup path exists as a directory, so its absence cannot be checked.
    if (!c.backupFolder) {
      EXPECT_EQ(GetFileAttributesA("E:\\boot_backup.ini"), INVALID_FILE_ATTRIBUTES) << c.name;
    }
    EXPECT_EQ(GetFileAttributesA("E:\\boot.ini") & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY) << c.name;
  }
}

// After a crash only boot_backup.ini exists. The run has to restore it to boot.ini and then
// rewrite it, giving rdisk(0)partition(3).
TEST_F(BootIniTest, ACompleteBackupLeftByACrashIsPutInPlaceFirst) {
  // The attributes are cleared so the backup is left as a plain file.
  ASSERT_TRUE(SetFileAttributesA("E:\\boot.ini", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(MoveFileA("E:\\boot.ini", "E:\\boot_backup.ini"));
  EXPECT_EQ(Run("disknumber=0\nparnumber=3\nbootvol=E\nENDFLAG\n"), "Configure_MODIFY,ok,100");
  EXPECT_NE(BootIni().find("rdisk(0)partition(3)\\WINDOWS=\"Windows Server 2003\""), std::string::npos);
}

}  // namespace

namespace {

// BCDEDIT and BOOTINI sent over TLS by the migration client to a running
// agent, which runs the real tools (cmd, diskpart, bcdedit, attrib) on the
// volumes of disk 1.
class BootCommandOverTls {
 public:
  // The tools folder is taken from the folder of CMD_BINARY and written into the machine's
  // configuration before any agent starts.
  BootCommandOverTls() {
    agent_.machine().SetToolsFolder(std::filesystem::path(CMD_BINARY).parent_path().string());
    agent_.machine().Write();
  }
  // Sends the command with the client program and polls until it ends.
  clonetest::CommandResult Poll(const std::vector<std::string>& command) {
    const auto& certs = agent_.certs();
    std::vector<std::string> argv = {MIGRATION_CLIENT_BINARY, "--port", std::to_string(agent_.port()), "--ca",
                                     certs.caCert, "--cert", certs.client.cert, "--key", certs.client.key,
                                     "--pass-stdin", "--poll", "--interval", "100"};
    argv.insert(argv.end(), command.begin(), command.end());
    return clonetest::RunCommand(argv, certs.passPhrase + "\n");
  }
  clonetest::MachineFixture& machine() { return agent_.machine(); }
  agenttest::AgentFixture agent_;
};

// Reads the Element value of one element of one object from a hive file with hivexget, and drops
// one trailing newline.
std::string HiveElement(const std::string& hive, const std::string& id, const char* type) {
  std::string value = clonetest::RunChecked({"hivexget", hive, "Objects\\" + id + "\\Elements\\" + type, "Element"});
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The system volume is partition 1 of disk 1: NTFS holding \Boot\BCD on a
// BIOS machine, a FAT32 EFI partition holding \EFI\Microsoft\Boot\BCD on
// a UEFI one. It starts lettered E or F; BCDEDIT gives it S.
struct StoreCase {
  const char* name;
  const char* firmware;
  const char* isfs61;
  clonetest::VolumeOrder order;
  char letter;
  std::vector<std::string> folders;
};

// Lets gtest print a case by its name.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class BcdeditOverTlsTest : public ::testing::TestWithParam<StoreCase>, public BootCommandOverTls {};

// The store is copied onto the system volume under its starting letter, and BCDEDIT is sent with
// D: as the OS letter and S: as the system letter. Each rewritten element is then checked in the
// store read back from the cut-out volume.
TEST_P(BcdeditOverTlsTest, RewritesTheCopiedStore) {
  const StoreCase& c = GetParam();
  const auto disk = clonetest::AddLetteredDisk(machine(), 1, 'E', 'F', 8, c.order);
  // Folders are created one level at a time, which is why the UEFI case lists every parent folder.
  for (const auto& folder : c.folders) ASSERT_TRUE(CreateDirectoryA((c.letter + (":" + folder)).c_str(), nullptr));
  const std::string local = machine().dir().File("BCD.fixture");
  const auto ids = clonetest::WriteBcdStore(local);
  // The store file sits in the deepest folder, the last one listed.
  const std::string store = c.folders.back() + "\\BCD";
  ASSERT_TRUE(platform::WriteDriveFile(c.letter + (":" + store), clonetest::ReadFileBytes(local), true));
  ASSERT_TRUE(agent_.StartServing());

  const auto run = Poll({"BCDEDIT", "param=D:", "param=S:", std::string("firmware=") + c.firmware,
                         std::string("isfs61=") + c.isfs61});
  // On failure, the client output and the agent's log are both printed.
  EXPECT_EQ(run.exitCode, 0) << run.output << agent_.LogText();
  EXPECT_NE(run.output.find("Configure_MODIFY,ok,100"), std::string::npos) << run.output;
  // The agent is stopped before the volume is cut out, so the image is read only after the agent
  // has ended.
  agent_.Stop();

  // The store read back by outside tools from the volume cut out of the disk.
  const std::string part = machine().dir().File("system.part");
  const std::string copy = machine().dir().File("BCD.out");
  std::string inVolume = store;
  // The volume tools take forward-slash paths inside the image.
  std::replace(inVolume.begin(), inVolume.end(), '\\', '/');
  // The NTFS case reads the store with ntfscat; the FAT case uses mcopy. In both cases the
  // filesystem is checked read-only with -n.
  if (c.order == clonetest::VolumeOrder::kNtfsFirst) {
    clonetest::CutLetteredVolume(disk, disk.ntfs, part);
    clonetest::WriteFileBytes(copy, clonetest::RunChecked({"ntfscat", part, inVolume}));
    EXPECT_EQ(clonetest::RunCommand({"ntfsfix", "-n", part}).exitCode, 0);
  } else {
    clonetest::CutLetteredVolume(disk, disk.fat, part);
    clonetest::RunChecked({"mcopy", "-n", "-i", part, "::" + inVolume, copy});
    EXPECT_EQ(clonetest::RunCommand({"fsck.fat", "-n", part}).exitCode, 0);
  }
  // The recovery identifier without its braces, taken as substr(1, size-2), names the folder that
  // holds Winre.wim.
  const std::string ramdisk =
      "ramdisk=[D:]\\Recovery\\" + ids.recovery.substr(1, ids.recovery.size() - 2) + "\\Winre.wim," + ids.ramdisk;
  struct Element {
    std::string id;
    const char* type;
    std::string value;
  } elements[] = {
      {ids.loader, "11000001", "partition=D:"},
      {ids.loader, "21000001", "partition=D:"},
      {ids.loader, "26000010", std::string(1, '\1')},
      {ids.ramdisk, "31000003", "partition=D:"},
      {ids.resume, "11000001", "partition=D:"},
      {ids.resume, "21000001", "partition=D:"},
      {"{b2721d73-1db4-4c62-bf78-c548a880142d}", "11000001", "partition=S:"},  // memory diagnostic
      {"{9dea862c-5cdd-4e70-acc1-f32b344d4795}", "11000001", "partition=S:"},  // boot manager
      {ids.recovery, "11000001", ramdisk},
      {ids.recovery, "21000001", ramdisk},
  };
  for (const auto& e : elements) EXPECT_EQ(HiveElement(copy, e.id, e.type), e.value) << e.id << " " << e.type;
}

// cmd echoes every unmarked batch line after its current folder into the
// output: a folder whose name holds "successfully" must not turn failing
// bcdedit lines into a success.
TEST(BootToolLinesTest, EchoedLinesAreNotJudged) {
  BootCommandOverTls boot;
  clonetest::TempDir work;
  // A folder name that contains the success word the bcdedit output is searched for.
  const std::string folder = work.File("successfully SH");
  std::filesystem::create_directories(folder);
  const auto before = std::filesystem::current_path();
  // Changed only while the agent starts, and restored right after, so the rest of the test runs in
  // the old folder.
  std::filesystem::current_path(folder);  // the agent's current folder
  ASSERT_TRUE(boot.agent_.StartServing());
  std::filesystem::current_path(before);
  // No disk is added in this test, and the run is expected to end with the failure answer and exit
  // code 2.
  const auto run = boot.Poll({"BCDEDIT", "param=D:", "param=S:", "firmware=BIOS", "isfs61=true"});
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find("Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_BCDEDIT"), std::string::npos) << run.output;
}

// One instance per store layout; the name lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Stores, BcdeditOverTlsTest,
    ::testing::Values(StoreCase{"BiosNtfs", "BIOS", "true", clonetest::VolumeOrder::kNtfsFirst, 'E', {"\\Boot"}},
                      StoreCase{"UefiFat32", "UEFI2BIOS", "false", clonetest::VolumeOrder::kFatFirst, 'F',
                                {"\\EFI", "\\EFI\\Microsoft", "\\EFI\\Microsoft\\Boot"}}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// A copied store that is damaged (cut short, as by a copy that ended early)
// fails BCDEDIT with the store left as it was: never "ok".
class DamagedStoreOverTlsTest : public ::testing::Test, public BootCommandOverTls {};

// Expects a non-zero exit, a failure answer and never a completed "ok". The store on the volume,
// which by then carries S:, must be byte-for-byte the damaged one.
TEST_F(DamagedStoreOverTlsTest, FailsAndLeavesTheStore) {
  clonetest::AddLetteredDisk(machine(), 1, 'E', 'F', 8, clonetest::VolumeOrder::kNtfsFirst);
  ASSERT_TRUE(CreateDirectoryA("E:\\Boot", nullptr));
  const std::string local = machine().dir().File("BCD.fixture");
  clonetest::WriteBcdStore(local);
  // Only the first 0x2000 bytes of the fixture store are kept.
  const std::string damaged = clonetest::ReadFileBytes(local).substr(0, 0x2000);
  ASSERT_TRUE(platform::WriteDriveFile("E:\\Boot\\BCD", damaged, true));
  ASSERT_TRUE(agent_.StartServing());

  const auto run = Poll({"BCDEDIT", "param=D:", "param=S:", "firmware=BIOS", "isfs61=true"});
  EXPECT_NE(run.exitCode, 0) << run.output << agent_.LogText();
  // Polls while it runs may show "ok" with progress 0; it never completes.
  EXPECT_EQ(run.output.find("Configure_MODIFY,ok,100"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_BCDEDIT"), std::string::npos) << run.output;
  agent_.Stop();
  std::string now;
  // The system volume took S: before the store was found damaged.
  ASSERT_TRUE(platform::ReadDriveFile("S:\\Boot\\BCD", &now));
  EXPECT_TRUE(now == damaged) << "the damaged store was changed";
}

class BootIniOverTlsTest : public ::testing::Test, public BootCommandOverTls {};

// Uses the real attrib tool. Checks the rewritten default line, the three restored attribute bits,
// and that no boot_backup.ini is left in the volume's root.
TEST_F(BootIniOverTlsTest, RewritesBootIniWithTheAttribTool) {
  const auto disk = clonetest::AddLetteredDisk(machine(), 1, 'E', 'F');
  ASSERT_TRUE(platform::WriteDriveFile("E:\\boot.ini", kBootIni, false));
  ASSERT_TRUE(SetFileAttributesA("E:\\boot.ini", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(agent_.StartServing());
  const auto run = Poll({"BOOTINI", "disknumber=1", "parnumber=2", "bootvol=E"});
  EXPECT_EQ(run.exitCode, 0) << run.output << agent_.LogText();
  agent_.Stop();
  const std::string part = machine().dir().File("ntfs.part");
  clonetest::CutLetteredVolume(disk, disk.ntfs, part);
  const std::string text = clonetest::RunChecked({"ntfscat", part, "/boot.ini"});
  EXPECT_NE(text.find("default=multi(0)disk(0)rdisk(1)partition(2)\\WINDOWS\r\n"), std::string::npos) << text;
  const std::string info = clonetest::RunChecked({"ntfsinfo", "-F", "/boot.ini", part});
  EXPECT_NE(info.find("READONLY HIDDEN SYSTEM"), std::string::npos) << info;
  EXPECT_EQ(clonetest::RunCommand({"ntfsls", part}).output.find("boot_backup.ini"), std::string::npos);
}

}  // namespace
