/*
 * Tests the XML-driven registry reconfiguration (refreshRegistry, readAction) and
 * analysisXMLRegistry::replaceFile against real hive files. The fixture builds the machine's
 * SYSTEM hive and a copied system's hive on D: with Select\Default 2 and keys in ControlSet002 and
 * ControlSet001. It mounts that hive at HKLM\p2v and routes every command the code issues through
 * RecordingRunner, which records it in commands_ and also runs it. RunOperations wraps operations
 * in a one-action XML file and runs refreshRegistry. Tests then compare exact command texts or
 * read values back from the hive file through Get, and TearDown unhooks the runner before
 * unloading p2v.
 */
#include "xml_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "code_page.h"
#include "command.h"
#include "handle.h"
#include "hive_builder.h"
#include "p2v_fixture.h"
#include "offline_registry.h"
#include "privilege.h"
#include "registry.h"
#include "runner_fixture.h"

namespace {

// Shared with RecordingRunner because setXmlCommandRunner takes a plain function with no context;
// it points at the fixture's commands_ only between SetUp and TearDown, and the null check leaves
// commands outside that window unrecorded.
std::vector<std::string>* g_commands = nullptr;

// Records each command and runs it for real (cmd and the reg and xcopy
// stand-ins).
int RecordingRunner(int mode, const char* cmd, char* out, int outLen, const char* stdinText) {
  // Recorded before the run, so a command that fails still appears in the list.
  if (g_commands != nullptr) g_commands->push_back(cmd);
  return runCmdAndGetResult(mode, cmd, out, outLen, stdinText);
}

// The copied system's SYSTEM hive on D: mounted at HKLM\p2v (Select
// Default = 2), a C: folder for files, and the real tools.
class XmlRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& machine = runner_.machine_;
    machine.SetToolsFolder(std::filesystem::path(CMD_BINARY).parent_path().string());
    const std::string system = machine.dir().File("SYSTEM");
    clonetest::WriteSystemHive(system, 1, 1);
    clonetest::HiveBuilder(system).SetDword("Select", "Current", 1).Commit();
    machine.SetSystemHive(system);
    c_ = machine.AddDrive('C');
    hive_ = machine.AddDrive('D') + "/system";
    machine.Write();
    clonetest::WriteSystemHive(hive_, 2, 1);
    // ControlSet002 holds the values the operations change. ControlSet001\Services\viostor keeps
    // Start 3 so a test can show the other set is untouched. Enum\Root\X holds two sub-keys with
    // ConfigFlags 7, so a modify can be seen to reach 0000 but not Properties.
    clonetest::HiveBuilder(hive_)
        .SetDword("Select", "Default", 2)
        .SetDword("ControlSet002\\Services\\viostor", "Start", 3)
        .SetString("ControlSet002\\Services\\viostor", "Old", "x")
        .SetDword("ControlSet002\\Enum\\PCI\\A", "ConfigFlags", 1)
        .SetDword("ControlSet002\\Enum\\PCI\\B", "ConfigFlags", 1)
        .SetDword("ControlSet002\\Enum\\Root\\X\\0000", "ConfigFlags", 7)
        .SetDword("ControlSet002\\Enum\\Root\\X\\Properties", "ConfigFlags", 7)
        .SetDword("ControlSet001\\Services\\viostor", "Start", 3)
        .Commit();
    // The runner is hooked only after the mount succeeded; a failed mount stops the test here.
    ASSERT_TRUE(agenttest::MountP2v("D:\\system"));
    g_commands = &commands_;
    setXmlCommandRunner(RecordingRunner);
  }
  void TearDown() override {
    setXmlCommandRunner(nullptr);
    g_commands = nullptr;
    // Fails if a test unloaded the hive itself and did not mount it again.
    EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  }

  // Runs one action holding `operations` through refreshRegistry.
  void RunOperations(const std::string& operations) {
    const std::string file = c_ + "/p2vOpenStack.xml";
    clonetest::WriteFileBytes(file, "<root><Reconfiguration name=\"WINDOWS2012\"><a name=\"One\"/></Reconfiguration>"
                                    "<Action name=\"One\">" + operations + "</Action></root>");
    // Cleared just before the run, so commands_ holds only what this refreshRegistry issued.
    commands_.clear();
    refreshRegistry("WINDOWS2012", file.c_str());
  }
  void SetDefault(DWORD number) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\Select", "Default", REG_DWORD, &number, 4), ERROR_SUCCESS);
  }
  // hivexget's answer; "" when the key or value is missing.
  std::string Get(const std::string& key, const std::string& value) {
    // Written back first because hivexget reads the hive file on disk, not the mounted key.
    EXPECT_EQ(platform::WriteBackHives(), ERROR_SUCCESS);
    const auto r = clonetest::RunCommand({"hivexget", hive_, key, value});
    // A failing hivexget and an absent value both give "", so an expectation of "" covers a
    // deleted key as well as a deleted value.
    return r.exitCode == 0 ? r.output : "";
  }

  agenttest::RunnerFixture runner_;
  std::string c_;
  std::string hive_;
  std::vector<std::string> commands_;
};

TEST_F(XmlRegistry, ExactCommandTexts) {
  struct Case {
    const char* what;
    DWORD setNumber;
    std::string operation;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"a relative key", 1, R"(<RegistryAdd key="\Services\viostor" item="Start" type="REG_DWORD" value="0"/>)",
       {R"(@reg add "HKLM\p2v\ControlSet001\Services\viostor" /v "Start"  /t "REG_DWORD" /d "0" /f )"}},
      {"a driver path", 2,
       R"(<RegistryAdd key="\Services\viostor" item="ImagePath" type="REG_EXPAND_SZ" value="system32\drivers\viostor.sys"/>)",
       {R"(@reg add "HKLM\p2v\ControlSet002\Services\viostor" /v "ImagePath"  /t "REG_EXPAND_SZ" /d "system32\drivers\viostor.sys" /f )"}},
      {"a .sys path with a drive", 2, R"(<RegistryAdd key="\Services\v" item="I" type="REG_SZ" value="C:\a.sys"/>)", {}},
      {"a blank in the value", 2, R"(<RegistryAdd key="\Services\v" item="P" type="REG_SZ" value="Program Files"/>)",
       {R"(@reg add "HKLM\p2v\ControlSet002\Services\v" /v "P"  /t "REG_SZ" /d "Program Files" /f )"}},
      {"a percent sign", 2, R"(<RegistryAdd key="\Services\v" item="P" type="REG_SZ" value="%PATH%"/>)", {}},
      {"a quote in the key", 2, R"(<RegistryAdd key="\Services\v&quot; /f" item="P" type="REG_SZ" value="1"/>)", {}},
      {"an empty item", 2, R"(<RegistryAdd key="\Services\v" type="REG_SZ" value="1"/>)", {}},
      {"a full key kept as given", 2,
       R"(<RegistryAdd key="HKEY_LOCAL_MACHINE\SYSTEM\Select" item="Last" type="REG_DWORD" value="1"/>)",
       {R"(@reg add "HKEY_LOCAL_MACHINE\SYSTEM\Select" /v "Last"  /t "REG_DWORD" /d "1" /f )"}},
      {"a full key that does not begin with the root", 2,
       R"(<RegistryAdd key="x\HKLM\Select" item="Last" type="REG_DWORD" value="1"/>)", {}},
      {"a .hiv patch", 2, R"(<RegistryDeleteALL testKey="\Services\usbstor" patch="C:\backup\usbstor.hiv"/>)", {}},
      {"a patch", 2, R"(<RegistryDeleteALL testKey="\Services\usbstor" patch="C:\backup\usbstor"/>)",
       {R"(@reg add "HKLM\p2v\ControlSet002\Services\usbstor" /v test /t REG_SZ /d 1  /f )",
        R"(@reg restore "HKLM\p2v\ControlSet002\Services\usbstor" "C:\backup\usbstor")"}},
      {"a value that is not there", 2, R"(<RegistryDeleteItem testKey="\Services\viostor" item="None"/>)", {}},
      {"a value that is there", 2, R"(<RegistryDeleteItem testKey="\Services\viostor" item="Old"/>)",
       {R"(@reg delete "HKLM\p2v\ControlSet002\Services\viostor" /v "Old" /f)"}},
      {"two file-copy values", 2, R"(<FileCopy a="C:\src\a.txt" b="C:\dst\"/>)",
       {R"(@xcopy "C:\src\a.txt" "C:\dst\\" /y )"}},
      {"an import on set 1", 1, R"(<RegisterImport src="C:\imp.reg" filedst="C:\imp2.reg"/>)",
       {R"(@reg import "C:\imp.reg")"}},
      {"Select unreadable", 0, R"(<RegistryAdd key="\Services\v" item="S" type="REG_DWORD" value="1"/>)",
       {R"(@reg add "HKLM\p2v\ControlSet000\Services\v" /v "S"  /t "REG_DWORD" /d "1" /f )"}},
  };
  // The import case runs reg import for real, so its source file has to exist.
  clonetest::WriteFileBytes(c_ + "/imp.reg", "Windows Registry Editor Version 5.00\r\n");
  for (const auto& c : cases) {
    // Deleting the whole Select key makes the set number unreadable; that case expects
    // ControlSet000.
    if (c.setNumber == 0)
      ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "p2v\\Select"), ERROR_SUCCESS);
    else
      SetDefault(c.setNumber);
    RunOperations(c.operation);
    // The whole list is compared, so an extra or missing command fails as surely as a changed
    // text; c.what names the case.
    EXPECT_EQ(commands_, c.commands) << c.what;
  }
}

// Points the data of the value `name` (a value record "vk" of the hive file)
// far outside the hive, so that reading that value fails.
void DamageValueData(const std::string& hive, const std::string& name) {
  // Opened for reading and writing without truncation, so the edit lands in place in the hive
  // file.
  std::fstream f(hive, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string pattern = "vk";
  // The pattern is "vk", the name's length as one byte, then a zero byte, so it only fits names
  // under 256 characters; for "Old" it is v, k, 3, 0.
  pattern += static_cast<char>(name.size());
  pattern += '\0';
  size_t at = bytes.find(pattern);
  while (at != std::string::npos && bytes.compare(at + 0x14, name.size(), name) != 0) at = bytes.find(pattern, at + 1);
  ASSERT_NE(at, std::string::npos);
  const char damaged[8] = {0x00, 0x10, 0x00, 0x00, char(0xF0), char(0xFF), char(0xFF), 0x7F};  // length, offset
  // The eight bytes are written 4 past the "vk", over the two fields the comment above names.
  f.seekp(static_cast<std::streamoff>(at + 4));
  f.write(damaged, sizeof damaged);
  ASSERT_TRUE(f.good());
}

// A value that cannot be read hides nothing else of its key, and the
// enumeration ends: the delete of a readable value of that key goes ahead.
TEST_F(XmlRegistry, AnUnreadableValueNeitherHidesTheRestOfItsKeyNorSpins) {
  // The hive is unloaded so that the file on disk is the one damaged, then mounted again before
  // the run.
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  DamageValueData(hive_, "Old");
  ASSERT_TRUE(agenttest::MountP2v("D:\\system"));
  SetDefault(2);
  // Runs on its own thread so that a delete which never ends its enumeration shows up as a timeout
  // rather than a hung test.
  auto run = std::async(std::launch::async, [&] {
    RunOperations(R"(<RegistryDeleteItem testKey="\Services\viostor" item="Start"/>)");
  });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the delete still enumerates the key's values after 60 s";
    // The future from std::async would wait for that thread in its destructor, so the process is
    // ended at once instead.
    std::_Exit(1);  // the enumerating thread cannot be stopped
  }
  // Only the delete of Start is issued: the damaged Old value neither stopped the enumeration nor
  // kept Start from being found.
  EXPECT_EQ(commands_, std::vector<std::string>{R"(@reg delete "HKLM\p2v\ControlSet002\Services\viostor" /v "Start" /f)"});
}

// The patch hive holds Start 4 at its root and Enum\Count 0. The import file is UTF-16LE with a
// byte-order mark and names ControlSet001 while Default is 2, so the checks below show where the
// import lands.
TEST_F(XmlRegistry, AllSevenOperationsOnARealHive) {
  std::filesystem::create_directories(c_ + "/backup");
  std::filesystem::create_directories(c_ + "/src");
  clonetest::WriteEmptyHive(c_ + "/backup/usbstor");
  clonetest::HiveBuilder(c_ + "/backup/usbstor").SetDword("", "Start", 4).SetDword("Enum", "Count", 0).Commit();
  clonetest::WriteFileBytes(c_ + "/src/a.txt", "payload");
  const std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n"
                          "[HKEY_LOCAL_MACHINE\\p2v\\ControlSet001\\Services\\netkvm]\r\n\"Start\"=dword:00000001\r\n";
  clonetest::WriteFileBytes(c_ + "/imp.reg", "\xff\xfe" + platform::ToUtf16Le(reg));
  // Without a testKey the two registry-interface operations would name the
  // whole control set: they are refused.
  RunOperations(
      R"(<RegistryDeleteAllSubKeys/><RegistryModifyItem item="ConfigFlags" value="9"/>)"
      R"(<RegistryDeleteAllSubKeys testKey="\Enum\PCI"/>)"
      R"(<RegistryDeleteALL testKey="\Services\usbstor" patch="C:\backup\usbstor"/>)"
      R"(<RegistryDeleteItem testKey="\Services\viostor" item="Old"/>)"
      R"(<RegistryAdd key="\Services\viostor" item="Start" type="REG_DWORD" value="0"/>)"
      R"(<RegistryModifyItem testKey="\Enum\Root" item="ConfigFlags" value="0"/>)"
      R"(<FileCopy a="C:\src\a.txt" b="C:\dst\"/>)"
      R"(<RegisterImport src="C:\imp.reg" filedst="C:\imp2.reg"/>)");
  // The two operations without testKey issue nothing. The patch issues reg add and reg restore.
  // The item delete, the add, the file copy and the import issue one each. That makes 6, while the
  // sub-key delete on \Enum\PCI and the modify on \Enum\Root issue none.
  EXPECT_EQ(commands_.size(), 6u) << "two operations work through the registry interface";
  // Every tool's output is logged: what the tools printed, never a tool line
  // echoed by cmd behind its prompt.
  const std::string log = runner_.LogText();
  // Every command starts with @, which keeps cmd from echoing it after its prompt, so no ">reg "
  // or ">xcopy " may appear in the log.
  EXPECT_EQ(log.find(">reg "), std::string::npos) << log;
  EXPECT_EQ(log.find(">xcopy "), std::string::npos) << log;

  // PCI\A is gone while the PCI key itself remains, as the last check confirms.
  EXPECT_EQ(Get("ControlSet002\\Enum\\PCI\\A", "ConfigFlags"), "") << "sub-keys deleted";
  EXPECT_EQ(Get("ControlSet002\\Services\\usbstor", "Start"), "4\n") << "restored from the patch";
  // The test value written before the restore is removed by it, because reg restore replaces the
  // key with the patch hive's content.
  EXPECT_EQ(Get("ControlSet002\\Services\\usbstor", "test"), "") << "the test value goes with the restore";
  EXPECT_EQ(Get("ControlSet002\\Services\\usbstor\\Enum", "Count"), "0\n");
  EXPECT_EQ(Get("ControlSet002\\Services\\viostor", "Old"), "");
  EXPECT_EQ(Get("ControlSet002\\Services\\viostor", "Start"), "0\n");
  EXPECT_EQ(Get("ControlSet001\\Services\\viostor", "Start"), "3\n") << "another control set is left";
  // The modify on \Enum\Root reached X\0000 but left X\Properties at 7.
  EXPECT_EQ(Get("ControlSet002\\Enum\\Root\\X\\0000", "ConfigFlags"), "0\n");
  EXPECT_EQ(Get("ControlSet002\\Enum\\Root\\X\\Properties", "ConfigFlags"), "7\n");
  EXPECT_EQ(clonetest::ReadFileBytes(c_ + "/dst/a.txt"), "payload");
  // The import lands in the current set 2, although its file names ControlSet001.
  EXPECT_EQ(Get("ControlSet002\\Services\\netkvm", "Start"), "1\n") << "imported into the current set";
  EXPECT_EQ(Get("ControlSet001\\Services\\netkvm", "Start"), "") << "not into ControlSet001";
  // Run directly, since Get above already wrote the hives back, and only the exit code matters for
  // a key asked for without a value name.
  EXPECT_EQ(clonetest::RunCommand({"hivexget", hive_, "ControlSet002\\Enum\\PCI"}).exitCode, 0) << "the key stays";
}

// The attributes here are named n and k rather than name and key, yet two commands are still
// expected from action B.
TEST_F(XmlRegistry, ConfigurationStopsAtAMissingActionAndSkipsUnknownChildren) {
  const std::string file = c_ + "/p2vOpenStack.xml";
  clonetest::WriteFileBytes(file, R"(<r><Reconfiguration n="WINDOWS2012"><x n="B"/></Reconfiguration>
    <Reconfiguration n="WINDOWS2008"><x n="A"/><x n="B"/></Reconfiguration>
    <Action n="B"><RegistryAdd k="\Services\b" item="S" type="REG_DWORD" value="1"/><!-- note -->
    <RegistryRename k="\Services\c"/><RegistryAdd k="\Services\b2" item="S" type="REG_DWORD" value="1"/></Action></r>)");
  // WINDOWS2008 lists A before B, and A has no Action, so the run stops there and B never runs;
  // commands_ stays empty and is not cleared before the second call.
  refreshRegistry("WINDOWS2008", file.c_str());
  EXPECT_TRUE(commands_.empty()) << "A is missing: B never runs";
  refreshRegistry("WINDOWS2012", file.c_str());
  // Action B holds two RegistryAdd elements, an XML comment and an unknown RegistryRename; only
  // the two adds give commands.
  EXPECT_EQ(commands_.size(), 2u) << "the comment and the unknown element are skipped";
  xmlparser xml(file.c_str());
  EXPECT_FALSE(readAction("Action", "A", xml, xml.getRootElement()));
  EXPECT_TRUE(readAction("Action", "B", xml, xml.getRootElement()));
  // An empty element name finds no action even though B exists.
  EXPECT_FALSE(readAction("", "B", xml, xml.getRootElement()));
}

TEST_F(XmlRegistry, ReplaceFileTable) {
  // A line longer than the reader's pieces, naming `set` twice.
  const auto longLine = [](const char* set) {
    std::string line(1500, 'x');
    line += set;
    line.append(600, 'y');
    line += set;
    line += '\n';
    return line;
  };
  struct Case {
    const char* what;
    std::string input;
    int setNumber;
    std::string expected;
  };
  // A set number is written in three digits, so 12 gives ControlSet012, and on a short line only
  // the first ControlSet001 changes. In the long line both names change. In the UTF-16LE case the
  // byte-order mark is kept and only the first name of the second line changes.
  const Case cases[] = {
      {"none", "a\nb\n", 2, "a\nb\n"},
      {"one", "[HKLM\\p2v\\ControlSet001\\x]\n", 2, "[HKLM\\p2v\\ControlSet002\\x]\n"},
      {"two on a line: the first only", "ControlSet001 ControlSet001\nControlSet001\n", 12,
       "ControlSet012 ControlSet001\nControlSet012\n"},
      {"a long line in pieces", longLine("ControlSet001"), 3, longLine("ControlSet003")},
      {"UTF-16LE", "\xff\xfe" + platform::ToUtf16Le("a ControlSet001\r\nControlSet001 ControlSet001\r\n"), 2,
       "\xff\xfe" + platform::ToUtf16Le("a ControlSet002\r\nControlSet002 ControlSet001\r\n")},
  };
  for (const auto& c : cases) {
    clonetest::WriteFileBytes(c_ + "/in.reg", c.input);
    // Paths are given as the copied system sees them: C:\in.reg is the file written at c_ +
    // "/in.reg".
    ASSERT_TRUE(analysisXMLRegistry::replaceFile("C:\\in.reg", "C:\\out.reg", c.setNumber)) << c.what;
    EXPECT_EQ(clonetest::ReadFileBytes(c_ + "/out.reg"), c.expected) << c.what;
  }
  // A read-only source must still be accepted, since replaceFile only reads it.
  chmod((c_ + "/in.reg").c_str(), 0444);
  EXPECT_TRUE(analysisXMLRegistry::replaceFile("C:\\in.reg", "C:\\out.reg", 2)) << "a read-only source";
  // c:/IN.reg names the same file as C:\in.reg with other case and slashes, and this is refused.
  // The next line checks that the source, still holding the last case's UTF-16LE input, was not
  // overwritten.
  EXPECT_FALSE(analysisXMLRegistry::replaceFile("C:\\in.reg", "c:/IN.reg", 2)) << "the same file";
  EXPECT_EQ(clonetest::ReadFileBytes(c_ + "/in.reg"), cases[4].input);
  // A missing source gives false and creates no output file.
  EXPECT_FALSE(analysisXMLRegistry::replaceFile("C:\\missing.reg", "C:\\out2.reg", 2));
  EXPECT_FALSE(std::filesystem::exists(c_ + "/out2.reg")) << "nothing is created for a missing source";
  // A negative set number is refused.
  EXPECT_FALSE(analysisXMLRegistry::replaceFile("C:\\in.reg", "C:\\out.reg", -1));
}

}  // namespace
