// The main job's demo refuses bad settings before it builds anything, and
// never empties a work folder that it did not make.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "temp_dir.h"

namespace {

// Builds "timeout 60 env SETTING... DEMO_SCRIPT BUILD_FOLDER", so each setting is an environment
// variable of the script alone and a run cannot last beyond 60 seconds.
clonetest::CommandResult RunDemo(const std::vector<std::string>& settings) {
  std::vector<std::string> argv = {"timeout", "60", "env"};
  argv.insert(argv.end(), settings.begin(), settings.end());
  argv.push_back(DEMO_SCRIPT);
  argv.push_back(BUILD_FOLDER);
  return clonetest::RunCommand(argv);
}

TEST(DemoSettings, AWorkFolderHoldingOtherFilesIsRefusedAndKept) {
  clonetest::TempDir dir;
  const std::string work = dir.File("work");
  std::filesystem::create_directory(work);
  ASSERT_TRUE(clonetest::WriteFileBytes(work + "/notes.txt", "mine"));
  const auto result = RunDemo({"CLONE_DEMO_WORK=" + work});
  // Status 2 is the refusal; the message must say why.
  EXPECT_EQ(result.exitCode, 2) << result.output;
  EXPECT_NE(result.output.find("holds files of its own"), std::string::npos) << result.output;
  EXPECT_EQ(clonetest::ReadFileBytes(work + "/notes.txt"), "mine");
  // Exactly one entry left: the demo neither removed notes.txt nor added anything.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work), std::filesystem::directory_iterator()), 1);
}

TEST(DemoSettings, BadVariablesAreRefusedBeforeAnythingIsBuilt) {
  struct Case {
    const char* setting;
    const char* named;
  };
  // Each case's named text is its own assignment, so the refusal must quote the bad setting as
  // given.
  const Case cases[] = {
      {"CLONE_DEMO_NTFS_MB=abc", "CLONE_DEMO_NTFS_MB=abc"},
      {"CLONE_DEMO_FAT_MB=16", "CLONE_DEMO_FAT_MB=16"},
      {"CLONE_DEMO_SPANNED_MB=33", "CLONE_DEMO_SPANNED_MB=33"},
      {"CLONE_DEMO_GROW_MB=-5", "CLONE_DEMO_GROW_MB=-5"},
      {"CLONE_DEMO_RANDOM_MB=500", "CLONE_DEMO_RANDOM_MB=500"},
      {"CLONE_DEMO_ENCRYPT=yes", "CLONE_DEMO_ENCRYPT=yes"},
      {"CLONE_DEMO_COMPRESS=2", "CLONE_DEMO_COMPRESS=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    clonetest::TempDir dir;
    const std::string work = dir.File("work");
    // A fresh TempDir per case, and the work folder itself is never made here.
    const auto result = RunDemo({"CLONE_DEMO_WORK=" + work, c.setting});
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find(c.named), std::string::npos) << result.output;
    // The work folder still missing shows that the demo refused before creating anything.
    EXPECT_FALSE(std::filesystem::exists(work)) << "the demo started before checking its settings";
  }
}

}  // namespace
