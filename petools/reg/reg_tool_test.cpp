#include "reg_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "code_page.h"
#include "command.h"
#include "hive_builder.h"
#include "hive_check.h"
#include "hive_session.h"
#include "hive_shapes.h"
#include "machine_fixture.h"
#include "registry.h"

namespace {

constexpr const char* kSuccess = "The operation completed successfully.";
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";

struct RegRun {
  int code;
  std::string out;
};

RegRun Reg(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  const int code = regtool::RunReg(args, in, out);
  return {code, out.str()};
}

// The reg program run bounded in time and (outside sanitizer builds, whose
// shadow memory needs the address space) in memory, so that a walk that
// never ends fails the test rather than hanging it or exhausting the
// machine: a code other than 0 or 1 means it was stopped or died.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kRunBound = "60";           // seconds
constexpr const char* kMemoryBound = "--as=2147483648";  // address space, in bytes

RegRun BoundedReg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"timeout", "-s", "KILL", kRunBound};
  if (!kSanitized) argv.insert(argv.end(), {"prlimit", kMemoryBound});
  argv.push_back(REG_TOOL_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  const clonetest::CommandResult r = clonetest::RunCommand(argv);
  return {r.exitCode, r.output};
}

class RegTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string system = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(system, 1, 1);
    machine_.SetSystemHive(system);
    drive_ = machine_.AddDrive('D');
    std::filesystem::create_directories(drive_ + "/windows/system32/config");
    hive_ = drive_ + "/windows/system32/config/system";
    clonetest::WriteSystemHive(hive_, 2, 1);
    clonetest::HiveBuilder(hive_)
        .SetBinary("MountedDevices", "\\DosDevices\\C:", {0x11, 0x22, 0x33, 0x44})
        .SetString("MountedDevices", "Text", "a \"b\"")
        .Commit();
    ASSERT_EQ(Reg({"load", "HKEY_LOCAL_MACHINE\\p2v", "D:\\Windows\\System32\\config\\system"}).code, 0);
  }
  void TearDown() override { Reg({"unload", "HKLM\\p2v"}); }

  std::string Get(const std::string& key, const std::string& value) {
    return clonetest::RunCommand({"hivexget", hive_, key, value}).output;
  }

  clonetest::MachineFixture machine_;
  std::string drive_;
  std::string hive_;
};

TEST_F(RegTool, CommandTable) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* output;  // a part of the output
  };
  const std::vector<Case> cases = {
      {{"load", "HKLM\\p2v", "D:\\Windows\\System32\\config\\system"}, 1, "ERROR: "},
      {{"query", "HKLM\\p2v\\Select", "/v", "Default"}, 0, "    Default    REG_DWORD    0x2\r\n"},
      {{"QUERY", "hkey_local_machine\\P2V\\select"}, 0, "HKEY_LOCAL_MACHINE\\P2V\\select\r\n    Current    REG_DWORD    0x2"},
      {{"query", "HKLM\\p2v\\MountedDevices"}, 0, "\\DosDevices\\C:    REG_BINARY    11223344"},
      {{"query", "HKLM\\p2v\\Nope"}, 1, kNotFound},
      {{"query", "HKCU\\Software"}, 1, kNotFound},
      {{"query", "HKXX\\Software"}, 1, "ERROR: Invalid key name."},
      {{"add", "HKLM\\p2v\\ControlSet002\\Services\\viostor", "/v", "Start", "/t", "REG_DWORD", "/d", "0", "/f"}, 0,
       kSuccess},
      {{"add", "HKLM\\p2v\\ControlSet002\\Services\\viostor", "/v", "ImagePath", "/t", "REG_EXPAND_SZ", "/d",
        "system32\\drivers\\viostor.sys", "/f"},
       0, kSuccess},
      {{"add", "HKLM\\p2v\\K", "/v", "Bin", "/t", "REG_BINARY", "/d", "01ff", "/f"}, 0, kSuccess},
      {{"add", "HKLM\\p2v\\K", "/v", "Bad", "/t", "REG_BOGUS", "/d", "1", "/f"}, 1, "ERROR: Invalid syntax."},
      {{"add", "HKLM\\p2v\\K", "/v", "Bad", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, 1, "ERROR: Invalid syntax."},
      {{"add", "HKLM\\NewRoot", "/f"}, 1, "ERROR: Access is denied."},
      {{"delete", "HKLM\\p2v\\K", "/v", "Bin", "/f"}, 0, kSuccess},
      {{"delete", "HKLM\\p2v\\K", "/v", "Bin", "/f"}, 1, kNotFound},
      {{"delete", "HKLM\\p2v\\K", "/f"}, 0, kSuccess},
      {{"delete", "HKLM\\p2v", "/f"}, 1, "ERROR: Access is denied."},
      {{"frobnicate", "HKLM\\p2v"}, 1, "ERROR: Invalid syntax."},
      {{"query"}, 1, "ERROR: Invalid syntax."},
  };
  for (const auto& c : cases) {
    const RegRun r = Reg(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1] << "\n" << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.args[0] << " " << c.args[1] << "\n" << r.out;
  }
  EXPECT_EQ(Get("\\ControlSet002\\Services\\viostor", "Start"), "0\n") << "add wrote the hive back";
  EXPECT_EQ(Get("\\ControlSet002\\Services\\viostor", "ImagePath"), "system32\\drivers\\viostor.sys\n");
  EXPECT_NE(clonetest::RunCommand({"hivexget", hive_, "\\K", "Bin"}).exitCode, 0);
}

// Inside an agent command the write-back is the command's: an add stays in
// the working copy until the caller writes the hives back.
// The loaded hive here is well below 1 MiB: a limit of 1 byte makes it large,
// one of 1 GiB small.
TEST_F(RegTool, OnlyACommandThatMayReadALargeHiveWholeAsksForHugePages) {
  constexpr uint64_t kAnyHive = 1;
  constexpr uint64_t kNoHive = uint64_t{1} << 30;
  const std::vector<std::string> add = {"add", "HKLM\\p2v\\K", "/v", "X", "/t", "REG_DWORD", "/d", "1", "/f"};
  struct Case {
    std::vector<std::string> args;
    uint64_t large;
    bool may;
  };
  const std::vector<Case> cases = {
      {add, kAnyHive, false},
      {add, kNoHive, false},
      {{"delete", "HKEY_LOCAL_MACHINE\\P2V\\K", "/f"}, kAnyHive, true},
      {{"delete", "HKEY_LOCAL_MACHINE\\P2V\\K", "/f"}, kNoHive, false},
      {{"delete", "HKLM\\SYSTEM\\K", "/f"}, kAnyHive, true},
      {{"delete", "HKLM\\p2v\\K", "/v", "X", "/f"}, kAnyHive, false},
      {{"delete", "HKLM\\p2v\\K", "/ve", "/f"}, kAnyHive, false},
      {{"delete", "HKLM\\p2v\\K", "/va", "/f"}, kAnyHive, false},
      {{"unload", "HKLM\\p2v"}, kAnyHive, false},
      {{"add", "HKLM\\SYSTEM\\K", "/v", "X", "/d", "1", "/f"}, kAnyHive, false},
      {{"add", "HKLM\\nope\\K", "/v", "X", "/d", "1", "/f"}, kAnyHive, false},
      {{"add", "HKCU\\p2v\\K", "/v", "X", "/d", "1", "/f"}, kAnyHive, false},
      {{"query", "HKLM\\p2v\\Select"}, kAnyHive, false},
      {{"export", "HKLM\\p2v\\Select", "out.reg", "/y"}, kAnyHive, false},
      {{"load", "HKLM\\other", "D:\\x"}, kAnyHive, false},
      {{"import", "x.reg"}, kNoHive, true},
      {{"restore", "HKLM\\p2v\\K", "D:\\x"}, kNoHive, true},
      {{}, kAnyHive, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regtool::MayReadLargeHive(c.args, c.large), c.may)
        << (c.args.empty() ? std::string("(none)") : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""))
        << " with a limit of " << c.large;
  }
}

TEST_F(RegTool, AnAddLeavesTheWriteBackToACallerThatDefersIt) {
  platform::DeferHiveWriteBack();
  const RegRun r =
      Reg({"add", "HKLM\\p2v\\ControlSet002\\Services\\viostor", "/v", "Start", "/t", "REG_DWORD", "/d", "0", "/f"});
  unsetenv("CLONE_HIVE_WRITE_BACK");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(clonetest::RunCommand({"hivexget", hive_, "\\ControlSet002\\Services\\viostor", "Start"}).exitCode, 0);
  EXPECT_EQ(Reg({"query", "HKLM\\p2v\\ControlSet002\\Services\\viostor", "/v", "Start"}).code, 0);
  ASSERT_EQ(platform::WriteBackHives(), ERROR_SUCCESS);
  EXPECT_EQ(Get("\\ControlSet002\\Services\\viostor", "Start"), "0\n");
}

TEST_F(RegTool, DeleteWithoutForceAsks) {
  RegRun r = Reg({"delete", "HKLM\\p2v\\MountedDevices", "/v", "Text"}, "n\r\n");
  EXPECT_NE(r.out.find("Delete the registry value Text (Yes/No)?"), std::string::npos) << r.out;
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(Reg({"query", "HKLM\\p2v\\MountedDevices", "/v", "Text"}).code, 0);
  r = Reg({"delete", "HKLM\\p2v\\MountedDevices", "/v", "Text"}, "y\r\n");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Reg({"query", "HKLM\\p2v\\MountedDevices", "/v", "Text"}).code, 1);
}

TEST_F(RegTool, ExportAndImportRoundTripThroughTheProgram) {
  const auto exported = clonetest::RunCommand(
      {REG_TOOL_BINARY, "export", "HKLM\\p2v\\MountedDevices", "D:\\backup\\..\\md.reg", "/y"});
  EXPECT_EQ(exported.exitCode, 0) << exported.output;
  EXPECT_NE(exported.output.find(kSuccess), std::string::npos);
  const std::string file = clonetest::ReadFileBytes(drive_ + "/md.reg");
  ASSERT_GT(file.size(), 2u);
  EXPECT_EQ(file.compare(0, 2, "\xFF\xFE"), 0);
  const std::string text = platform::FromUtf16Le(file.substr(2));
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\p2v\\MountedDevices]\r\n\"\\\\DosDevices\\\\C:\"=hex:11,22,33,44\r\n"),
            std::string::npos)
      << text;

  ASSERT_EQ(Reg({"add", "HKLM\\p2v\\MountedDevices", "/v", "\\DosDevices\\C:", "/t", "REG_BINARY", "/d", "00", "/f"}).code,
            0);
  ASSERT_EQ(Reg({"delete", "HKLM\\p2v\\MountedDevices", "/v", "Text", "/f"}).code, 0);
  EXPECT_NE(Reg({"export", "HKLM\\p2v\\MountedDevices", "D:\\md.reg"}, "no\r\n").code, 0) << "asks before overwriting";
  const RegRun imported = Reg({"import", "D:\\md.reg"});
  EXPECT_EQ(imported.code, 0) << imported.out;
  EXPECT_EQ(Get("\\MountedDevices", "Text"), "a \"b\"\n");
  const auto xml = clonetest::RunChecked({"hivexml", hive_});
  EXPECT_NE(xml.find("key=\"\\DosDevices\\C:\" value=\"ESIzRA==\""), std::string::npos) << xml;

  clonetest::WriteFileBytes(drive_ + "/bad.reg", "not a registry file");
  EXPECT_EQ(Reg({"import", "D:\\bad.reg"}).out, "ERROR: Error accessing the registry.\r\n");
  EXPECT_EQ(Reg({"import", "D:\\missing.reg"}).code, 1);
}

// A hive file that another program replaced after the load is not written
// into: the change and the unload fail naming it, and the hive stays loaded.
TEST_F(RegTool, AHiveFileReplacedByAnotherProgramIsNamedAndLeftAlone) {
  ASSERT_EQ(Reg({"add", "HKLM\\p2v\\K", "/v", "N", "/t", "REG_DWORD", "/d", "1", "/f"}).code, 0);
  EXPECT_EQ(Get("\\K", "N"), "1\n");
  clonetest::WriteFileBytes(hive_ + ".other", clonetest::ReadFileBytes(hive_));
  clonetest::HiveBuilder(hive_ + ".other").SetDword("K", "N", 7).Commit();
  const std::string other = clonetest::ReadFileBytes(hive_ + ".other");
  ASSERT_EQ(std::rename((hive_ + ".other").c_str(), hive_.c_str()), 0);

  const std::string named = "ERROR: " + std::filesystem::canonical(hive_).string() + ": another program";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "HKLM\\p2v\\K", "/v", "N", "/t", "REG_DWORD", "/d", "2", "/f"},
        std::vector<std::string>{"unload", "HKLM\\p2v"}}) {
    const RegRun r = Reg(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
  }
  EXPECT_TRUE(clonetest::ReadFileBytes(hive_) == other);
  EXPECT_NE(Reg({"query", "HKLM\\p2v\\K", "/v", "N"}).out.find("0x2"), std::string::npos) << "still loaded";
}

// A command on a key of many values opens the hive once, not once per
// value: the query of one value and the export of the key.
TEST_F(RegTool, OneCommandOnAKeyOfManyValuesOpensTheHiveOnce) {
  constexpr int kValues = 1200;
  ASSERT_EQ(Reg({"unload", "HKLM\\p2v"}).code, 0);
  {
    std::vector<std::pair<std::string, uint32_t>> values;
    for (int i = 0; i < kValues; ++i) values.emplace_back("v" + std::to_string(i), static_cast<uint32_t>(i));
    clonetest::HiveBuilder(hive_).SetDwords("Wide", values).Commit();
  }
  ASSERT_EQ(Reg({"load", "HKLM\\p2v", "D:\\Windows\\System32\\config\\system"}).code, 0);

  uint64_t opens = platform::HiveOpens();
  const RegRun query = Reg({"query", "HKLM\\p2v\\Wide", "/v", "V1199"});
  EXPECT_EQ(query.code, 0) << query.out;
  EXPECT_NE(query.out.find("    v1199    REG_DWORD    0x4af\r\n"), std::string::npos) << query.out;
  EXPECT_EQ(platform::HiveOpens() - opens, 1u) << "query /v";

  opens = platform::HiveOpens();
  const RegRun exported = Reg({"export", "HKLM\\p2v\\Wide", "D:\\wide.reg", "/y"});
  EXPECT_EQ(exported.code, 0) << exported.out;
  EXPECT_EQ(platform::HiveOpens() - opens, 1u) << "export";
  const std::string text = platform::FromUtf16Le(clonetest::ReadFileBytes(drive_ + "/wide.reg").substr(2));
  for (int i = 0; i < kValues; i += 499) {
    char line[64];
    std::snprintf(line, sizeof line, "\"v%d\"=dword:%08x\r\n", i, static_cast<unsigned>(i));
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(RegTool, RestoreReplacesAKeysTreeWithAHiveFile) {
  std::filesystem::create_directories(drive_ + "/backup");
  clonetest::HiveBuilder(drive_ + "/backup/usbstor", true)
      .SetDword("", "Start", 3)
      .SetString("Enum", "0", "USB\\VID_1")
      .Commit();
  ASSERT_EQ(Reg({"add", "HKLM\\p2v\\ControlSet002\\Services\\USBSTOR\\Old", "/v", "x", "/d", "1", "/f"}).code, 0);
  const RegRun r = Reg({"restore", "HKLM\\p2v\\ControlSet002\\Services\\USBSTOR", "C:\\nothing"});
  EXPECT_EQ(r.code, 1) << r.out;
  // A file larger than the layer reads whole (sparse here) is refused
  // before it is read.
  clonetest::WriteFileBytes(drive_ + "/backup/huge", "");
  std::filesystem::resize_file(drive_ + "/backup/huge", (uint64_t{512} << 20) + 1);
  const RegRun huge = Reg({"restore", "HKLM\\p2v\\ControlSet002\\Services\\USBSTOR", "D:\\backup\\huge"});
  EXPECT_EQ(huge.out, "ERROR: The file size exceeds the limit allowed and cannot be saved.\r\n");
  EXPECT_EQ(Get("\\ControlSet002\\Services\\USBSTOR\\Old", "x"), "1\n") << "nothing changed";
  const RegRun restored = Reg({"restore", "HKLM\\p2v\\ControlSet002\\Services\\USBSTOR", "D:\\backup\\usbstor"});
  ASSERT_EQ(restored.code, 0) << restored.out;
  EXPECT_EQ(Get("\\ControlSet002\\Services\\USBSTOR", "Start"), "3\n");
  EXPECT_EQ(Get("\\ControlSet002\\Services\\USBSTOR\\Enum", "0"), "USB\\VID_1\n");
  EXPECT_NE(clonetest::RunCommand({"hivexget", hive_, "\\ControlSet002\\Services\\USBSTOR\\Old", "x"}).exitCode, 0);
}

// A key holding a value above 16,344 bytes (in big-data segments, in a hive
// of format 1.5 as Windows writes it) takes reg add and reg delete of its
// other values, and comes back whole from an export, a delete and an
// import; a restore and an import carry such values in.
TEST_F(RegTool, AKeyHoldingALargeValueIsChangedAndComesBackWholeFromExportAndImport) {
  const std::string key = "ControlSet002\\Services\\USBSTOR";
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_EQ(Reg({"unload", "HKLM\\p2v"}).code, 0);
  clonetest::HiveBuilder(hive_).SetRaw(key, "Big", REG_BINARY, big).SetDword(key, "Start", 4).Commit();
  clonetest::SetHiveFormat(hive_, 5);
  clonetest::MoveValueToBigData(hive_, key, "Big");
  ASSERT_EQ(Reg({"load", "HKEY_LOCAL_MACHINE\\p2v", "D:\\Windows\\System32\\config\\system"}).code, 0);

  const std::string full = "HKLM\\p2v\\" + key;
  const std::vector<std::vector<std::string>> steps = {
      {"add", full, "/v", "Other", "/t", "REG_DWORD", "/d", "1", "/f"},
      {"delete", full, "/v", "Start", "/f"},
      {"export", full, "D:\\usbstor.reg", "/y"},
      {"delete", full, "/f"},
      {"import", "D:\\usbstor.reg"},
  };
  for (const auto& args : steps) {
    const RegRun r = Reg(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.out;
  }
  std::filesystem::create_directories(drive_ + "/backup");
  clonetest::HiveBuilder(drive_ + "/backup/patch", true)
      .SetDword("", "Start", 3)
      .SetBinary("Enum", "Big", std::vector<uint8_t>(20000, 0xAB))
      .Commit();
  std::string hex;
  for (size_t i = 0; i < 20000; ++i) hex += (i ? ",cd" : "cd");
  clonetest::WriteFileBytes(drive_ + "/big.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                                                 "[HKEY_LOCAL_MACHINE\\p2v\\ControlSet002\\Services\\Disk]\r\n"
                                                 "\"Big\"=hex:" + hex + "\r\n");
  ASSERT_EQ(Reg({"add", "HKLM\\p2v\\ControlSet002\\Services\\Restored\\Old", "/v", "x", "/d", "1", "/f"}).code, 0);
  const RegRun restored = Reg({"restore", "HKLM\\p2v\\ControlSet002\\Services\\Restored", "D:\\backup\\patch"});
  EXPECT_EQ(restored.code, 0) << restored.out;
  const RegRun imported = Reg({"import", "D:\\big.reg"});
  EXPECT_EQ(imported.code, 0) << imported.out;
  ASSERT_EQ(Reg({"unload", "HKLM\\p2v"}).code, 0);

  EXPECT_TRUE(Get(key, "Big") == big);
  EXPECT_EQ(clonetest::ValueDataForm(hive_, key, "Big"), "db");
  EXPECT_EQ(Get(key, "Other"), "1\n");
  EXPECT_NE(clonetest::RunCommand({"hivexget", hive_, key, "Start"}).exitCode, 0);
  EXPECT_TRUE(Get("ControlSet002\\Services\\Restored\\Enum", "Big") == std::string(20000, '\xAB'));
  EXPECT_EQ(Get("ControlSet002\\Services\\Restored", "Start"), "3\n");
  EXPECT_TRUE(Get("ControlSet002\\Services\\Disk", "Big") == std::string(20000, '\xCD'));
  EXPECT_EQ(clonetest::ValueDataForm(hive_, "ControlSet002\\Services\\Disk", "Big"), "db");
  clonetest::RunChecked({"hivexml", hive_});
  ASSERT_EQ(Reg({"load", "HKEY_LOCAL_MACHINE\\p2v", "D:\\Windows\\System32\\config\\system"}).code, 0);
}

// A damaged hive is refused at load, saying what is wrong and where, rather
// than loaded and shown in part (a truncated file) or walked for ever (a
// sub-key list looping back to an ancestor).
TEST_F(RegTool, ADamagedHiveIsRefusedAtLoadNamingTheFault) {
  std::filesystem::create_directories(drive_ + "/bad");
  const std::string intact = drive_ + "/bad/intact";
  {
    clonetest::HiveBuilder builder(intact, true);
    for (int i = 0; i < 47; ++i)
      builder.SetString("Services\\Service" + std::to_string(100 + i), "DisplayName", std::string(40, 'x'));
    builder.Commit();
  }
  const std::string image = clonetest::ReadFileBytes(intact);
  ASSERT_GE(image.size(), 0x4000u);
  clonetest::WriteFileBytes(drive_ + "/bad/truncated", image.substr(0, 0x2000));
  clonetest::WriteFileBytes(drive_ + "/bad/looped", image);
  clonetest::LoopSubkeyListToRoot(drive_ + "/bad/looped", "Services");

  ASSERT_EQ(Reg({"load", "HKLM\\bad", "D:\\bad\\intact"}).code, 0);
  const RegRun exported = Reg({"export", "HKLM\\bad", "D:\\bad\\all.reg", "/y"});
  EXPECT_EQ(exported.code, 0) << exported.out;
  const std::string text = platform::FromUtf16Le(clonetest::ReadFileBytes(drive_ + "/bad/all.reg").substr(2));
  size_t keys = 0;
  for (size_t at = text.find("\r\n[HKEY"); at != std::string::npos; at = text.find("\r\n[HKEY", at + 1)) ++keys;
  EXPECT_EQ(keys, 49u);  // the root, Services and 47 services
  ASSERT_EQ(Reg({"unload", "HKLM\\bad"}).code, 0);

  struct Case {
    const char* file;
    const char* problem;
  };
  const Case cases[] = {
      {"D:\\bad\\truncated", "the hive is truncated"},
      {"D:\\bad\\looped", "the sub-key list of Services lists ROOT, a key listed before (a loop)"},
  };
  for (const auto& c : cases) {
    const RegRun r = Reg({"load", "HKLM\\bad", c.file});
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_NE(r.out.find("ERROR: The configuration registry database is corrupt.\r\nERROR: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
    EXPECT_EQ(Reg({"query", "HKLM\\bad"}).code, 1) << c.file << " was not loaded";
    EXPECT_EQ(Reg({"export", "HKLM\\bad", "D:\\bad\\part.reg", "/y"}).code, 1) << c.file;
    // A restore from it is refused the same way, the key left as it was.
    const RegRun restored = Reg({"restore", "HKLM\\p2v\\Select", c.file});
    EXPECT_EQ(restored.code, 1) << c.file;
    EXPECT_NE(restored.out.find(c.problem), std::string::npos) << restored.out;
    EXPECT_NE(Reg({"query", "HKLM\\p2v\\Select", "/v", "Current"}).out.find("REG_DWORD    0x2"), std::string::npos);
  }
}

// The text of an export file (UTF-16LE after a byte-order mark); empty
// when there is none.
std::string ExportText(const std::string& file) {
  const std::string bytes = clonetest::ReadFileBytes(file);
  return bytes.size() < 2 ? std::string() : platform::FromUtf16Le(bytes.substr(2));
}

// A key name that cannot name its key in a path (read as one, it leads back
// to the parent, or to a sibling) is refused at load, naming the key. Where
// a hive reaches the walks without that check (the environment's own
// hive), a query, an export and a delete of the tree refuse clearly or
// answer right, and never run away. A name that decodes, however odd, is
// read as stored, at load and in the walks.
TEST_F(RegTool, KeyNamesThatCannotNameTheirKeyAreRefusedAndNoWalkRunsAway) {
  const std::vector<clonetest::StoredKeyName> cases = clonetest::OddKeyNames();
  const std::string folder = drive_ + "/names";
  std::filesystem::create_directories(folder);
  const std::string environment = machine_.dir().File("SYSTEM");
  for (size_t i = 0; i < cases.size(); ++i) {
    const clonetest::StoredKeyName& c = cases[i];
    const std::string file = folder + "/hive" + std::to_string(i);
    const std::string windowsFile = "D:\\names\\hive" + std::to_string(i);
    clonetest::WriteHiveWithKeyName(file, c);
    // The same hive as the environment's own, which is not checked.
    clonetest::WriteFileBytes(environment, clonetest::ReadFileBytes(file));
    // The name as read: what the stored units decode to.
    std::string units = c.stored;
    if (c.latin1) {
      units.clear();
      for (char byte : c.stored) units += std::string{byte, '\0'};
    }
    const std::string name = platform::FromUtf16Le(units);

    const RegRun load = BoundedReg({"load", "HKLM\\names", windowsFile});
    if (c.problem != nullptr) {
      EXPECT_EQ(load.code, 1) << c.what << "\n" << load.out;
      EXPECT_NE(load.out.find("ERROR: The configuration registry database is corrupt.\r\nERROR: "), std::string::npos)
          << c.what << "\n" << load.out;
      EXPECT_NE(load.out.find(c.problem), std::string::npos) << c.what << "\n" << load.out;
      if (std::string(c.problem).find("has a name") != std::string::npos) {
        EXPECT_NE(load.out.find(" below Services has a name"), std::string::npos) << c.what << "\n" << load.out;
      }
    } else {
      ASSERT_EQ(load.code, 0) << c.what << "\n" << load.out;
      const std::string key = "HKEY_LOCAL_MACHINE\\names\\Services\\" + name;
      const RegRun query = BoundedReg({"query", "HKLM\\names\\Services", "/s"});
      EXPECT_EQ(query.code, 0) << c.what << "\n" << query.out;
      EXPECT_NE(query.out.find(key + "\\Inner\r\n    Start    REG_DWORD    0x2"), std::string::npos)
          << c.what << "\n" << query.out;
      const RegRun exported = BoundedReg({"export", "HKLM\\names\\Services", "D:\\names\\out.reg", "/y"});
      EXPECT_EQ(exported.code, 0) << c.what << "\n" << exported.out;
      const std::string text = ExportText(folder + "/out.reg");
      EXPECT_NE(text.find("[" + key + "\\Inner]\r\n\"Start\"=dword:00000002"), std::string::npos) << c.what;
      const RegRun deleted = BoundedReg({"delete", "HKLM\\names\\Services\\" + name, "/f"});
      EXPECT_EQ(deleted.code, 0) << c.what << "\n" << deleted.out;
      EXPECT_EQ(BoundedReg({"query", "HKLM\\names\\Services\\" + name}).code, 1) << c.what;
      EXPECT_EQ(BoundedReg({"unload", "HKLM\\names"}).code, 0) << c.what;
      EXPECT_EQ(clonetest::RunCommand({"hivexget", file, "Services\\Zulu", "Start"}).output, "3\n") << c.what;
    }

    // The walks of the environment's hive.
    const std::string services = "HKEY_LOCAL_MACHINE\\SYSTEM\\Services";
    const RegRun query = BoundedReg({"query", "HKLM\\SYSTEM\\Services", "/s"});
    const RegRun exported = BoundedReg({"export", "HKLM\\SYSTEM\\Services", "D:\\names\\env.reg", "/y"});
    const std::string text = ExportText(folder + "/env.reg");
    EXPECT_NE(text.find("[" + services + "]\r\n\"Count\"=dword:00000003"), std::string::npos) << c.what << "\n" << text;
    if (c.problem != nullptr) {
      for (const RegRun* r : {&query, &exported}) {
        EXPECT_EQ(r->code, 1) << c.what << "\n" << r->out;
        EXPECT_NE(r->out.find("ERROR: " + services + ": its sub-keys cannot be listed"), std::string::npos)
            << c.what << "\n" << r->out;
        EXPECT_EQ(r->out.find("successfully"), std::string::npos) << c.what << "\n" << r->out;
      }
    } else {
      EXPECT_EQ(query.code, 0) << c.what << "\n" << query.out;
      EXPECT_NE(query.out.find(services + "\\" + name + "\\Inner\r\n"), std::string::npos) << c.what << "\n" << query.out;
      EXPECT_EQ(exported.code, 0) << c.what << "\n" << exported.out;
      EXPECT_NE(text.find("[" + services + "\\" + name + "\\Inner]"), std::string::npos) << c.what;
    }
    // A delete of the tree goes by the keys, not their names: all of it
    // goes, or (where hivex cannot read a name) nothing.
    const RegRun deleted = BoundedReg({"delete", "HKLM\\SYSTEM\\Services", "/f"});
    if (deleted.code == 0) {
      EXPECT_EQ(BoundedReg({"query", "HKLM\\SYSTEM\\Services"}).code, 1) << c.what;
      clonetest::RunChecked({"hivexml", environment});
    } else {
      EXPECT_EQ(deleted.code, 1) << c.what << "\n" << deleted.out;
      EXPECT_EQ(deleted.out, "ERROR: The configuration registry database is corrupt.\r\n") << c.what;
      EXPECT_NE(BoundedReg({"query", "HKLM\\SYSTEM\\Services\\Zulu", "/v", "Start"}).out.find("REG_DWORD    0x3"),
                std::string::npos)
          << c.what << ": the tree is left";
    }
  }
}

// A key tree deeper than a walk goes is refused at load, and one as deep as
// it goes loads and exports whole. Where a deeper tree reaches the walks
// without the load's check (the environment's own hive), a query, an
// export and a delete of it fail naming where, and nothing runs away.
TEST_F(RegTool, AKeyTreeDeeperThanAWalkGoesIsAnErrorNeverACrash) {
  const std::string folder = drive_ + "/deep";
  std::filesystem::create_directories(folder);
  // "Deep" and below it `levels` - 1 keys "D", each below the one before.
  const auto chain = [](size_t levels) {
    std::string path = "Deep";
    for (size_t i = 1; i < levels; ++i) path += "\\D";
    return path;
  };
  const size_t limit = platform::kMaxKeyDepth;
  clonetest::HiveBuilder(folder + "/limit", true).SetDword(chain(limit), "Last", 1).Commit();
  clonetest::HiveBuilder(folder + "/over", true).SetDword(chain(limit + 1), "Last", 1).Commit();

  const RegRun over = BoundedReg({"load", "HKLM\\deep", "D:\\deep\\over"});
  EXPECT_EQ(over.code, 1) << over.out;
  EXPECT_NE(over.out.find("lie more than 512 keys deep"), std::string::npos) << over.out;
  const RegRun atLimit = BoundedReg({"load", "HKLM\\deep", "D:\\deep\\limit"});
  ASSERT_EQ(atLimit.code, 0) << atLimit.out;
  const RegRun exported = BoundedReg({"export", "HKLM\\deep", "D:\\deep\\limit.reg", "/y"});
  EXPECT_EQ(exported.code, 0) << exported.out;
  const std::string text = ExportText(folder + "/limit.reg");
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\deep\\" + chain(limit) + "]\r\n\"Last\"=dword:00000001"),
            std::string::npos);
  ASSERT_EQ(BoundedReg({"unload", "HKLM\\deep"}).code, 0);

  // Deeper than a walk goes below "Deep" itself.
  const std::string environment = machine_.dir().File("SYSTEM");
  clonetest::HiveBuilder(environment, true).SetDword(chain(limit + 40), "Last", 1).Commit();
  struct Case {
    std::vector<std::string> args;
    const char* problem;
  };
  const Case cases[] = {
      {{"query", "HKLM\\SYSTEM\\Deep", "/s"}, "levels below the key walked, deeper than a walk goes"},
      {{"export", "HKLM\\SYSTEM\\Deep", "D:\\deep\\env.reg", "/y"}, "levels below the key walked, deeper than a walk goes"},
      {{"delete", "HKLM\\SYSTEM\\Deep", "/f"}, "ERROR: The configuration registry database is corrupt."},
  };
  for (const auto& c : cases) {
    const RegRun r = BoundedReg(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << "\n" << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << c.args[0] << "\n" << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find("successfully"), std::string::npos) << c.args[0];
  }
  EXPECT_EQ(clonetest::RunCommand({"hivexget", environment, chain(limit + 40), "Last"}).output, "1\n")
      << "the refused delete left the tree";
}

// An export that cannot read a value writes every other key and value and
// then fails, naming the key and the value it left out; its message has no
// "successfully", by which the agent judges an export.
TEST_F(RegTool, AnExportThatLeavesOutAValueItCannotReadFailsNamingIt) {
  const std::string folder = drive_ + "/values";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/hive";
  clonetest::HiveBuilder(file, true)
      .SetString("Services\\Spooler", "DisplayName", "Print Spooler")
      .SetString("Services\\Spooler", "Broken", "gone for good")
      .SetDword("Services\\Spooler", "Start", 2)
      .SetString("Services\\Spooler\\Parameters", "Path", "C:\\spool")
      .Commit();
  clonetest::PointValueDataOutside(file, "Services\\Spooler", "Broken");
  ASSERT_EQ(Reg({"load", "HKLM\\values", "D:\\values\\hive"}).code, 0);
  const RegRun r = BoundedReg({"export", "HKLM\\values\\Services", "D:\\values\\out.reg", "/y"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out,
            "ERROR: The configuration registry database is corrupt.\r\n"
            "ERROR: HKEY_LOCAL_MACHINE\\values\\Services\\Spooler: the value Broken cannot be read and is left out\r\n");
  const std::string text = ExportText(folder + "/out.reg");
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\values\\Services\\Spooler]\r\n"
                      "\"DisplayName\"=\"Print Spooler\"\r\n"
                      "\"Start\"=dword:00000002\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\values\\Services\\Spooler\\Parameters]\r\n\"Path\"=\"C:\\\\spool\"\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Broken"), std::string::npos) << text;
  EXPECT_EQ(Reg({"unload", "HKLM\\values"}).code, 0);
}

}  // namespace
