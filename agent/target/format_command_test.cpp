// FORMAT: the command text, its checks, the interactive runner against
// scripted tools, and real NTFS and FAT32 formats with the format stand-in
// on partitions the diskpart stand-in created, checked with ntfsinfo and
// fsck.fat.
#include "format_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "agent_limits.h"
#include "command.h"
#include "disk_images.h"
#include "diskpart_script.h"
#include "runner_fixture.h"
#include "tool_run_bound.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

TEST(FormatCommand, CommandTextAndItsChecks) {
  struct Case {
    FormatParams params;
    const char* command;
    bool accepted;
  };
  const Case cases[] = {
      {{"E", "NTFS", {}}, "format E: /fs:NTFS  /Y", true},
      {{"E", "NTFS", {"/Q"}}, "format E: /fs:NTFS /Q  /Y", true},
      {{"F", "FAT32", {"/Q", "/A:4096"}}, "format F: /fs:FAT32 /Q /A:4096  /Y", true},
      {{"F", "FAT32", {"", "/Q"}}, "format F: /fs:FAT32  /Q  /Y", true},
      {{"e", "NTFS", {}}, "format e: /fs:NTFS  /Y", false},
      {{"UNUSED", "NTFS", {}}, "format UNUSED: /fs:NTFS  /Y", false},
      {{"E", "exFAT", {}}, "format E: /fs:exFAT  /Y", false},
      {{"E", "NTFS", {"Q"}}, "format E: /fs:NTFS Q  /Y", false},
      {{"E", "NTFS", {"/V:a b"}}, "format E: /fs:NTFS /V:a b  /Y", false},
      {{"E", "NTFS", {"/V:ABCDEFGHIJKLMNOPQ"}}, "format E: /fs:NTFS /V:ABCDEFGHIJKLMNOPQ  /Y", false},
      {{"E", "NTFS", {"/Q", "/Q", "/Q", "/Q", "/Q", "/Q", "/Q", "/Q", "/Q", "/Q", "/Q"}}, nullptr, false},
      {{"E", "NTFS", {"/V:ABCDEFGHIJKLMNO", "/V:ABCDEFGHIJKLMNO", "/V:ABCDEFGHIJKLMNO", "/V:ABCDEFGHIJKLMNO",
                      "/V:ABCDEFGHIJKLMNO"}},
       nullptr, false},  // longer than 99 characters: refused, never cut
      {{"F", "FAT32", {"/Q", "/FS:NTFS"}}, "format F: /fs:FAT32 /Q /FS:NTFS  /Y", false},  // another file system
      {{"E", "NTFS", {"/fs:FAT32"}}, "format E: /fs:NTFS /fs:FAT32  /Y", false},
      {{"E", "NTFS", {"/FS:ntfs", "/Q"}}, "format E: /fs:NTFS /FS:ntfs /Q  /Y", true},  // the same one
  };
  for (const auto& c : cases) {
    if (c.command) {
      EXPECT_EQ(formFormatDiskCmd(c.params), c.command);
    }
    std::string why;
    EXPECT_EQ(checkFormatParams(c.params, &why), c.accepted) << formFormatDiskCmd(c.params) << ": " << why;
  }
  const FormatParams parsed = parseFormatParams("fs=NTFS\nletter=E\nparam=/Q\nparam=\nparam=/A:4096\nENDFLAG\n");
  EXPECT_EQ(formFormatDiskCmd(parsed), "format E: /fs:NTFS /Q  /A:4096  /Y");
  // A line longer than its buffer refuses the command: no param is dropped.
  const FormatParams overLong =
      parseFormatParams(("fs=NTFS\nletter=E\nparam=/Q\nparam=/V:" + std::string(500, 'A') + "\nENDFLAG\n").c_str());
  std::string why;
  EXPECT_FALSE(checkFormatParams(overLong, &why));
}

class FormatCommandTest : public ::testing::Test, public agenttest::RunnerFixture {
 protected:
  CommonData Format(const std::string& lines) {
    TaskThreadParam param;
    CommonData record;
    param.pCommonData = &record;
    std::snprintf(param.param, sizeof param.param, "%sENDFLAG\n", lines.c_str());
    runFormat(&param);
    return record;
  }
};

// One answer per piece of output that shows no outcome, the texts found
// across pieces, and the outcome from the texts or the exit code.
TEST_F(FormatCommandTest, RunnerAnswersOnePieceAtATime) {
  const std::string record = machine_.dir().File("answers");
  // Three pieces, each after the tool has read the answer to the one before.
  AddTool("threepieces",
          "printf 'Proceed with Format (Y/N)? '\ndd bs=1 count=3 status=none >> '" + record +
              "'\nprintf 'Volume label? '\ndd bs=1 count=2 status=none >> '" + record +
              "'\nprintf 'Format com'\nsleep 0.2\nprintf 'plete.\\n'\ncat >> '" + record + "'\nexit 7\n");
  AddTool("silent", "exit 0\n");
  AddTool("failing", "echo 'Insufficient disk space.'\nexit 3\n");
  AddTool("nodrive", "echo 'Specified drive does not exist.'\nexit 0\n");
  struct Case {
    const char* tool;
    int result;
    int progress;
  };
  const Case cases[] = {{"threepieces", 0, 100}, {"silent", 0, 100}, {"failing", 1, 10}, {"nodrive", 1, -1}};
  const char* const answers[] = {"Y\r\n", "\r\n"};
  for (const auto& c : cases) {
    TaskThreadParam param;
    CommonData data;
    param.pCommonData = &data;
    EXPECT_EQ(runCmdProcess(c.tool, answers, 2, &param), c.result) << c.tool;
    EXPECT_EQ(data.taskProcess, c.progress) << c.tool;
  }
  EXPECT_EQ(clonetest::ReadFileBytes(record), "Y\r\n\r\n");
  EXPECT_EQ(BatchFiles(), 0u);
}

// The total bound grows with the volume: the base, and a share for every
// GiB begun, never past what 32 bits of milliseconds hold.
TEST(FormatBound, GrowsWithTheVolume) {
  constexpr uint64_t kGiB = 1ull << 30;
  const Timings saved = AgentTimings();
  AgentTimings().formatBaseMs = 1800000;
  AgentTimings().formatMsPerGiB = 100000;
  const struct {
    uint64_t bytes;
    uint32_t bound;
  } cases[] = {
      {0, 1800000},
      {40 * kMiB, 1900000},
      {kGiB, 1900000},
      {kGiB + 1, 2000000},
      {2048 * kGiB, 1800000 + 2048 * 100000},
      {42931 * kGiB, 1800000 + 42931u * 100000},
      {42932 * kGiB, UINT32_MAX},
      {UINT64_MAX, UINT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRunBound(c.bytes), c.bound) << c.bytes;
  EXPECT_EQ(toolRunBoundFor("FORMAT"), 1800000u);
  AgentTimings() = saved;
}

// Time without output counts, and so does the whole run: a tool that hangs,
// also after "Format complete", or that prints progress for ever, is ended
// with everything it started.
TEST_F(FormatCommandTest, HungToolsAreEndedAndOnlyTimeWithoutOutputCounts) {
  AgentTimings().formatIdleMs = 3000;
  AgentTimings().formatExitGraceMs = 200;
  const std::string late = machine_.dir().File("late");
  const std::string pids = machine_.dir().File("pid");
  // Each tool starts a helper that holds the output and would leave a mark.
  const std::string helper = "(sleep 30; touch '" + late + "') &\necho $! > '" + pids + "'\n";
  AddTool("hangs", helper + "printf 'Proceed with Format (Y/N)? '\nsleep 30\n");
  AddTool("completehangs", helper + "printf 'Format complete.\\n'\nsleep 30\n");
  AddTool("slowlyworks", helper + "for i in $(seq 5 5 100); do printf '%s percent completed.\\r' $i; sleep 0.2; done\n"
                         "printf 'Format complete.\\n'\n");
  AddTool("printsforever", helper + "while :; do printf '10 percent completed.\\r'; sleep 0.1; done\n");
  AddTool("floods", helper + "while :; do printf '10 percent completed.\\r'; done\n");
  struct Case {
    const char* tool;
    uint32_t bound;  // of the whole run
    int result;
    int progress;
    const char* note;
  };
  const Case cases[] = {
      {"@slowlyworks", 600000, 0, 100, ""},
      {"@completehangs", 600000, 0, 100, ""},
      {"@hangs", 600000, 1, 10, "timed out after 3000 ms"},
      {"@printsforever", 2000, 1, 10, "timed out after 2000 ms"},
      {"@floods", 1500, 1, 10, "timed out after 1500 ms"},
  };
  const char* const answers[] = {"Y\r\n", "\r\n"};
  for (const auto& c : cases) {
    setToolRunBound(c.bound);
    TaskThreadParam param;
    CommonData data;
    param.pCommonData = &data;
    EXPECT_EQ(runCmdProcess(c.tool, answers, 2, &param), c.result) << c.tool;
    EXPECT_EQ(data.taskProcess, c.progress) << c.tool;
    EXPECT_EQ(toolRunTimeoutText(), c.note) << c.tool;
    EXPECT_TRUE(Ended(std::stoi(clonetest::ReadFileBytes(pids)))) << c.tool;
    if (c.result == 0) continue;
    // The command fails with its own code and says why.
    publishTaskFail(&data, "FORMAT", "\"E\"");
    EXPECT_EQ(queryTaskAnswer(&data),
              std::string("DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_FORMAT,\"E\",\"") + c.note + "\"")
        << c.tool;
  }
  EXPECT_FALSE(std::filesystem::exists(late));
  EXPECT_EQ(BatchFiles(), 0u);
}

// Real file systems on partitions made by the diskpart stand-in.
TEST_F(FormatCommandTest, FormatsNtfsAndFat32ForReal) {
  const std::string disk = machine_.AddBlankDisk(1, 200 * kMiB);
  const auto made = clonetest::RunDiskpartScript(
      DISKPART_BINARY, machine_.dir().path(),
      "select disk 1\ncreate partition primary size=40\nassign letter=E\ncreate partition primary size=80\n"
      "assign letter=F\n");
  ASSERT_EQ(made.exitCode, 0) << made.output;

  CommonData record = Format("letter=E\nfs=NTFS\nparam=/Q\nparam=/A:8192\n");
  EXPECT_EQ(queryTaskAnswer(&record), "DISK_FDISKANDMKFS,ok,100");
  // The run was bounded by the size of E.
  EXPECT_EQ(toolRunBound(), formatRunBound(40 * kMiB));
  record = Format("letter=F\nfs=FAT32\nparam=/Q\n");
  EXPECT_EQ(queryTaskAnswer(&record), "DISK_FDISKANDMKFS,ok,100");

  const auto parts = clonetest::ReadPartitions(disk);
  ASSERT_EQ(parts.size(), 2u);
  const std::string ntfs = machine_.dir().File("e.img");
  const auto info = clonetest::CheckPartition(disk, parts[0], ntfs, {"ntfsinfo", "-m"});
  EXPECT_NE(info.output.find("Cluster Size: 8192"), std::string::npos) << info.output;
  const auto fsck = clonetest::CheckPartition(disk, parts[1], machine_.dir().File("f.img"), {"fsck.fat", "-n"});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;

  // An unknown letter and refused values fail with the command's detail.
  record = Format("letter=Q\nfs=NTFS\nparam=/Q\nparam=/A:4096\n");
  EXPECT_EQ(queryTaskAnswer(&record), "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_FORMAT,\"Q\",\"NTFS\",\"/A:4096\"");
  record = Format("letter=E\nfs=NTFS\nparam=/Q;rm\n");
  EXPECT_EQ(queryTaskAnswer(&record), "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_FORMAT,\"E\",\"NTFS\",\"\"");
  // The refused format left the NTFS volume as it was.
  EXPECT_EQ(clonetest::CheckPartition(disk, parts[0], ntfs + ".again", {"cmp", ntfs}).exitCode, 0);
}

}  // namespace
