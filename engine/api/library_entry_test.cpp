// The library's load-time entry and its unloading: a host that loads and
// unloads the library keeps its own crash handling.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command.h"
#include "crash_report.h"
#include "temp_dir.h"

namespace {

TEST(LibraryEntry, UnloadingTheLibraryGivesTheHostItsCrashHandlerBack) {
  clonetest::TempDir dir;
  // The host runs from a folder of its own, where a report would appear.
  const std::string host = dir.File("host");
  std::filesystem::copy_file(VELKASP_HOST_FILE, host);
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);
  const auto result = clonetest::RunCommand({"timeout", "60", host, VELKASP_LIBRARY_FILE, "unload-crash"});
  EXPECT_EQ(result.exitCode, 3) << result.output;
  EXPECT_NE(result.output.find("host handler"), std::string::npos) << result.output;
  EXPECT_FALSE(std::filesystem::exists(dir.File(kCrashReportName)));
}

}  // namespace
