/*
 * Tests the reg_commands functions against a machine fixture that has an environment SYSTEM hive
 * and a copied SYSTEM hive on drive D. One test loads the copied hive at p2v, exports and imports
 * a .reg file around an overwrite, and checks the hive file after unload. Another checks that only
 * the tool's own report counts as success. A third feeds texts that must be refused and counts
 * command runs in the log to show that nothing ran.
 */
#include "reg_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_limits.h"
#include "command.h"
#include "hive_builder.h"
#include "registry.h"
#include "runner_fixture.h"

namespace {

// The C: entry written into the copied hive's MountedDevices before each test; the round trip must
// give these bytes back after they are overwritten.
const std::vector<uint8_t> kVolumeC = {0x11, 0x22, 0x33, 0x44, 0x00, 0x7E, 0, 0, 0, 0, 0, 0};
constexpr const char* kMountedDevices = "HKEY_LOCAL_MACHINE\\p2v\\MountedDevices";

// The environment's SYSTEM hive and, on drive D, a copied system's SYSTEM
// hive; the real `reg` stand-in does the work.
class RegCommandTest : public ::testing::Test, public agenttest::RunnerFixture {
 protected:
  void SetUp() override {
    const std::string system = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(system, 1, 1);
    machine_.SetSystemHive(system);
    drive_ = machine_.AddDrive('D');
    hive_ = drive_ + "/system";
    clonetest::WriteSystemHive(hive_, 2, 1);
    clonetest::HiveBuilder(hive_).SetBinary("MountedDevices", "\\DosDevices\\C:", kVolumeC).Commit();
    machine_.Write();
  }

  // Expects the runner to report 1 (the command ran) and returns the tool's text, so the test
  // judges success or error words itself.
  std::string Load() {
    char out[kCmdOutputSize] = {};
    EXPECT_EQ(loadP2vHive("D:\\system", out, sizeof(out)), 1);
    return out;
  }
  std::string Unload() {
    char out[kCmdOutputSize] = {};
    EXPECT_EQ(unloadP2vHive(out, sizeof(out)), 1);
    return out;
  }
  void SetDeviceC(const std::vector<uint8_t>& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\MountedDevices", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "\\DosDevices\\C:", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Counts "output cmd" entries in the log, one for each command the runner ran; a refused text
  // must leave this count unchanged.
  size_t BatchRuns() const {
    const std::string log = LogText();
    size_t n = 0;
    for (size_t at = log.find("output cmd"); at != std::string::npos; at = log.find("output cmd", at + 1)) ++n;
    return n;
  }

  std::string drive_;
  std::string hive_;
};

// The .reg file name holds a space, so it only works as one quoted argument; the export must begin
// with the FF FE byte-order mark. Writing {0x01} and then importing must restore kVolumeC, and the
// unload must carry it into the hive file.
TEST_F(RegCommandTest, ExportImportRoundTripBetweenLoadAndUnload) {
  EXPECT_NE(Load().find("The operation completed successfully."), std::string::npos);
  ASSERT_TRUE(regExport(kMountedDevices, "D:\\saved devices.reg"));
  EXPECT_EQ(clonetest::ReadFileBytes(drive_ + "/saved devices.reg").substr(0, 2), "\xFF\xFE");

  SetDeviceC({0x01});
  ASSERT_TRUE(regImport("D:\\saved devices.reg"));
  EXPECT_NE(Unload().find("The operation completed successfully."), std::string::npos);
  // Another program sees the imported value in the hive file.
  const auto xml = clonetest::RunCommand({"hivexml", hive_}).output;
  // The expected text is kVolumeC as hivexml prints binary data, so the import, not the {0x01}
  // overwrite, reached the file.
  EXPECT_NE(xml.find("key=\"\\DosDevices\\C:\" value=\"ESIzRAB+AAAAAAAA\""), std::string::npos) << xml;
}

// The bad .reg file has no registry header, so the tool itself reports the failure. The key named
// "successfully" does not exist, so the export fails and its file is never written, which makes
// the following import fail too.
TEST_F(RegCommandTest, FailuresReportedByTheToolAreFailures) {
  Load();
  clonetest::WriteFileBytes(drive_ + "/bad.reg", "not a registry file\r\n");
  EXPECT_FALSE(regImport("D:\\bad.reg"));
  // The path's own word never counts as the tool's success.
  EXPECT_FALSE(regExport("HKEY_LOCAL_MACHINE\\p2v\\successfully", "D:\\successfully.reg"));
  EXPECT_FALSE(regImport("D:\\successfully.reg"));
  Unload();
  // The first Unload empties p2v, so the second finds nothing loaded and the tool answers with an
  // error.
  EXPECT_NE(Unload().find("ERROR:"), std::string::npos) << "nothing is loaded any more";
}

// Each text is refused by every entry point: a quote, a %-variable, CR, LF, a trailing backslash
// and the empty text.
TEST_F(RegCommandTest, UnsafeTextsRunNothing) {
  const size_t before = BatchRuns();
  const char* const files[] = {"D:\\a\".reg", "D:\\%TEMP%.reg", "D:\\a\r.reg", "D:\\a\n.reg", "D:\\dir\\", ""};
  for (const char* file : files) {
    EXPECT_FALSE(regExport(kMountedDevices, file)) << file;
    EXPECT_FALSE(regExport(file, "D:\\ok.reg")) << file;
    EXPECT_FALSE(regImport(file)) << file;
    // Pre-filled with "junk" to show that a refused load empties `out` rather than leaving it
    // untouched.
    char out[kCmdOutputSize] = "junk";
    EXPECT_EQ(loadP2vHive(file, out, sizeof(out)), 0) << file;
    EXPECT_STREQ(out, "");
  }
  // The file name alone is kCmdOutputSize/20 characters and is expected to push the command line
  // past its length limit.
  EXPECT_FALSE(regExport(kMountedDevices, ("D:\\" + std::string(kCmdOutputSize / 20, 'x')).c_str()));
  EXPECT_EQ(BatchRuns(), before);
}

}  // namespace
