/*
 * Tests the REG command in two ways: its version tables row by row, and full runs of runRegedit in
 * this process against a fixture machine. The RegeditTest fixture builds a copied Windows system
 * on drive D with a SYSTEM hive whose booting control set lacks netkvm, and it builds driver
 * folders in the agent's folder. Its Run helper passes the request text and conf.ini values and
 * returns the QUERY answer. The cases cover driver copying, XML and guest configuration, hung and
 * failing tool runs, cloud steps, failure codes, write-back failure, activation, unusual hive
 * layouts, damaged values and dirty hives. A last test sends REG over TLS to the running agent and
 * checks the NTFS volume afterwards.
 */
#include "regedit_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "agent_limits.h"
#include "command.h"
#include "drive_files.h"
#include "drive_volumes.h"
#include "hive_builder.h"
#include "hive_logs.h"
#include "hive_shapes.h"
#include "p2v_lock.h"
#include "reg_commands.h"
#include "registry.h"
#include "runner_fixture.h"
#include "tool_run_bound.h"

namespace {

namespace fs = std::filesystem;

// The version tables, row by row, and the order in which they are tested.
TEST(RegeditTables, DriverFolderAndConfigurationByVersion) {
  struct Case {
    const char* version;
    const char* folder;         // null: no driver folder
    const char* configuration;  // null: no configuration
  };
  // WINDOWS8_1 names a driver folder but no configuration, and WINDOWSXP the reverse, so each
  // table is checked on its own.
  const Case cases[] = {
      {"WINDOWS2003_32BIT", "Windows2003_32", "WINDOWS2008"},
      {"WINDOWS2003_R2_32BIT", "Windows2003_32", "WINDOWS2008"},
      {"WINDOWS2003_64BIT", "Windows2003_64", "WINDOWS2008"},
      {"WINDOWS2003_R2_64BIT", "Windows2003_64", "WINDOWS2008"},
      {"WINDOWS7_32BIT", "Windows7_32", "WINDOWS2008"},
      {"WINDOWS7_64BIT", "Windows7_64", "WINDOWS2008"},
      {"WINDOWS2008_R2_64BIT", "Windows2008R2", "WINDOWS2008"},
      {"WINDOWS2012_R2_64BIT", "Windows2012R2", "WINDOWS2012"},
      {"WINDOWS8_1_64BIT", "Windows2012R2", nullptr},
      {"WINDOWS2012_64BIT", "Windows2012", "WINDOWS2012"},
      {"WINDOWS8_32BIT", "Windows2012", nullptr},
      {"WINDOWS8_64BIT", "Windows2012", nullptr},
      {"WINDOWS2008_32BIT", "Windows2008_32", "WINDOWS2008"},
      {"WINDOWS2008_64BIT", "Windows2008_64", "WINDOWS2008"},
      {"WINDOWS2016_64BIT", "Windows2016_64", "WINDOWS2012"},
      {"WINDOWS2019_64BIT", "WINDOWS2019", "WINDOWS2012"},
      {"WINDOWS10_32BIT", "windows10_32", "WINDOWS2012"},
      {"WINDOWS10_64BIT", "windows10_64", "WINDOWS2012"},
      {"WINDOWS2022", "windows2012", "WINDOWS2022"},
      {"WINDOWSXP_32BIT", nullptr, "WINDOWS2008"},
      {"LINUX", nullptr, nullptr},
  };
  // Nulls are compared as "(none)" so that a missing and an unexpected result both show up in the
  // message.
  for (const auto& c : cases) {
    const char* folder = openStackDriverFolder(c.version);
    const char* configuration = registryConfigurationName(c.version);
    EXPECT_STREQ(folder ? folder : "(none)", c.folder ? c.folder : "(none)") << c.version;
    EXPECT_STREQ(configuration ? configuration : "(none)", c.configuration ? c.configuration : "(none)") << c.version;
  }
  EXPECT_EQ(openStackDriverFolder(nullptr), nullptr);
}

// Drive D (a plain folder) holds a copied system whose SYSTEM hive boots
// with control set 2; the agent's folder holds two driver folders. REG runs
// in this process with the real cmd, reg and xcopy stand-ins.
class RegeditTest : public ::testing::Test, public agenttest::RunnerFixture {
 protected:
  // Only Windows2012R2 and Windows2012 hold drivers; Windows2016_64 is created empty to give the
  // "no .sys file" case. The guest service wait is set to zero so runs do not pause.
  void SetUp() override {
    const std::string system = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(system, 1, 1);
    machine_.SetSystemHive(system);
    drive_ = machine_.AddDrive('D');
    fs::create_directories(drive_ + "/Windows/System32/config");
    hive_ = drive_ + "/Windows/System32/config/system";
    clonetest::WriteSystemHive(hive_, 2, 1);
    // Control set 1 has every service, the booting set 2 lacks netkvm.
    clonetest::HiveBuilder(hive_)
        .SetDword("ControlSet001\\Services\\viostor", "Start", 0)
        .SetDword("ControlSet001\\Services\\vioscsi", "Start", 0)
        .SetDword("ControlSet001\\Services\\netkvm", "Start", 3)
        .SetDword("ControlSet002\\Services\\viostor", "Start", 0)
        .SetDword("ControlSet002\\Services\\vioscsi", "Start", 0)
        .Commit();
    machine_.Write();
    for (const char* folder : {"Windows2012R2", "Windows2012"}) {
      const std::string dir = agentDir() + "OpenStack/windows_device_driver/" + folder;
      fs::create_directories(dir);
      // Each file's content names its folder and file, so a copied file shows which driver folder
      // it came from.
      for (const char* file : {"viostor.inf", "viostor.cat", "viostor.sys", "netkvm.inf", "netkvm.cat", "netkvm.sys"})
        clonetest::WriteFileBytes(dir + "/" + file, std::string(folder) + ":" + file);
    }
    fs::create_directories(agentDir() + "OpenStack/windows_device_driver/Windows2016_64");
    AgentTimings().guestServiceWaitMs = 0;
  }
  // Unloads so that the next test can mount its own hive at p2v; the result is ignored because
  // nothing may be mounted.
  void TearDown() override {
    char out[kCmdOutputSize] = {};
    unloadP2vHive(out, sizeof(out));
  }

  // Runs REG with `lines` (key=value) and conf.ini values; returns the
  // record's QUERY answer.
  std::string Run(const std::string& lines, const std::map<std::string, std::string>& conf = {{"active", "True"},
                                                                                            {"cloud_type", "x"}}) {
    TaskThreadParam param;
    record_ = CommonData();
    param.pCommonData = &record_;
    std::snprintf(param.param, sizeof(param.param), "%sENDFLAG", lines.c_str());
    runRegedit(param, [&conf](const char* key) -> std::optional<std::string> {
      const auto it = conf.find(key);
      if (it == conf.end()) return std::nullopt;
      return it->second;
    });
    return queryTaskAnswer(&record_);
  }
  // The extra regkey and cloudtype lines are keys ParseParams ignores.
  static std::string Params(const std::string& sysdir, const std::string& version,
                            const std::string& action = "openstackdriver", const std::string& partition = "D:") {
    return "actiontype=" + action + "\npartitionvalue=" + partition + "\nsysdir=" + sysdir +
           "\nwindowsversion=" + version + "\nregkey=x\ncloudtype=y\n";
  }
  // Opening p2v\Select serves as a probe for whether a hive is mounted at p2v.
  bool P2vMounted() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\Select", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // Gives "(missing)" for an absent file, so one comparison checks both whether it exists and what
  // it holds.
  std::string Copied(const std::string& path) {
    return fs::exists(drive_ + "/" + path) ? clonetest::ReadFileBytes(drive_ + "/" + path) : "(missing)";
  }
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  CommonData record_;
  std::string drive_;
  std::string hive_;
};

// ControlSet002 lacks netkvm, so REG copies from Windows2012R2 and refreshes WINDOWS2012. There is
// no mouse key because the name holds neither "2003" nor "XP".
TEST_F(RegeditTest, CopiesTheDriversWhenAServiceOfTheBootingSetIsMissing) {
  EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2012_R2_64BIT")), "Configure_MODIFY,ok,100");
  EXPECT_TRUE(Logged("viostor value:1, vioscsi value:1, \",netkvm value:0"));
  EXPECT_EQ(Copied("Windows/inf/viostor.inf"), "Windows2012R2:viostor.inf");
  EXPECT_EQ(Copied("Windows/inf/netkvm.cat"), "Windows2012R2:netkvm.cat");
  EXPECT_EQ(Copied("Windows/inf/viostor.cat"), "(missing)");
  EXPECT_EQ(Copied("Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/viostor.cat"),
            "Windows2012R2:viostor.cat");
  EXPECT_EQ(Copied("Windows/System32/drivers/netkvm.sys"), "Windows2012R2:netkvm.sys");
  EXPECT_TRUE(Logged("refresh registry configuration WINDOWS2012 from " + agentDir() + "p2vOpenStack.xml"));
  EXPECT_FALSE(Logged("configuration WIN_2003_MOUSE_KEY"));
  EXPECT_TRUE(P2vMounted()) << "the hive stays mounted for the commands that follow";
  // The copy's output is logged as xcopy printed it: cmd echoed no tool line
  // into it behind its prompt.
  EXPECT_TRUE(Logged("Copy Drivers Result:"));
  EXPECT_FALSE(Logged(">xcopy")) << LogText();
}

// The configuration named for the version comes from the XML file and the
// guest helpers from C:, all onto the copied system.
TEST_F(RegeditTest, TheVersionsConfigurationAndTheGuestHelpersReachTheCopiedSystem) {
  const std::string c = machine_.AddDrive('C');
  machine_.Write();
  for (const char* file : {"install.bat", "rhsrvany.exe", "pnp_wait.exe"})
    clonetest::WriteFileBytes(c + "/" + file, file);
  clonetest::HiveBuilder(hive_).SetDword("ControlSet002\\Services\\cloudbase-init", "Start", 2).Commit();
  clonetest::WriteFileBytes(agentDir() + "p2vOpenStack.xml", R"(<?xml version="1.0"?>
<Root>
  <Reconfiguration name="WINDOWS2012"><Use action="Virtio"/></Reconfiguration>
  <Reconfiguration name="WINDOWS2008"><Use action="Other"/></Reconfiguration>
  <Action name="Virtio">
    <RegistryAdd key="\Services\netkvm" item="Start" type="REG_DWORD" value="3"/>
    <RegistryAdd key="\Services\netkvm" item="ImagePath" type="REG_EXPAND_SZ" value="system32\drivers\netkvm.sys"/>
  </Action>
  <Action name="Other"><RegistryAdd key="\Services\other" item="Start" type="REG_DWORD" value="1"/></Action>
</Root>
)");
  EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2012_R2_64BIT"), {{"active", "True"}, {"cloud_type", "x"}}),
            "Configure_MODIFY,ok,100");
  ASSERT_EQ(platform::WriteBackHives(), ERROR_SUCCESS);
  auto get = [this](const std::string& key, const std::string& value) {
    const auto r = clonetest::RunCommand({"hivexget", hive_, key, value});
    return r.exitCode == 0 ? r.output : std::string("(missing)");
  };
  EXPECT_EQ(get("ControlSet002\\Services\\netkvm", "Start"), "3\n");
  EXPECT_EQ(get("ControlSet002\\Services\\netkvm", "ImagePath"), "system32\\drivers\\netkvm.sys\n");
  EXPECT_EQ(get("ControlSet002\\Services\\other", "Start"), "(missing)") << "another version's configuration";
  EXPECT_EQ(get("ControlSet001\\Services\\netkvm", "ImagePath"), "(missing)");
  EXPECT_EQ(get("ControlSet002\\Services\\RHSrvAny\\Parameters", "CommandLine"), "c:\\install.bat\n");
  EXPECT_EQ(get("ControlSet002\\Services\\cloudbase-init", "Start"), "3\n");
  for (const char* file : {"install.bat", "rhsrvany.exe", "pnp_wait.exe"}) EXPECT_EQ(Copied(file), file);
}

// A reg run that hangs (its hive is a pipe nobody writes) is ended at its
// bound: REG fails with its own code, says so, and leaves the p2v lock free.
TEST_F(RegeditTest, AHungRegRunIsEndedAndTheP2vLockIsFree) {
  // A FIFO in the hive's place makes the load block. With a 1500 ms bound the answer carries
  // LOAD_P2V and the timeout text, and try_lock proves the guard released the lock.
  fs::remove(hive_);
  ASSERT_EQ(mkfifo(hive_.c_str(), 0600), 0);
  setToolRunBound(1500);
  const std::string answer = Run(Params("D:\\Windows\\System32", "WINDOWS2012_64BIT"));
  EXPECT_NE(answer.find("fail,ErrorCode=MIGRATE_ERROR_LOAD_P2V,"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"timed out after 1500 ms\""), std::string::npos) << answer;
  ASSERT_TRUE(p2vLock().try_lock());
  p2vLock().unlock();
}

// Shows that driver folder lookup ignores case.
TEST_F(RegeditTest, DriverFolderNamesIgnoreCase) {
  // WINDOWS2022 names "windows2012"; the deployment's folder is "Windows2012".
  EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2022")), "Configure_MODIFY,ok,100");
  EXPECT_EQ(Copied("Windows/System32/drivers/viostor.sys"), "Windows2012:viostor.sys");
  EXPECT_TRUE(Logged("refresh registry configuration WINDOWS2022"));
}

// With netkvm added no install runs, so no inf folder appears and no WINDOWS2008 refresh is
// logged; the "2003" in the name still applies the mouse key.
TEST_F(RegeditTest, NothingIsCopiedWhenEveryServiceIsPresent) {
  clonetest::HiveBuilder(hive_).SetDword("ControlSet002\\Services\\netkvm", "Start", 3).Commit();
  EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2003_R2_32BIT")), "Configure_MODIFY,ok,100");
  EXPECT_FALSE(fs::exists(drive_ + "/Windows/inf"));
  EXPECT_FALSE(Logged("configuration WINDOWS2008"));
  EXPECT_TRUE(Logged("refresh registry configuration WIN_2003_MOUSE_KEY"));
}

// Each row gives the conf.ini keys present, the log line expected and whether activation runs;
// only mirova with active other than "True" skips it.
TEST_F(RegeditTest, CloudStepsFollowConfIni) {
  struct Case {
    std::map<std::string, std::string> conf;
    const char* logged;
    bool kms;
  };
  const Case cases[] = {
      {{{"cloud_type", "mirova"}}, "Active Windows conf is not exist.", false},
      {{{"active", "True"}}, "Cloud Type Judge conf is not exist.", false},
      {{{"active", "False"}, {"cloud_type", "mirova"}}, "NO active", false},
      {{{"active", "True"}, {"cloud_type", "mirova"}}, "get active success", true},
      {{{"active", "False"}, {"cloud_type", "other"}}, "get active success", true},
  };
  // Every service present: no driver copy, so each run is quick.
  clonetest::HiveBuilder(hive_).SetDword("ControlSet002\\Services\\netkvm", "Start", 3).Commit();
  for (const auto& c : cases) {
    // The log is emptied before each case so Logged sees only that run.
    clonetest::WriteFileBytes(Logger::GetInstance().LogFile(), "");
    // REG always ends with its status, also when a key is missing.
    EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2012_R2_64BIT"), c.conf), "Configure_MODIFY,ok,100");
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    EXPECT_EQ(Logged("KMS activation"), c.kms) << c.logged;
    // Policy removal is expected whenever both keys are present, that is, for the activation cases
    // and for "NO active".
    EXPECT_EQ(Logged("update-policy removal"), c.kms || std::string(c.logged) == "NO active") << c.logged;
  }
}

// Marks the hive dirty: its two sequence numbers differ (checksum kept valid).
void MakeDirty(const std::string& path) {
  std::string bytes = clonetest::ReadFileBytes(path);
  ASSERT_GE(bytes.size(), 4096u);
  bytes[8] = static_cast<char>(bytes[8] + 1);
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) {
    uint32_t word = 0;
    std::memcpy(&word, bytes.data() + i, 4);
    sum ^= word;
  }
  std::memcpy(bytes.data() + 508, &sum, 4);
  clonetest::WriteFileBytes(path, bytes);
}

// The first four rows fail the parameter checks before any hive command, so no "output cmd" is
// logged. Those rows are a wrong action, "UNUSED" cut to "UN", ".." in sysdir and a lower-case
// drive letter. The others load the hive: a missing folder fails LOAD_P2V with the sysdir as
// detail, while an empty sysdir, an XP name, an empty driver folder or an absent one fail the
// driver install.
TEST_F(RegeditTest, FailuresAndTheirStatus) {
  struct Case {
    std::string params;
    const char* answer;
    bool hiveCommandsRun;
  };
  const std::string badParameter = "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_REG_PARAMETER";
  const std::string drivers = "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_INSTALL_OPENSTACK_DRIVERS";
  const Case cases[] = {
      {Params("D:\\Windows\\System32", "WINDOWS2012_R2_64BIT", "repair"), badParameter.c_str(), false},
      {Params("D:\\Windows\\System32", "WINDOWS2012", "openstackdriver", "UNUSED"), badParameter.c_str(), false},
      {Params("D:\\Windows\\..\\System32", "WINDOWS2012"), badParameter.c_str(), false},
      {Params("d:\\Windows\\System32", "WINDOWS2012"), badParameter.c_str(), false},
      {Params("D:\\Missing\\System32", "WINDOWS2012"),
       "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_LOAD_P2V,\"D:\\Missing\\System32\"", true},
      // Without sysdir the hive is D:\WINDOWS\system32\config\system, and no
      // Windows folder can be named for the drivers.
      {Params("", "WINDOWS2012_R2_64BIT"), drivers.c_str(), true},
      {Params("D:\\Windows\\System32", "WINDOWSXP_32BIT"), drivers.c_str(), true},
      {Params("D:\\Windows\\System32", "WINDOWS2016_64BIT"), drivers.c_str(), true},  // no .sys file
      {Params("D:\\Windows\\System32", "WINDOWS7_64BIT"), drivers.c_str(), true},     // no folder
  };
  for (const auto& c : cases) {
    clonetest::WriteFileBytes(Logger::GetInstance().LogFile(), "");
    EXPECT_EQ(Run(c.params), c.answer) << c.params;
    EXPECT_EQ(Logged("output cmd"), c.hiveCommandsRun) << c.params;
  }
  // No case created the inf folder, so no failing run copied any driver.
  EXPECT_FALSE(fs::exists(drive_ + "/Windows/inf"));
}

// The layer writes a hive's changed pages to the log beside it first; a
// folder that is not empty in the log's place cannot be replaced, so the
// hive file cannot be written. REG's changes are then not in the file, and
// REG fails.
TEST_F(RegeditTest, AHiveFileThatCannotBeWrittenFailsReg) {
  const std::string before = clonetest::ReadFileBytes(hive_);
  const std::string blocker = hive_ + ".LOG1";
  fs::create_directories(blocker);
  clonetest::WriteFileBytes(blocker + "/keep", "x");
  EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2012_R2_64BIT")),
            "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_LOAD_P2V,\"D:\\Windows\\System32\"");
  EXPECT_TRUE(P2vMounted()) << "the hive stays mounted with its changes";
  EXPECT_EQ(clonetest::ReadFileBytes(hive_), before);
  fs::remove_all(blocker);
}

// Activation asked for (a KMS address in conf.ini): REG says "ok" only when
// the script is in the copied system's startup folder.
TEST_F(RegeditTest, OkOnlyWhenTheActivationScriptIsPlaced) {
  const std::string c = machine_.AddDrive('C');
  machine_.Write();
  clonetest::WriteFileBytes(c + "/byol-flag-kms-key-old.vbs", "kms = \"kmsAddress\"\n");
  const std::string startup = drive_ + "/ProgramData/Microsoft/Windows/Start Menu/Programs/Startup";
  fs::create_directories(startup);
  clonetest::HiveBuilder(hive_).SetDword("ControlSet002\\Services\\netkvm", "Start", 3).Commit();
  struct Case {
    const char* kms;
    const char* answer;
  };
  const Case cases[] = {
      {"10.0.0.5", "Configure_MODIFY,ok,100"},
      {"10.0.0.5 & calc", "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_CONFIG_BYOD"},
  };
  // The script is removed first so that each case's result shows only what that run placed.
  for (const auto& k : cases) {
    fs::remove(startup + "/byol-flag-kms-key-new.vbs");
    EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2003_R2_32BIT"),
                  {{"active", "True"}, {"cloud_type", "x"}, {"kms_address", k.kms}}),
              k.answer)
        << k.kms;
    const bool ok = std::string(k.answer).find(",ok,") != std::string::npos;
    EXPECT_EQ(fs::exists(startup + "/byol-flag-kms-key-new.vbs"), ok) << k.kms;
    if (ok) {
      // The placed script holds the address and ends its line with CRLF.
      EXPECT_EQ(clonetest::ReadFileBytes(startup + "/byol-flag-kms-key-new.vbs"), "kms = \"10.0.0.5\"\r\n");
    }
  }
}

// A hive laid out as Windows writes a real SYSTEM hive (an index root over
// 1,600 sub-keys, a 40,000-byte value in big-data segments, a key name
// outside ASCII, Current 1 and Default 2): REG changes the booting control
// set only, the layer reads every shape, an export and import round trip
// gives the keys back, and hivexml still reads the hive afterwards.
TEST_F(RegeditTest, RegAndTheLayerOnAHiveInWindowsShapes) {
  // Checks that REG succeeds on the shaped hive.
  clonetest::WriteShapedSystemHive(hive_);
  ASSERT_EQ(clonetest::RunCommand({"hivexml", hive_}).exitCode, 0) << "the fixture itself is a valid hive";
  ASSERT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2012_R2_64BIT")), "Configure_MODIFY,ok,100") << LogText();

  const std::string wide = std::string("p2v\\") + clonetest::kShapedWideKey;
  // The number of sub-keys the layer counts; -1 when the enumeration does
  // not give that many, in order, with their names.
  auto subkeys = [&] {
    // Yields -1 unless every enumerated name starts with 'K' and is greater than the one before
    // it.
    HKEY key = nullptr;
    DWORD count = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    std::string last;
    int result = static_cast<int>(count);
    for (DWORD i = 0; i < count; ++i) {
      char name[64];
      DWORD size = sizeof(name);
      if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS || name[0] != 'K' ||
          std::string(name) <= last)
        result = -1;
      last = name;
    }
    RegCloseKey(key);
    return result;
  };
  EXPECT_EQ(subkeys(), clonetest::kShapedWideSubkeys);

  std::string big(clonetest::kShapedBigValueSize, '\0');
  DWORD size = static_cast<DWORD>(big.size());
  HKEY blob = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string("p2v\\") + clonetest::kShapedBigKey).c_str(), 0, KEY_READ,
                          &blob),
            ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(blob, "Big", nullptr, nullptr, reinterpret_cast<LPBYTE>(big.data()), &size),
            ERROR_SUCCESS);
  RegCloseKey(blob);
  ASSERT_EQ(size, clonetest::kShapedBigValueSize);
  // The value's bytes follow i*7 cut to a char, so any reordered or lost segment shows at its
  // index.
  for (size_t i = 0; i < big.size(); ++i) ASSERT_EQ(big[i], static_cast<char>(i * 7)) << i;

  HKEY dienst = nullptr;
  // The key name is written in UTF-8, as the layer reads it.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services\\Dienst-\xC3\x84" "b", 0, KEY_READ, &dienst),
            ERROR_SUCCESS);
  if (dienst != nullptr) RegCloseKey(dienst);

  // Export, delete, import: the keys are back, the key of the big value too.
  const std::string reg = fs::path(CMD_BINARY).parent_path().string() + "/reg";
  ASSERT_EQ(clonetest::RunCommand({reg, "export", "HKLM\\p2v\\ControlSet001\\Services", "D:\\services.reg", "/y"}).exitCode, 0);
  ASSERT_EQ(clonetest::RunCommand({reg, "delete", "HKLM\\p2v\\ControlSet001\\Services\\netkvm", "/f"}).exitCode, 0);
  const auto imported = clonetest::RunCommand({reg, "import", "D:\\services.reg"});
  EXPECT_EQ(imported.exitCode, 0) << imported.output;
  ASSERT_EQ(clonetest::RunCommand({reg, "export", "HKLM\\p2v\\ControlSet002\\Control", "D:\\control.reg", "/y"}).exitCode, 0);
  ASSERT_EQ(clonetest::RunCommand({reg, "delete", "HKLM\\p2v\\ControlSet002\\Control\\Blob", "/f"}).exitCode, 0);
  const auto bigImported = clonetest::RunCommand({reg, "import", "D:\\control.reg"});
  EXPECT_EQ(bigImported.exitCode, 0) << bigImported.output;

  char out[kCmdOutputSize] = {};
  ASSERT_EQ(unloadP2vHive(out, sizeof(out)), 1);
  ASSERT_NE(std::string(out).find("successfully"), std::string::npos) << out;
  auto get = [this](const std::string& k, const std::string& v) {
    const auto r = clonetest::RunCommand({"hivexget", hive_, k, v});
    return r.exitCode == 0 ? r.output : std::string("(missing)");
  };
  // The booting set (Default 2) changed; the others did not.
  EXPECT_EQ(get("ControlSet002\\Services\\cloudbase-init", "Start"), "3\n");
  EXPECT_EQ(get("ControlSet002\\Services\\RHSrvAny", "Start"), "2\n");
  for (const char* other : {"ControlSet001", "ControlSet003"}) {
    EXPECT_EQ(get(std::string(other) + "\\Services\\cloudbase-init", "Start"), "2\n") << other;
    EXPECT_EQ(get(std::string(other) + "\\Services\\RHSrvAny", "Start"), "(missing)") << other;
  }
  EXPECT_EQ(get("ControlSet002\\Services\\Dienst-\xC3\x84" "b", "Start"), "3\n");
  // netkvm in ControlSet001 was deleted and then imported again from the export, so its Start
  // value of 0 must return.
  EXPECT_EQ(get("ControlSet001\\Services\\netkvm", "Start"), "0\n") << "imported again";
  const std::string big2 = get(clonetest::kShapedBigKey, "Big");
  ASSERT_EQ(big2.size(), clonetest::kShapedBigValueSize) << "imported again";
  for (size_t i = 0; i < big2.size(); ++i) ASSERT_EQ(big2[i], static_cast<char>(i * 7)) << i;
  const auto xml = clonetest::RunCommand({"hivexml", hive_});
  ASSERT_EQ(xml.exitCode, 0);
  size_t keys = 0;
  // Counting "<node name=\"K" entries in hivexml's output checks that none of the index root's
  // sub-keys were lost on write-back.
  for (size_t at = xml.output.find("<node name=\"K"); at != std::string::npos; at = xml.output.find("<node name=\"K", at + 1))
    ++keys;
  EXPECT_EQ(keys, static_cast<size_t>(clonetest::kShapedWideSubkeys));
}

// A copied hive in which one value of Services\Spooler and one of
// Services\cloudbase-init has its data said to lie past the hive bins: the
// other values of those keys stay in view and REG changes them.
TEST_F(RegeditTest, AValueWhoseDataCannotBeReadHidesNothingElseOfItsKey) {
  const std::string c = machine_.AddDrive('C');
  machine_.Write();
  for (const char* file : {"install.bat", "rhsrvany.exe", "pnp_wait.exe"})
    clonetest::WriteFileBytes(c + "/" + file, file);
  const std::string cloudbase = "ControlSet002\\Services\\cloudbase-init";
  const std::string spooler = "ControlSet002\\Services\\Spooler";
  clonetest::HiveBuilder(hive_)
      .SetDword(cloudbase, "Start", 2)
      .SetString(cloudbase, "ImagePath", "C:\\cloudbase\\init.exe")
      .SetString(spooler, "Description", "Queues print jobs")
      .SetString(spooler, "DisplayName", "Print Spooler")
      .Commit();
  clonetest::PointValueDataOutside(hive_, cloudbase, "ImagePath");
  clonetest::PointValueDataOutside(hive_, spooler, "Description");
  clonetest::WriteFileBytes(agentDir() + "p2vOpenStack.xml", R"(<?xml version="1.0"?>
<Root>
  <Reconfiguration name="WINDOWS2012"><Use action="Spooler"/></Reconfiguration>
  <Action name="Spooler"><RegistryDeleteItem testKey="\Services\Spooler" item="DisplayName"/></Action>
</Root>
)");
  const std::string reg = fs::path(CMD_BINARY).parent_path().string() + "/reg";
  EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2012_R2_64BIT")), "Configure_MODIFY,ok,100") << LogText();
  const auto query = clonetest::RunCommand({reg, "query", "HKLM\\p2v\\" + cloudbase});
  // The query runs while the hive is still mounted, so Start already reads 3 before unload.
  EXPECT_NE(query.output.find("Start    REG_DWORD    0x3"), std::string::npos) << query.output;
  char out[kCmdOutputSize] = {};
  ASSERT_EQ(unloadP2vHive(out, sizeof(out)), 1);
  const auto get = [this](const std::string& k, const std::string& v) {
    const auto r = clonetest::RunCommand({"hivexget", hive_, k, v});
    return r.exitCode == 0 ? r.output : std::string("(missing)");
  };
  EXPECT_EQ(get(cloudbase, "Start"), "3\n");
  EXPECT_EQ(get(spooler, "DisplayName"), "(missing)");
  // The damaged ImagePath is kept as it was: hivexget still fails on it after write-back.
  EXPECT_EQ(clonetest::RunCommand({"hivexget", hive_, cloudbase, "ImagePath"}).exitCode, 1) << "still damaged, kept";
}

// netkvm is added so no driver install runs, since that install would fail without a sysdir; the
// log shows the hive path derived from the drive.
TEST_F(RegeditTest, EmptySysdirLoadsTheHiveBelowTheDrive) {
  clonetest::HiveBuilder(hive_).SetDword("ControlSet002\\Services\\netkvm", "Start", 3).Commit();
  EXPECT_EQ(Run(Params("", "WINDOWS2012_R2_64BIT")), "Configure_MODIFY,ok,100");
  EXPECT_TRUE(Logged("reg path is : D:\\WINDOWS\\system32\\config\\system"));
  EXPECT_TRUE(P2vMounted());
}

TEST_F(RegeditTest, DirtyHiveGetsItsLoggedChangeOnLoad) {
  const std::string before = clonetest::ReadFileBytes(hive_);
  clonetest::HiveBuilder(hive_).SetDword("ControlSet002\\Services\\netkvm", "Start", 3).Commit();
  const std::string after = clonetest::ReadFileBytes(hive_);
  std::string dirty = before;
  clonetest::MarkHiveDirty(dirty);
  clonetest::WriteFileBytes(hive_, dirty);
  // The log entry turns the hive without netkvm into the one with netkvm, under the sequence
  // number one past the hive's own.
  const std::string entry = clonetest::HiveLogEntry(before, after, clonetest::HiveField(before, 8) + 1);
  clonetest::WriteFileBytes(hive_ + ".LOG1", clonetest::HiveLogFile(after, entry));
  EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2012_R2_64BIT")), "Configure_MODIFY,ok,100");
  // The load replays the log, so netkvm counts as present and no drivers are copied.
  EXPECT_TRUE(Logged("viostor value:1, vioscsi value:1, \",netkvm value:1")) << "the logged service is there";
  EXPECT_FALSE(fs::exists(drive_ + "/Windows/inf"));
}

// Without a log the dirty hive loads with an error word and MountedDevices cannot be queried, so
// REG fails with LOAD_P2V_QUERY and the hive is not left mounted.
TEST_F(RegeditTest, DirtyHiveWithoutLogsFailsTheQuery) {
  MakeDirty(hive_);
  EXPECT_EQ(Run(Params("D:\\Windows\\System32", "WINDOWS2012_R2_64BIT")),
            "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_LOAD_P2V_QUERY,\"D:\\Windows\\System32\"");
  EXPECT_TRUE(Logged("include ERROR!!!"));
  EXPECT_FALSE(P2vMounted());
}

}  // namespace

namespace {

// REG over TLS against the agent program: the copied system lies on an NTFS
// volume D: with its folders in lower case; the driver files must land there.
TEST(RegeditOverTls, InjectsTheDriversIntoTheCopiedVolume) {
  agenttest::AgentFixture agent;
  auto& machine = agent.machine();
  machine.SetToolsFolder(fs::path(CMD_BINARY).parent_path().string());
  const std::string system = machine.dir().File("SYSTEM");
  clonetest::WriteSystemHive(system, 1, 1);
  machine.SetSystemHive(system);
  const clonetest::LetteredDisk disk = clonetest::AddLetteredDisk(machine, 0, 'D', 'E');
  const std::string copied = machine.dir().File("copied-system");
  clonetest::WriteSystemHive(copied, 2, 1);
  // The copied hive is written onto drive D through the platform drive layer, into the lower-case
  // folder path just created.
  for (const char* folder : {"D:\\windows", "D:\\windows\\system32", "D:\\windows\\system32\\config"})
    ASSERT_TRUE(CreateDirectoryA(folder, nullptr)) << folder;
  ASSERT_TRUE(platform::WriteDriveFile("D:\\windows\\system32\\config\\system", clonetest::ReadFileBytes(copied), false));
  const std::string drivers = agent.bin() + "/OpenStack/windows_device_driver/Windows2012R2";
  fs::create_directories(drivers);
  for (const char* file : {"viostor.inf", "viostor.cat", "viostor.sys", "netkvm.inf", "netkvm.sys"})
    clonetest::WriteFileBytes(drivers + "/" + file, std::string("driver ") + file);
  clonetest::WriteFileBytes(agent.bin() + "/p2vOpenStack.xml",
                            "<?xml version=\"1.0\"?>\n<Root><Reconfiguration name=\"WINDOWS2012\"/></Root>\n");
  // Without cloud_type the guest configuration stops before its wait (the
  // agent runs with its own timings here).
  agent.WriteConf("ipv6=False\nserverPort=" + std::to_string(agent.port()) + "\nactive=True\n");
  ASSERT_TRUE(agent.StartServing());

  EXPECT_EQ(agent.Send("REG", {"actiontype=openstackdriver", "partitionvalue=D:", "sysdir=D:\\Windows\\System32",
                               "windowsversion=WINDOWS2012_R2_64BIT"}),
            "Data receive");
  std::string answer;
  // QUERY is polled every 50 ms, up to 600 times, while REG still reports progress 0.
  for (int i = 0; i < 600 && (answer = agent.Send("QUERY")) == "Configure_MODIFY,ok,0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(answer, "Configure_MODIFY,ok,100") << agent.LogText();

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\Select", 0, KEY_READ, &key), ERROR_SUCCESS)
      << "the hive stays mounted";
  RegCloseKey(key);
  agent.Stop();
  const std::string volume = machine.dir().File("ntfs.part");
  clonetest::CutLetteredVolume(disk, disk.ntfs, volume);
  struct Copy {
    const char* path;
    const char* contents;
  };
  const Copy copies[] = {
      {"/windows/inf/viostor.inf", "driver viostor.inf"},
      {"/windows/inf/netkvm.inf", "driver netkvm.inf"},
      {"/windows/system32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/viostor.cat", "driver viostor.cat"},
      {"/windows/system32/drivers/viostor.sys", "driver viostor.sys"},
      {"/windows/system32/drivers/netkvm.sys", "driver netkvm.sys"},
  };
  // After the agent stops, the volume is cut out and read with ntfscat. Each file must hold its
  // driver's text, and viostor.sys must not be in inf.
  for (const auto& c : copies) EXPECT_EQ(clonetest::RunCommand({"ntfscat", volume, c.path}).output, c.contents) << c.path;
  EXPECT_NE(clonetest::RunCommand({"ntfscat", volume, "/windows/inf/viostor.sys"}).exitCode, 0);
}

}  // namespace
