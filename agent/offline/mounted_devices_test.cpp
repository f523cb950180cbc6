/*
 * Tests the two item parsers directly, then drives the agent end to end through its command
 * channel. SetUp builds two MBR disks with known signatures, mounts their three volumes as F:, H:
 * and J:, and writes the copied system's hive onto D: with old MountedDevices entries and two
 * services. Each agent test loads that hive at HKLM\p2v through the reg tool and sends a command
 * with Run, which polls QUERY until the outcome is no longer running. Results are mostly read back
 * from the hive file with hivexml or hivexget, so only data written back to the file counts; the
 * last table reads the mounted key instead.
 */
#include "mounted_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "code_page.h"
#include "command.h"
#include "disk_images.h"
#include "file_api.h"
#include "hive_builder.h"
#include "hive_shapes.h"
#include "registry.h"
#include "service_forbid.h"
#include "system_info.h"
#include "volume_naming.h"

namespace {

using clonetest::PartitionPlan;
using clonetest::PartitionTable;

// One mebibyte, 1048576 bytes, used both for disk sizes and for the byte offsets inside the old
// 12-byte entries.
constexpr uint64_t kMiB = 1ull << 20;

// Feeds each text to getNextPairValue until the cursor turns null and records name and value after
// every call. The buffers keep their contents between calls, so an item without the separator
// shows the previous pair again.
TEST(MountedDevicesParsers, PairsAndSemicolonPairs) {
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> names;  // after each call, until the cursor is null
    std::vector<std::string> values;
  };
  // Traces: "E:-F:;C:,D:" with sep "-" gives E:/F:, then "C:,D:" has no "-" and leaves E:/F:. In
  // the last case the 22-character name exceeds the 20-character limit and comes back empty, while
  // "F:" still fits.
  const Case cases[] = {
      {"E:,F:;G:,H:;", ",", {"E:", "G:", "G:"}, {"F:", "H:", "H:"}},  // the empty last item repeats
      {"", ",", {""}, {""}},
      {"UNUSED", ",", {""}, {""}},
      {"E:,F:", ",", {"E:"}, {"F:"}},
      {"E:-F:;C:,D:", "-", {"E:", "E:"}, {"F:", "F:"}},
      {"averyveryverylongname1,F:;", ",", {"", ""}, {"F:", "F:"}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    char* cursor = text.data();
    char name[21] = {};
    char value[21] = {};
    size_t call = 0;
    // A do-while, because even an empty text takes one call, which is the call that nulls the
    // cursor.
    do {
      getNextPairValue(&cursor, name, value, ";", c.sep);
      // Asserted before indexing, so that an extra call stops the case instead of reading past the
      // expected vectors.
      ASSERT_LT(call, c.names.size()) << c.text;
      EXPECT_EQ(name, c.names[call]) << c.text << " call " << call;
      EXPECT_EQ(value, c.values[call]) << c.text << " call " << call;
      ++call;
    } while (cursor != nullptr);
    EXPECT_EQ(call, c.names.size()) << c.text;
  }
  // A null cursor is a no-op: the buffers keep "keep".
  char* none = nullptr;
  char name[21] = "keep";
  char value[21] = "keep";
  getNextPairValue(&none, name, value, ";", ",");
  EXPECT_STREQ(name, "keep");

  // "Volume{a},J:;tail" splits at the first "," into a 9-character and a 2-character part and
  // leaves the cursor on "tail". The second call finds no ";" in "tail" and takes nothing.
  std::string text = "Volume{a},J:;tail";
  char* cursor = text.data();
  char first[101] = {};
  char second[101] = {};
  getNextSemicolonPair(&cursor, first, sizeof first, second, sizeof second, ",");
  EXPECT_STREQ(first, "Volume{a}");
  EXPECT_STREQ(second, "J:");
  EXPECT_STREQ(cursor, "tail");
  first[0] = second[0] = '\0';
  getNextSemicolonPair(&cursor, first, sizeof first, second, sizeof second, ",");
  EXPECT_STREQ(cursor, "tail") << "no ';': nothing is taken";
  EXPECT_STREQ(first, "");
}

// Little-endian bytes of `value`, lowest byte first. For example, Le(2048 * 512, 8) is 0x100000,
// which gives 00 00 10 00 00 00 00 00.
std::string Le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// hivexml prints binary data in base64.
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 63];
  }
  // One leftover byte gives two characters and "==". For example, 0x01 gives n = 0x010000, index 0
  // ('A') and index 16 ('Q'), so the result is "AQ==".
  if (i + 1 == bytes.size()) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    out += std::string{kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += std::string{kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// The hivexml element of a binary value named `name` holding `bytes`.
std::string ValueXml(const std::string& name, const std::string& bytes) {
  // Only a fragment of the element is built, so the tests search the XML for it with find instead
  // of parsing it.
  return "key=\"" + name + "\" value=\"" + Base64(bytes) + "\"";
}

// The agent with two MBR disks (F: and H: lettered, J: on a volume the
// copied system had no letter for), the copied system's SYSTEM hive on D:
// and the stand-in tools.
class MountedDevicesAgent : public ::testing::Test {
 protected:
  // Two hives are written: the machine's own SYSTEM, and the copied system's hive at D:/system,
  // which later holds the old MountedDevices entries.
  void SetUp() override {
    auto& machine = agent_.machine();
    const std::string system = machine.dir().File("SYSTEM");
    clonetest::WriteSystemHive(system, 1, 2);
    machine.SetSystemHive(system);
    machine.SetToolsFolder(std::filesystem::path(CMD_BINARY).parent_path().string());
    const std::string one = machine.dir().File("one.img");
    const std::string two = machine.dir().File("two.img");
    // Disk one is 12 MiB with one partition starting at sector 2048 and signature 0x11111111. Disk
    // two is 20 MiB with partitions starting at sectors 2048 and 10 * 2048 and signature
    // 0x22222222.
    clonetest::MakePartitionedDisk(one, 12 * kMiB, PartitionTable::Mbr, {PartitionPlan{2048, 0, "7"}}, 0x11111111);
    clonetest::MakePartitionedDisk(two, 20 * kMiB, PartitionTable::Mbr,
                                   {PartitionPlan{2048, 8 * 2048, "7"}, PartitionPlan{10 * 2048, 0, "7"}},
                                   0x22222222);
    machine.AddDisk(1, one);
    machine.AddDisk(2, two);
    drive_ = machine.AddDrive('D');
    machine.Write();
    // The data the environment should record for each letter: the 4-byte disk signature followed
    // by the 8-byte start offset (sector × 512). For F:, that is 0x11111111 and 1 MiB; for J:, it
    // is 0x22222222 and 10 MiB.
    liveF_ = Le(0x11111111, 4) + Le(2048 * 512, 8);
    liveH_ = Le(0x22222222, 4) + Le(2048 * 512, 8);
    liveJ_ = Le(0x22222222, 4) + Le(10 * 2048 * 512, 8);
    std::vector<std::string> volumes;
    char name[64];
    // The letters are assigned in enumeration order, so the pairing of F:, H: and J: with liveF_,
    // liveH_ and liveJ_ holds only if the volumes list in disk and partition order. Exactly three
    // volumes are required.
    HANDLE find = FindFirstVolumeA(name, sizeof(name));
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do volumes.push_back(name);
    while (FindNextVolumeA(find, name, sizeof(name)));
    FindVolumeClose(find);
    ASSERT_EQ(volumes.size(), 3u);
    ASSERT_TRUE(SetVolumeMountPointA("F:\\", volumes[0].c_str()));
    ASSERT_TRUE(SetVolumeMountPointA("H:\\", volumes[1].c_str()));
    ASSERT_TRUE(SetVolumeMountPointA("J:\\", volumes[2].c_str()));

    hive_ = drive_ + "/system";
    // Select\Default = 2 makes ControlSet002 the set whose services are forbidden. E: and
    // Volume{e} share kOldE, and Volume{j} and OldJ share kOldJ, so these entries are "twins"
    // found by equal data. kOldG has no twin.
    clonetest::WriteSystemHive(hive_, 2, 1);
    clonetest::HiveBuilder(hive_)
        .SetDword("Select", "Default", 2)
        .SetBinary("MountedDevices", "\\DosDevices\\E:", Bytes(kOldE))
        .SetBinary("MountedDevices", "\\??\\Volume{e}", Bytes(kOldE))
        .SetBinary("MountedDevices", "\\DosDevices\\G:", Bytes(kOldG))
        .SetBinary("MountedDevices", "\\??\\Volume{j}", Bytes(kOldJ))
        .SetBinary("MountedDevices", "OldJ", Bytes(kOldJ))
        .SetDword("ControlSet002\\Services\\Spooler", "Start", 2)
        .SetDword("ControlSet002\\Services\\Fax", "Start", 3)
        .Commit();
    ASSERT_TRUE(agent_.StartServing());
  }

  // Runs the reg stand-in in its own process.
  clonetest::CommandResult Reg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::filesystem::path(CMD_BINARY).parent_path().string() + "/reg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return clonetest::RunCommand(argv);
  }
  void LoadP2v() {
    // Mounts D:\system, the file hive_ names, at HKLM\p2v, where the commands expect it.
    const auto r = Reg({"load", "HKEY_LOCAL_MACHINE\\p2v", "D:\\system"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  bool P2vLoaded() {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v", 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    return status == ERROR_SUCCESS;
  }

  // Sends a long command and waits for its outcome; the QUERY answer.
  std::string Run(const std::string& keyword, const std::vector<std::string>& params) {
    EXPECT_EQ(agent_.Send(keyword, params), "Data receive");
    std::string answer;
    for (int i = 0; i < 400; ++i) {
      answer = agent_.Send("QUERY");
      answers_.push_back(answer);
      migration::TaskStatus status;
      if (migration::ParseQueryAnswer(answer, &status) &&
          migration::TaskOutcomeOf(status) != migration::TaskOutcome::kRunning)
        return answer;
      Sleep(50);
    }
    return answer;
  }
  // Reads the hive file, not the mounted key, so changes still held only in the loaded hive are
  // not shown.
  std::string Xml() { return clonetest::RunChecked({"hivexml", hive_}); }

  // Each value is the same foreign signature with offsets of 1, 2 and 3 MiB, so that none of them
  // matches a live volume.
  const std::string kOldE = Le(0x0e0e0e0e, 4) + Le(1 * kMiB, 8);
  const std::string kOldG = Le(0x0e0e0e0e, 4) + Le(2 * kMiB, 8);
  const std::string kOldJ = Le(0x0e0e0e0e, 4) + Le(3 * kMiB, 8);
  agenttest::AgentFixture agent_;
  std::vector<std::string> answers_;  // every QUERY answer Run has seen
  std::string drive_;
  std::string hive_;
  std::string liveF_, liveH_, liveJ_;
};

// regpartition gives E: the data of F: and G: the data of H:. novolname gives the entries OldJ and
// Volume{new} the data of J:. regsavepath=D: places the export on the copied system's drive.
TEST_F(MountedDevicesAgent, RewritesExportsUnloadsAndRestores) {
  LoadP2v();
  const std::string answer =
      Run("MOUNTED_DEVICES", {"regpartition=E:,F:;G:,H:;", "novolname=OldJ,J:;Volume{new},J:;", "regsavepath=D:",
                              "windowsversion=2012", "cdromvol=unused", "pvdriver=unused"});
  EXPECT_EQ(answer, "Configure_MODIFY,ok,100") << agent_.LogText();
  EXPECT_FALSE(P2vLoaded()) << "the hive is unloaded before ok is shown";

  // Read after the command has unloaded the hive, so every match below proves the data reached the
  // file.
  const std::string xml = Xml();
  EXPECT_NE(xml.find(ValueXml("\\DosDevices\\E:", liveF_)), std::string::npos) << xml;
  EXPECT_NE(xml.find(ValueXml("\\??\\Volume{e}", liveF_)), std::string::npos) << "the twin of E: follows";
  EXPECT_NE(xml.find(ValueXml("\\DosDevices\\G:", liveH_)), std::string::npos);
  EXPECT_NE(xml.find(ValueXml("\\??\\Volume{j}", liveJ_)), std::string::npos) << "the twin of a hidden volume";
  EXPECT_NE(xml.find(ValueXml("OldJ", kOldJ)), std::string::npos) << "the named entry itself is kept";
  // No entry holds the data of "Volume{new}", so a new "#{new}" value receives liveJ_.
  EXPECT_NE(xml.find(ValueXml("#{new}", liveJ_)), std::string::npos) << "no twin: \"#\" and the name from \"{\"";
  const std::string log = agent_.LogText();
  EXPECT_NE(log.find("guid is null......"), std::string::npos) << "G: has no twin";
  // The tools' output is logged as they printed it: cmd echoed no tool line
  // (the unload among them) into it behind its prompt.
  EXPECT_EQ(log.find(">reg "), std::string::npos) << log;

  // The export is a registry script of the one key.
  const auto exported = clonetest::ReadFileBytes(drive_ + "/p2vMountedDevicesBack.reg");
  ASSERT_GT(exported.size(), 2u);
  // The export is UTF-16LE with a byte-order mark, which is why it is decoded before the key
  // header is searched for.
  EXPECT_EQ(exported.substr(0, 2), "\xff\xfe");
  EXPECT_NE(platform::FromUtf16Le(exported.substr(2)).find("[HKEY_LOCAL_MACHINE\\p2v\\MountedDevices]"),
            std::string::npos);

  // Scrambled after a new load, RESTORE gives the exported data back.
  LoadP2v();
  // E: is set to one byte so that only the import can bring liveF_ back.
  ASSERT_EQ(Reg({"add", "HKLM\\p2v\\MountedDevices", "/v", "\\DosDevices\\E:", "/t", "REG_BINARY", "/d", "00", "/f"})
                .exitCode,
            0);
  EXPECT_EQ(Run("RESTORE_MOUNTED_DEVICES", {"regsavepath=D:"}), "Configure_MODIFY,ok,100") << agent_.LogText();
  EXPECT_FALSE(P2vLoaded());
  EXPECT_NE(Xml().find(ValueXml("\\DosDevices\\E:", liveF_)), std::string::npos);

  // Nothing mounted: the import fails, and so does the command.
  EXPECT_EQ(Run("RESTORE_MOUNTED_DEVICES", {"regsavepath=D:"}),
            "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_IMPORT_MOUNTEDDEVICES");
}

TEST_F(MountedDevicesAgent, RefusalsComeBeforeAnyWrite) {
  struct Case {
    const char* keyword;
    std::vector<std::string> params;
    const char* error;
  };
  // 27 pairs of "E:,F:;", 162 characters, which MOUNTED_DEVICES refuses.
  std::string many;
  for (int i = 0; i < 27; ++i) many += "E:,F:;";
  std::filesystem::create_directories(drive_ + "/other");
  // This export also writes p2v\Select, outside MountedDevices, and RESTORE from this folder is
  // expected to fail.
  clonetest::WriteFileBytes(drive_ + "/other/p2vMountedDevicesBack.reg",
                            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\p2v\\MountedDevices]\r\n"
                            "\"A\"=hex:01\r\n\r\n[HKEY_LOCAL_MACHINE\\p2v\\Select]\r\n\"Default\"=dword:00000009\r\n");
  const Case cases[] = {
      {"MOUNTED_DEVICES", {"regpartition=" + many, "novolname=unused", "regsavepath=D:"},
       "ErrorCode=MIGRATE_ERROR_MOUNTED_DEVICES"},
      {"MOUNTED_DEVICES", {"regpartition=E:,F:;", "novolname=unused", "regsavepath=D: /y"},
       "ErrorCode=MIGRATE_ERROR_MOUNTED_DEVICES"},
      {"MOUNTED_DEVICES", {"regpartition=E:,Q:;", "novolname=unused", "regsavepath=D:"},
       "ErrorCode=MIGRATE_ERROR_MOUNTED_DEVICES"},
      {"RESTORE_MOUNTED_DEVICES", {"regsavepath=D:/other"}, "ErrorCode=MIGRATE_ERROR_IMPORT_MOUNTEDDEVICES"},
      {"SERVICE_FORBID", {"servicelist=Spooler,Fax&,"}, "ErrorCode=MIGRATE_ERROR_SERVICE_FORBID"},
  };
  // The hive is loaded once for all cases. Each refusal must leave it mounted and unchanged, which
  // is checked against the file after a single unload.
  LoadP2v();
  const std::string before = Xml();
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.keyword, c.params), std::string("Configure_MODIFY,fail,") + c.error) << c.keyword;
    EXPECT_TRUE(P2vLoaded()) << c.keyword;
  }
  ASSERT_EQ(Reg({"unload", "HKEY_LOCAL_MACHINE\\p2v"}).exitCode, 0);
  EXPECT_EQ(Xml(), before) << "no refused command wrote";
  EXPECT_FALSE(std::filesystem::exists(drive_ + "/p2vMountedDevicesBack.reg"));
}

TEST_F(MountedDevicesAgent, ServiceForbidDisablesTheListedServices) {
  LoadP2v();
  EXPECT_EQ(Run("SERVICE_FORBID", {"servicelist=Spooler,,Fax,"}), "Configure_MODIFY,ok,100");
  ASSERT_EQ(Reg({"unload", "HKEY_LOCAL_MACHINE\\p2v"}).exitCode, 0);
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "ControlSet002\\Services\\Spooler", "Start"}), "4\n");
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "ControlSet002\\Services\\Fax", "Start"}), "4\n");
}

// The service list may fill the whole parameter text, far beyond one
// ordinary parameter line.
TEST_F(MountedDevicesAgent, ServiceForbidTakesAListOfThousandsOfCharacters) {
  LoadP2v();
  // 3000 empty items sit between the two names and are skipped, so both services still end at
  // Start 4.
  const std::string list = "Spooler," + std::string(3000, ',') + "Fax,";
  EXPECT_EQ(Run("SERVICE_FORBID", {"servicelist=" + list}), "Configure_MODIFY,ok,100") << agent_.LogText();
  ASSERT_EQ(Reg({"unload", "HKEY_LOCAL_MACHINE\\p2v"}).exitCode, 0);
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "ControlSet002\\Services\\Spooler", "Start"}), "4\n");
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "ControlSet002\\Services\\Fax", "Start"}), "4\n");
}

// The layer writes a hive's changed pages to the log beside it first; a
// folder that is not empty in the log's place cannot be replaced, so the
// hive file cannot be written (as a file Windows may not write). Every command that changed
// the mounted hive then fails with its own code, and QUERY never says "ok":
// none of the changes is in the file.
TEST_F(MountedDevicesAgent, AHiveFileThatCannotBeWrittenFailsTheCommand) {
  // A prepared export, so that RESTORE has data to import without a prior MOUNTED_DEVICES.
  clonetest::WriteFileBytes(drive_ + "/p2vMountedDevicesBack.reg",
                            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\p2v\\MountedDevices]\r\n"
                            "\"\\\\DosDevices\\\\E:\"=hex:01,02\r\n");
  struct Case {
    const char* keyword;
    std::vector<std::string> params;
    const char* error;
  };
  const Case cases[] = {
      {"RESTORE_MOUNTED_DEVICES", {"regsavepath=D:"}, "ErrorCode=MIGRATE_ERROR_IMPORT_MOUNTEDDEVICES"},
      {"SERVICE_FORBID", {"servicelist=Spooler,"}, "ErrorCode=MIGRATE_ERROR_SERVICE_FORBID"},
      {"MOUNTED_DEVICES", {"regpartition=E:,F:;", "novolname=unused", "regsavepath=D:"},
       "ErrorCode=MIGRATE_ERROR_MOUNTED_DEVICES"},
  };
  // A non-empty folder named like the hive's log, hive_ + ".LOG1", prevents the write-back of
  // every case.
  const std::string blocker = hive_ + ".LOG1";
  for (const auto& c : cases) {
    LoadP2v();
    const std::string before = Xml();
    // Removed before it is created, because a successful unload in the previous case may have left
    // a real log file in its place.
    std::filesystem::remove_all(blocker);  // the log of the last case's write-back
    std::filesystem::create_directories(blocker);
    clonetest::WriteFileBytes(blocker + "/keep", "x");
    answers_.clear();
    EXPECT_EQ(Run(c.keyword, c.params), std::string("Configure_MODIFY,fail,") + c.error) << agent_.LogText();
    // Checks every polled answer, so an "ok" shown briefly before the failure also fails the test.
    for (const auto& answer : answers_) EXPECT_NE(answer, "Configure_MODIFY,ok,100") << c.keyword;
    EXPECT_TRUE(P2vLoaded()) << c.keyword << ": the hive stays mounted with its changes";
    EXPECT_EQ(Xml(), before) << c.keyword << ": the file holds none of the changes";
    // The blocker is removed before the unload, so the hive can be unloaded.
    std::filesystem::remove_all(blocker);
    ASSERT_EQ(Reg({"unload", "HKEY_LOCAL_MACHINE\\p2v"}).exitCode, 0) << c.keyword;
  }
}

// Reads Start from the mounted hive's ControlSet002. It returns 0 both for a missing key and for
// an unreadable value, which the tables never expect as a real value.
DWORD StartOf(const char* service) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  const std::string key = std::string("p2v\\ControlSet002\\Services\\") + service;
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return 0;
  if (RegQueryValueExA(handle, "Start", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS)
    value = 0;
  RegCloseKey(handle);
  return value;
}

// A service whose Start cannot be read (its data said to lie past the hive
// bins) is not disabled: SERVICE_FORBID fails with its code and the log
// names the key and the value.
TEST_F(MountedDevicesAgent, AServiceWhoseStartCannotBeReadFailsServiceForbid) {
  // An 8-byte REG_DWORD whose data is then pointed outside the hive, so that reading it fails.
  clonetest::HiveBuilder(hive_).SetRaw("ControlSet002\\Services\\Broken", "Start", REG_DWORD, std::string(8, '\2')).Commit();
  clonetest::PointValueDataOutside(hive_, "ControlSet002\\Services\\Broken", "Start");
  LoadP2v();
  EXPECT_EQ(Run("SERVICE_FORBID", {"servicelist=Spooler,Broken,Fax,"}),
            "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_SERVICE_FORBID");
  EXPECT_NE(agent_.LogText().find("Start of p2v\\ControlSet002\\Services\\Broken cannot be read"), std::string::npos)
      << agent_.LogText();
  ASSERT_EQ(Reg({"unload", "HKEY_LOCAL_MACHINE\\p2v"}).exitCode, 0);
  // Spooler, listed before Broken, is already disabled, and Fax, listed after it, stays at 3: the
  // list stops at the unreadable value.
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "ControlSet002\\Services\\Spooler", "Start"}), "4\n");
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "ControlSet002\\Services\\Fax", "Start"}), "3\n");
}

// Calls setServiceForbid directly on the mounted hive, where 0 means success and 1 means failure,
// and reads Start back from the registry rather than from the file.
TEST_F(MountedDevicesAgent, ServiceForbidTable) {
  struct Case {
    const char* list;
    int result;
    DWORD spooler;
    DWORD fax;
  };
  const Case cases[] = {
      {"Fax", 0, 2, 3},                // no comma: no name
      {"Spooler,Fax", 0, 4, 3},        // text after the last comma is not used
      {"Spooler,,Fax,", 0, 4, 4},      // empty items are skipped
      {"Missing,Fax,", 1, 2, 3},       // a missing key stops the list
      {"Spooler,Svc\\x,", 1, 2, 3},  // a name that is no key name is refused before any change
      {"NoStart,Fax,", 0, 2, 4},       // a key without Start counts as done
  };
  LoadP2v();
  HKEY none = nullptr;
  // NoStart is a service key without a Start value, which must count as done.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services\\NoStart", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &none, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(none);
  for (const auto& c : cases) {
    const DWORD two = 2, three = 3;
    // Spooler and Fax are reset to 2 and 3 before each case, so each row's expected values depend
    // only on its own list.
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services\\Spooler", "Start", REG_DWORD, &two, 4), 0);
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services\\Fax", "Start", REG_DWORD, &three, 4), 0);
    EXPECT_EQ(setServiceForbid(c.list), c.result) << c.list;
    EXPECT_EQ(StartOf("Spooler"), c.spooler) << c.list;
    EXPECT_EQ(StartOf("Fax"), c.fax) << c.list;
  }
  ASSERT_EQ(Reg({"unload", "HKEY_LOCAL_MACHINE\\p2v"}).exitCode, 0);
}

}  // namespace
