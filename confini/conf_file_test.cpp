/*
 * Tests ConfFile against real files in a temporary folder: line splitting, prefix lookup and
 * ConfValue, byte-exact removals, file metadata after a rewrite, and appends from a second process
 * racing with rewrites. Each test writes the file's bytes directly, runs ConfFile, then reads
 * bytes or lines back.
 */
#include "conf_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "temp_dir.h"

namespace {

using clonetest::ReadFileBytes;
using clonetest::TempDir;
using clonetest::WriteFileBytes;

TEST(ConfFileTest, ReadsLinesOfAnyLengthWithoutCarriageReturns) {
  const std::string longLine = "long=" + std::string(100000, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // Each case pins one splitting rule: an empty file gives no lines, a lone line end between items
  // gives an empty line, and only a carriage return right before a line end is dropped.
  const Case cases[] = {
      {"empty", "", {}},
      {"crlf", "ipv6=True\r\nserverPort=8899\r\n", {"ipv6=True", "serverPort=8899"}},
      {"no final line end", "a=1\nb=2", {"a=1", "b=2"}},
      {"appended item", "a=1\n\nb=2", {"a=1", "", "b=2"}},
      {"cr inside", "a=1\r2\r\n", {"a=1\r2"}},
      {"long", longLine + "\nnext=1\n", {longLine, "next=1"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileBytes(dir.File("conf.ini"), c.text));
    ConfFile conf(dir.File("conf.ini"));
    std::vector<std::string> lines;
    ASSERT_TRUE(conf.ReadLines(&lines)) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
  std::vector<std::string> lines;
  // A file that does not exist fails rather than reading as empty.
  EXPECT_FALSE(ConfFile(dir.File("missing.ini")).ReadLines(&lines));
}

TEST(ConfFileTest, FindsLinesByPrefixAndValues) {
  TempDir dir;
  ASSERT_TRUE(WriteFileBytes(dir.File("conf.ini"),
                             "ipv6x=1\nSNAP_COMPLETE_NOTICE=no\r\nSNAP_COMPLETE_NOTICE=yes\nnoequals\n"));
  ConfFile conf(dir.File("conf.ini"));
  // The first of two matching lines wins, returned without the carriage return it has in the file.
  EXPECT_EQ(conf.FirstLineWithPrefix("SNAP_COMPLETE_NOTICE"), "SNAP_COMPLETE_NOTICE=no");
  // A plain prefix test, so "ipv6" also finds "ipv6x=1".
  EXPECT_EQ(conf.FirstLineWithPrefix("ipv6"), "ipv6x=1");
  EXPECT_EQ(conf.FirstLineWithPrefix("serverPort"), std::nullopt);
  EXPECT_EQ(conf.LinesWithPrefix("SNAP").size(), 2u);

  struct Case {
    const char* line;
    std::optional<std::string> value;
  };
  // Only the first "=" splits, so "a=b=c" gives "b=c"; an empty value is still a value.
  const Case cases[] = {{"a=b", "b"}, {"a=", ""}, {"a=b=c", "b=c"}, {"noequals", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ConfValue(c.line), c.value) << c.line;
}

// Kept lines keep their carriage returns, the file keeps or lacks its final line end as before,
// and removing every line leaves an empty file.
TEST(ConfFileTest, AppendsAndRemovesKeepingOtherLinesByteForByte) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Items removed: lines beginning with "RECONF".
  const Case cases[] = {
      {"final line end kept", "ipv6=True\r\nRECONF_X=yes\nserverPort=1\n", "ipv6=True\r\nserverPort=1\n"},
      {"no final line end", "ipv6=True\nRECONF_X=yes", "ipv6=True"},
      {"all removed", "RECONF_X=yes\nRECONF_X=no\n", ""},
      {"long line kept", std::string(5000, 'z').append("\nRECONF=1\nend=1"), std::string(5000, 'z').append("\nend=1")},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileBytes(dir.File("conf.ini"), c.before));
    ConfFile conf(dir.File("conf.ini"));
    ASSERT_TRUE(conf.RemoveLinesWithPrefix("RECONF")) << c.name;
    EXPECT_EQ(ReadFileBytes(conf.path()), c.after) << c.name;
  }
  ConfFile conf(dir.File("conf.ini"));
  ASSERT_TRUE(WriteFileBytes(conf.path(), "serverPort=8899"));
  ASSERT_TRUE(conf.AppendLine("RECONF_RESTORE_INFOR_NOTICE=yes"));
  // AppendLine puts the line end before the new line, so a file without a final line end still has
  // none.
  EXPECT_EQ(ReadFileBytes(conf.path()), "serverPort=8899\nRECONF_RESTORE_INFOR_NOTICE=yes");
  // Any predicate works, here a match anywhere in the line rather than at its start.
  ASSERT_TRUE(conf.RemoveLines([](std::string_view line) { return line.find("INFOR") != line.npos; }));
  EXPECT_EQ(ReadFileBytes(conf.path()), "serverPort=8899");
}

TEST(ConfFileTest, RewriteKeepsModeLeavesNoTemporaryFileAndSkipsUnchangedFiles) {
  TempDir dir;
  ConfFile conf(dir.File("conf.ini"));
  ASSERT_TRUE(WriteFileBytes(conf.path(), "a=1\nb=2\n"));
  ASSERT_EQ(chmod(conf.path().c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(stat(conf.path().c_str(), &before), 0);
  ASSERT_TRUE(conf.RemoveLinesWithPrefix("zzz"));
  struct stat same {};
  ASSERT_EQ(stat(conf.path().c_str(), &same), 0);
  // The same inode shows that, with nothing to drop, the file was not replaced.
  EXPECT_EQ(same.st_ino, before.st_ino);  // nothing to drop: not rewritten
  ASSERT_TRUE(conf.RemoveLinesWithPrefix("a"));
  struct stat after {};
  ASSERT_EQ(stat(conf.path().c_str(), &after), 0);
  // The rewritten file keeps the 0600 mode set before it.
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
  // Only the file and its lock file remain, so no temporary file is left behind.
  EXPECT_EQ(names, (std::set<std::string>{"conf.ini", "conf.ini.lock"}));
  // Runs after the listing, so any lock file it creates is not counted; a missing file cannot be
  // read and the removal fails.
  EXPECT_FALSE(ConfFile(dir.File("missing.ini")).RemoveLinesWithPrefix("a"));
}

// Another process appends while this one rewrites the file again and again:
// every appended line is still there at the end, and so is serverPort.
TEST(ConfFileTest, ConcurrentAppendsFromAnotherProcessDuringRewritesAreKept) {
  TempDir dir;
  const std::string path = dir.File("conf.ini");
  ASSERT_TRUE(WriteFileBytes(path, "ipv6=False\nserverPort=8899\n"));
  constexpr int kAppends = 300;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ConfFile conf(path);
    bool ok = true;
    // The call comes before && so every append runs even after one fails.
    for (int i = 0; i < kAppends; ++i) ok = conf.AppendLine("VOLUME_INFO_" + std::to_string(i) + "=x") && ok;
    _exit(ok ? 0 : 1);
  }
  ConfFile conf(path);
  int rewrites = 0;
  for (;;) {
    // Each round appends a line and removes it again, forcing a full rewrite while the child may
    // be appending.
    ASSERT_TRUE(conf.AppendLine("RECONF_RESTORE_INFOR_NOTICE=yes"));
    ASSERT_TRUE(conf.RemoveLinesWithPrefix("RECONF_RESTORE_INFOR_NOTICE"));
    ++rewrites;
    int status = 0;
    // WNOHANG polls without blocking, so rewrites go on until the child has exited.
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
  }
  EXPECT_GT(rewrites, 0);
  std::vector<std::string> lines;
  ASSERT_TRUE(conf.ReadLines(&lines));
  std::set<std::string> present(lines.begin(), lines.end());
  EXPECT_TRUE(present.count("serverPort=8899"));
  // Every round removed what it appended, so none is left.
  EXPECT_FALSE(present.count("RECONF_RESTORE_INFOR_NOTICE=yes"));
  // Each of the child's appends must have survived every rewrite.
  for (int i = 0; i < kAppends; ++i) EXPECT_TRUE(present.count("VOLUME_INFO_" + std::to_string(i) + "=x")) << i;
}

}  // namespace
