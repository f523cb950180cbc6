/*
 * Tests the guest-configuration steps against a fake machine: deployment files on C:, a copied
 * system on E: whose SYSTEM hive is mounted at HKLM\p2v, and the real xcopy and hivexget tools.
 * Each GuestConfig test changes the target through the live mount or the hive files. It then reads
 * the results back either through the registry API, or with hivexget after the mounted hive is
 * written back to its file. Copy results are checked by listing E:, and log lines by searching the
 * runner's log text from an offset, so only lines logged after that point count.
 */
#include "guest_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agent_limits.h"
#include "command.h"
#include "handle.h"
#include "hive_builder.h"
#include "p2v_fixture.h"
#include "offline_registry.h"
#include "privilege.h"
#include "registry.h"
#include "runner_fixture.h"

namespace {

namespace fs = std::filesystem;

// Each file is later written with its own relative path as its contents, so a copied file's bytes
// show which source it came from; for example, E:\install.bat holding "win32/install.bat" means
// the 2003 variant was chosen.
constexpr const char* kDeploymentFiles[] = {"install.bat", "win32/install.bat", "x86/vmtools.exe", "x64/vmtools.exe",
                                            "rhsrvany.exe", "pnp_wait.exe", "Telvosant/agent.exe",
                                            "Telvomar/sub/agent.dll"};

// The deployment files on C:, the copied system on E: with its SYSTEM hive
// mounted at HKLM\p2v (Select Default = 2) and the real xcopy.
class GuestConfig : public ::testing::Test {
 protected:
  // Tests that fail an ASSERT here stop before their body, so a mount failure never reaches the
  // checks below.
  void SetUp() override {
    auto& machine = runner_.machine_;
    machine.SetToolsFolder(fs::path(CMD_BINARY).parent_path().string());
    const std::string system = machine.dir().File("SYSTEM");
    clonetest::WriteSystemHive(system, 1, 1);
    machine.SetSystemHive(system);
    c_ = machine.AddDrive('C');
    e_ = machine.AddDrive('E');
    machine.Write();
    for (const char* file : kDeploymentFiles) {
      fs::create_directories(fs::path(c_ + "/" + file).parent_path());
      clonetest::WriteFileBytes(c_ + "/" + file, file);
    }
    // Only the target's SYSTEM hive is created on E:; TargetFiles and ClearTarget both leave the
    // Windows tree alone, so the mounted hive file survives between cases.
    fs::create_directories(e_ + "/Windows/System32/config");
    hive_ = e_ + "/Windows/System32/config/SYSTEM";
    clonetest::WriteSystemHive(hive_, 2, 1);
    // Select Default = 2 makes ControlSet002 the set whose services are written, and a
    // cloudbase-init Start of 2 lets the test see it turn into 3.
    clonetest::HiveBuilder(hive_)
        .SetDword("Select", "Default", 2)
        .SetDword("ControlSet002\\services\\cloudbase-init", "Start", 2)
        .Commit();
    ASSERT_TRUE(agenttest::MountP2v("E:\\Windows\\System32\\config\\SYSTEM"));
    // The guest-service wait is set to zero for every test in this fixture.
    AgentTimings().guestServiceWaitMs = 0;
  }
  void TearDown() override {
    // Privileges are enabled again here because deleteRegedit drops the ones it enabled, and
    // unloading a hive needs them.
    ASSERT_TRUE(agenttest::EnableHivePrivileges());
    EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  }
  // hivexget's answer; "" when the key or value is missing.
  static std::string Hivexget(const std::string& hive, const std::string& key, const std::string& value = "") {
    // Without a value name, hivexget is asked for the key itself, which
    // DeleteRegeditOnSoftwareHives uses to check that a key still exists.
    std::vector<std::string> argv{"hivexget", hive, key};
    if (!value.empty()) argv.push_back(value);
    const auto r = clonetest::RunCommand(argv);
    return r.exitCode == 0 ? r.output : "";
  }
  std::string Get(const std::string& hive, const std::string& key, const std::string& value) {
    // The mounted hive is written back first; otherwise hivexget would read a file that lacks the
    // changes made through HKLM\p2v.
    EXPECT_EQ(platform::WriteBackHives(), ERROR_SUCCESS);
    return Hivexget(hive, key, value);
  }
  DWORD TypeOf(const std::string& key, const char* value) {
    HKEY handle = nullptr;
    DWORD type = REG_NONE;
    // A key that cannot be opened gives REG_NONE, which no expected type equals.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return type;
    RegQueryValueExA(handle, value, nullptr, &type, nullptr, nullptr);
    RegCloseKey(handle);
    return type;
  }
  // The files below E: (relative, '/'), Windows\ excluded.
  std::vector<std::string> TargetFiles() {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(e_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), e_).string();
      // Anything whose relative path starts with Windows, Users or ProgramData is skipped, so the
      // startup folders of the activation-script tests never show up in copy listings.
      if (rel.rfind("Windows", 0) == 0 || rel.rfind("Users", 0) == 0 || rel.rfind("ProgramData", 0) == 0) continue;
      if (it->is_regular_file()) out.push_back(rel);
    }
    // Sorted, so the expected lists can be compared regardless of directory iteration order.
    std::sort(out.begin(), out.end());
    return out;
  }
  void ClearTarget() {
    for (const auto& entry : fs::directory_iterator(e_))
      if (entry.path().filename() != "Windows") fs::remove_all(entry.path());
  }

  agenttest::RunnerFixture runner_;
  std::string c_;
  std::string e_;
  std::string hive_;
};

TEST_F(GuestConfig, ConfigServiceByCloudTypeAndWindowsVersion) {
  struct Case {
    const char* cloud;
    const char* version;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"mirova", "WINDOWS2003_R2 32BIT",
       {"Telvomar/sub/agent.dll", "Telvosant/agent.exe", "install.bat", "pnp_wait.exe", "rhsrvany.exe", "vmtools.exe"}},
      {"other", "WINDOWS2003", {"install.bat", "pnp_wait.exe", "rhsrvany.exe", "vmtools.exe"}},
      {"other", "WINDOWS2008", {"install.bat", "pnp_wait.exe", "rhsrvany.exe"}},
  };
  // Each case starts from an empty target, so a file left by the previous case cannot satisfy this
  // one.
  for (const auto& c : cases) {
    ClearTarget();
    EXPECT_TRUE(configServiceWith(GuestSettings{c.cloud, std::nullopt}, "E:", c.version)) << c.version;
    EXPECT_EQ(TargetFiles(), c.files) << c.cloud << " " << c.version;
    const std::string expectedInstall = std::string(c.version).find("WINDOWS2003") != std::string::npos
                                            ? "win32/install.bat"
                                            : "install.bat";
    EXPECT_EQ(clonetest::ReadFileBytes(e_ + "/install.bat"), expectedInstall);
  }
  // The loop ends on the WINDOWS2008 case, whose list has no vmtools.exe, so the read finds
  // nothing.
  EXPECT_EQ(clonetest::ReadFileBytes(e_ + "/vmtools.exe"), "") << "2008 gets no VM tools";
  ClearTarget();
  EXPECT_EQ(clonetest::ReadFileBytes(e_ + "/vmtools.exe"), "");

  // The service lands in ControlSet002 because Select Default is 2; hivexget ends each answer with
  // a newline.
  const std::string rhs = "ControlSet002\\services\\RHSrvAny";
  EXPECT_EQ(Get(hive_, rhs, "Type"), "16\n");
  EXPECT_EQ(Get(hive_, rhs, "Start"), "2\n");
  EXPECT_EQ(Get(hive_, rhs, "ErrorControl"), "1\n");
  EXPECT_EQ(Get(hive_, rhs, "ImagePath"), "c:\\rhsrvany.exe\n");
  EXPECT_EQ(Get(hive_, rhs, "ObjectName"), "LocalSystem\n");
  EXPECT_EQ(Get(hive_, rhs, "DisplayName"), "RHSrvAny\n");
  EXPECT_EQ(Get(hive_, rhs + "\\Parameters", "CommandLine"), "c:\\install.bat\n");
  EXPECT_EQ(Get(hive_, rhs + "\\Parameters", "PWD"), "c:\\\n");
  const std::string rhsKey = "p2v\\" + rhs;
  EXPECT_EQ(TypeOf(rhsKey, "Type"), REG_DWORD);
  EXPECT_EQ(TypeOf(rhsKey, "ImagePath"), REG_EXPAND_SZ);
  EXPECT_EQ(TypeOf(rhsKey, "ObjectName"), REG_SZ);
  // cloudbase-init is moved from automatic (2) to demand start (3).
  EXPECT_EQ(Get(hive_, "ControlSet002\\services\\cloudbase-init", "Start"), "3\n");

  // Without cloud_type nothing is copied; a missing file fails the command.
  EXPECT_FALSE(configServiceWith(GuestSettings{}, "E:", "WINDOWS2008"));
  // The target was cleared above and the call without cloud_type copied nothing, so it is still
  // empty.
  EXPECT_TRUE(TargetFiles().empty());
  // Without pnp_wait.exe on C: its xcopy fails; the offset keeps earlier runs' success lines from
  // matching.
  fs::remove(c_ + "/pnp_wait.exe");
  const size_t logged = runner_.LogText().size();
  EXPECT_FALSE(configServiceWith(GuestSettings{"other", std::nullopt}, "E:", "WINDOWS2008"));
  EXPECT_EQ(runner_.LogText().find("xcopy pnp_wait success.", logged), std::string::npos);
  // rhsrvany's copy still succeeds after the failed one, so one failure does not stop the
  // remaining copies.
  EXPECT_NE(runner_.LogText().find("xcopy rhsrvany success.", logged), std::string::npos);
  // The failed copy's output is logged: it holds what xcopy printed, not the
  // tool line as cmd would echo it behind its prompt.
  EXPECT_NE(runner_.LogText().find("pnp_wait.exe", logged), std::string::npos);
  EXPECT_EQ(runner_.LogText().find(">xcopy", logged), std::string::npos) << runner_.LogText().substr(logged);
  // "E:\x" is not a bare drive, so the root is refused.
  EXPECT_FALSE(configServiceWith(GuestSettings{"other", std::nullopt}, "E:\\x", "WINDOWS2008"));
}

TEST_F(GuestConfig, AnAbsentCloudbaseInitStaysAbsent) {
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\services\\cloudbase-init"), ERROR_SUCCESS);
  // The call still returns true although the demand-start write fails; the key must not be created
  // by it.
  EXPECT_TRUE(configServiceWith(GuestSettings{"other", std::nullopt}, "E:", "WINDOWS2012"));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\services\\cloudbase-init", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_NE(runner_.LogText().find("forbid service failed."), std::string::npos);
}

TEST_F(GuestConfig, DeleteRegeditOnSoftwareHives) {
  const std::string software = e_ + "/Windows/System32/config/SOFTWARE";
  const std::string policy = "Policies\\Microsoft\\Windows\\WindowsUpdate";
  struct Case {
    const char* server;  // null: no WUServer value
    bool leftLoaded;     // a crash left QEVSW mounted (another hive)
    int result;
    bool emptied;
  };
  // Cases, in order: a WUServer holding "zeduze" (emptied), another server (kept), no WUServer (0
  // and kept), and "zeduze" with a stale QEVSW mount that must be unloaded first.
  const Case cases[] = {
      {"http://wu.zeduze.example", false, 1, true},
      {"http://wu.other.example", false, 1, false},
      {nullptr, false, 0, false},
      {"http://wu.zeduze.example", true, 1, true},
  };
  for (const auto& c : cases) {
    // Each case rewrites the SOFTWARE hive from empty, so an emptied policy from one case cannot
    // leak into the next.
    clonetest::WriteEmptyHive(software);
    clonetest::HiveBuilder builder(software);
    builder.SetDword(policy + "\\AU", "NoAutoUpdate", 1).SetString(policy, "Other", "x");
    if (c.server) builder.SetString(policy, "WUServer", c.server);
    builder.Commit();
    // A different, empty hive is loaded at QEVSW, as a crash would leave it; deleteRegedit must
    // unload it and load the real one.
    if (c.leftLoaded) {
      const std::string stale = runner_.machine_.dir().File("stale");
      clonetest::WriteEmptyHive(stale);
      ASSERT_TRUE(agenttest::EnableHivePrivileges());
      ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "QEVSW", stale.c_str()), ERROR_SUCCESS);
    }
    EXPECT_EQ(deleteRegedit("E:"), c.result) << (c.server ? c.server : "none");
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "QEVSW", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
        << "QEVSW is always unloaded";
    // The hive is unloaded by now, so hivexget reads its file directly; emptying removes both the
    // AU subkey and the Other value.
    EXPECT_EQ(Hivexget(software, policy + "\\AU", "NoAutoUpdate"), c.emptied ? "" : "1\n");
    EXPECT_EQ(Hivexget(software, policy, "Other"), c.emptied ? "" : "x\n");
    EXPECT_EQ(clonetest::RunCommand({"hivexget", software, policy}).exitCode, 0) << "the key itself stays";
  }
  // The privileges are dropped again.
  EXPECT_FALSE(platform::PrivilegeEnabled(SE_RESTORE_NAME));
}

TEST_F(GuestConfig, RemoveLowLevelXenLogLines) {
  const std::string net = "ControlSet002\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
  // 7 is REG_MULTI_SZ, the type UpperFilters holds.
  clonetest::HiveBuilder(hive_).SetString(net, "UpperFilters", "xenfilt", 7).Commit();
  // The hive is unloaded so the file can be edited directly: the network class gets UpperFilters
  // and a Class value, and ControlSet001 gets a bare IDE class key.
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  clonetest::HiveBuilder(hive_)
      .SetString(net, "UpperFilters", "xenfilt", 7)
      .SetString(net, "Class", "Net")
      .AddKey("ControlSet001\\Control\\Class\\{4D36E96A-E325-11CE-BFC1-08002BE10318}")
      .Commit();
  ASSERT_TRUE(agenttest::MountP2v("E:\\Windows\\System32\\config\\SYSTEM"));
  removelowlevelxen();
  const std::string log = runner_.LogText();
  // Expected order: control sets 001, 002, then CurrentControlSet, each with the IDE, network and
  // SCSI classes. CurrentControlSet is never found in the mounted hive, and only the network class
  // of 002 has a value to delete.
  const std::vector<std::string> lines = {
      "ControlSet001 4D36E96A is exist", "ControlSet001 4D36E972 isnot exist", "ControlSet001 4D36E97B isnot exist",
      "ControlSet002 4D36E96A isnot exist", "ControlSet002 4D36E972 is exist", "ControlSet002 4D36E972 delete",
      "ControlSet002 4D36E97B isnot exist", "CurrentControlSet 4D36E96A isnot exist",
      "CurrentControlSet 4D36E972 isnot exist", "CurrentControlSet 4D36E97B isnot exist"};
  size_t at = 0;
  for (const auto& line : lines) {
    const size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " in order";
    // The next search starts where this line was found, so the lines must appear in this order.
    if (found != std::string::npos) at = found;
  }
  // The class key exists but has no UpperFilters, so it is reported as existing without a delete
  // line.
  EXPECT_EQ(log.find("ControlSet001 4D36E96A delete"), std::string::npos) << "no value: no delete line";
  EXPECT_EQ(Get(hive_, net, "UpperFilters"), "");
  // Only UpperFilters goes; the class's other values stay.
  EXPECT_EQ(Get(hive_, net, "Class"), "Net\n");
}

TEST(KmsAddress, ReplaceAndShapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the first "kmsAddress" on a line is replaced, every line ends in CR LF, a last line
  // without a feed gets one, and empty input stays empty.
  const Case cases[] = {
      {"a = \"kmsAddress\"\n", "a = \"kms.example:1688\"\r\n"},
      {"kmsAddress kmsAddress\r\nnone\n", "kms.example:1688 kmsAddress\r\nnone\r\n"},
      {"", ""},
      {"last line without feed", "last line without feed\r\n"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    std::ostringstream out;
    EXPECT_TRUE(replaceKmsAddress(in, out, "kms.example:1688"));
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
  // A single label such as "kms" counts as a host name; a port is accepted after an IPv4 address
  // or a bracketed IPv6 address.
  for (const char* good : {"kms.example.com", "10.0.0.5", "10.0.0.5:1688", "[fd00::5]", "[fd00::5]:1688", "kms"})
    EXPECT_TRUE(isKmsAddress(good)) << good;
  // Refused: empty text, quotes, ampersands, spaces or line breaks, a leading hyphen, a trailing
  // dot, an unclosed or missing bracket around IPv6, and a port that is not a number.
  for (const char* bad : {"", "kms.example.com\" & calc", "a b", "-kms", "kms.", "[fd00::5", "fd00::5", "kms:99999x",
                          "kms\r\nWScript.Quit"})
    EXPECT_FALSE(isKmsAddress(bad)) << bad;
}

TEST_F(GuestConfig, ConfigbyodWritesTheScriptWithCrLfAndCopiesIt) {
  clonetest::WriteFileBytes(c_ + "/byol-flag-kms-key-old.vbs", "Set kms = \"kmsAddress\"\nWScript.Echo kms\n");
  const std::string startup = e_ + "/Users/Administrator/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup";
  fs::create_directories(startup);
  EXPECT_TRUE(configbyodWith(GuestSettings{std::nullopt, "10.1.2.3:1688"}, "E:", "WINDOWS2012"));
  EXPECT_EQ(clonetest::ReadFileBytes(startup + "/byol-flag-kms-key-new.vbs"),
            "Set kms = \"10.1.2.3:1688\"\r\nWScript.Echo kms\r\n");

  // The script written on C: is removed so the next check can prove a refused address writes none.
  fs::remove(c_ + "/byol-flag-kms-key-new.vbs");
  EXPECT_FALSE(configbyodWith(GuestSettings{std::nullopt, "x\" & calc"}, "E:", "WINDOWS2012"));
  EXPECT_FALSE(fs::exists(c_ + "/byol-flag-kms-key-new.vbs")) << "a refused address writes no script";
  EXPECT_FALSE(configbyodWith(GuestSettings{}, "E:", "WINDOWS2012"));
  EXPECT_NE(runner_.LogText().find("KSM Address conf is not exist."), std::string::npos);
  // Version 2003 uses the ProgramData startup folder, which this test never creates, so the skip
  // gives false.
  EXPECT_FALSE(configbyodWith(GuestSettings{std::nullopt, "kms"}, "E:", "WINDOWS2003")) << "no startup folder";
}

// The script lands in the startup folder of the copied system's version; the
// Windows 2003 destination ends with a backslash, which must not escape the
// closing quote of its argument.
TEST_F(GuestConfig, TheActivationScriptLandsInTheVersionsStartupFolder) {
  clonetest::WriteFileBytes(c_ + "/byol-flag-kms-key-old.vbs", "kms = \"kmsAddress\"\n");
  struct Case {
    const char* version;
    const char* folder;
  };
  const Case cases[] = {
      {"WINDOWS2003_R2_32BIT", "ProgramData/Microsoft/Windows/Start Menu/Programs/Startup"},
      {"WINDOWS2003_64BIT", "ProgramData/Microsoft/Windows/Start Menu/Programs/Startup"},
      {"WINDOWS2012_R2_64BIT", "Users/Administrator/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup"},
  };
  for (const auto& c : cases) {
    const std::string folder = e_ + "/" + c.folder;
    // Both startup trees are removed and only the expected one is created, so kPlaced proves the
    // version picked that folder.
    fs::remove_all(e_ + "/ProgramData");
    fs::remove_all(e_ + "/Users");
    fs::create_directories(folder);
    EXPECT_EQ(placeActivationScript(GuestSettings{std::nullopt, "kms.example.com"}, "E:", c.version),
              ActivationScript::kPlaced)
        << c.version << runner_.LogText();
    EXPECT_EQ(clonetest::ReadFileBytes(folder + "/byol-flag-kms-key-new.vbs"), "kms = \"kms.example.com\"\r\n")
        << c.version;
  }
  EXPECT_EQ(placeActivationScript(GuestSettings{}, "E:", "WINDOWS2003"), ActivationScript::kSkipped);
  fs::remove_all(e_ + "/ProgramData");
  // With no ProgramData folder, a valid address is skipped rather than failed.
  EXPECT_EQ(placeActivationScript(GuestSettings{std::nullopt, "kms"}, "E:", "WINDOWS2003"), ActivationScript::kSkipped)
      << "no startup folder";
  // The refused address gives kFailed even though the folder is also missing, so the address is
  // judged before the folder.
  EXPECT_EQ(placeActivationScript(GuestSettings{std::nullopt, "kms & calc"}, "E:", "WINDOWS2003"),
            ActivationScript::kFailed);
}

}  // namespace
