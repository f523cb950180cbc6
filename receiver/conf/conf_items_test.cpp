/*
 * Tests conf_items against a temporary folder of each test's own. The table cases pin the prefix
 * match, the exact "yes" compare and the 9-character limit, and the IPv6 cases pin
 * case-sensitivity and the skip item. A forked child appending to conf.ini while the parent
 * rewrites it checks that no appended line is lost.
 */
#include "conf_items.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "conf_file.h"
#include "temp_dir.h"

namespace {

struct ConfItemsTest : ::testing::Test {
  clonetest::TempDir dir;
  // Each test points the process-wide paths at its own folder, so tests never share a conf.ini.
  void SetUp() override { SetReceiverFolder(dir.File("")); }
  std::string Conf() const { return clonetest::ReadFileBytes(GetReceiverPaths().conf); }
  void WriteConf(const std::string& text) const { clonetest::WriteFileBytes(GetReceiverPaths().conf, text); }
};

TEST_F(ConfItemsTest, YesFlagAndShortText) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    uint32_t yes;
    const char* shortText;
  };
  // Each case reads the same file once per kind; "ten characters" shows that a value too long for
  // the buffer gives empty text yet still counts as found.
  const Case cases[] = {
      {"yes", "A=1\nITEM=yes\n", true, 1, "yes"},
      {"CRLF", "ITEM=yes\r\n", true, 1, "yes"},
      {"first line decides", "ITEM=no\nITEM=yes\n", true, 0, "no"},
      {"capital", "ITEM=Yes\n", true, 0, "Yes"},
      {"trailing blank", "ITEM=yes \n", true, 0, "yes "},
      {"no equals sign", "ITEM yes\n", true, 0, ""},
      {"nine characters", "ITEM=123456789\n", true, 0, "123456789"},
      {"ten characters", "ITEM=1234567890\n", true, 0, ""},
      {"longer key matches", "ITEMS=yes\n", true, 1, "yes"},
      {"after a long line", std::string(5000, 'x').append("\nITEM=yes"), true, 1, "yes"},
      {"missing", "OTHER=yes\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    WriteConf(c.text);
    const char* path = GetReceiverPaths().conf.c_str();
    // The sentinels 7 and the 'z' fill show that a found item overwrites both outputs; they are
    // not checked when the item is missing.
    uint32_t yes = 7;
    char text[kShortTextSize];
    std::memset(text, 'z', sizeof text);
    EXPECT_EQ(ReadConfItem(path, "ITEM", &yes, kConfItemYesFlag), c.found) << c.name;
    // The buffer is filled with 'z' and has no terminator, so EXPECT_STREQ relies on ReadConfItem
    // zeroing all 10 bytes.
    EXPECT_EQ(ReadConfItem(path, "ITEM", text, kConfItemShortText), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(yes, c.yes) << c.name;
    EXPECT_STREQ(text, c.shortText) << c.name;
  }
  uint32_t out = 0;
  EXPECT_FALSE(ReadConfItem(nullptr, "ITEM", &out, kConfItemYesFlag));
  // kConfItemKindLimit (9) is neither 4 nor 8, so the call is refused.
  EXPECT_FALSE(ReadConfItem(GetReceiverPaths().conf.c_str(), "ITEM", &out, kConfItemKindLimit));
  EXPECT_FALSE(ReadConfItem(dir.File("missing.cfg").c_str(), "ITEM", &out, kConfItemYesFlag));
}

TEST_F(ConfItemsTest, Ipv6Flag) {
  struct Case {
    const char* name;
    std::string text;
    bool flag;
  };
  // The skipped line contains both "ipv6" and "True" and would set the flag if it were not
  // skipped.
  const Case cases[] = {
      {"True", "ipv6=True\n", true},
      {"small letters", "ipv6=true\n", false},
      {"no line", "A=1\n", false},
      {"the skipped item does not count", "RECONF_RESTORE_INFOR_NOTICE=ipv6True\nipv6=False\n", false},
      {"first matching line decides", "ipv6=False\nipv6=True\n", false},
  };
  for (const auto& c : cases) {
    WriteConf(c.text);
    // With no matching line the flag carries over; "no line" follows a case that left it false.
    ASSERT_TRUE(ReadIpv6Flag("RECONF_RESTORE_INFOR_NOTICE")) << c.name;
    EXPECT_EQ(Ipv6Flag(), c.flag) << c.name;
  }
  // With conf.ini gone the read fails, so ReadIpv6Flag returns false.
  std::remove(GetReceiverPaths().conf.c_str());
  EXPECT_FALSE(ReadIpv6Flag("X"));
}

TEST_F(ConfItemsTest, OutcomeLineIsRemovedAndAppended) {
  // The 3000-character line and the mix of CRLF and LF line ends check that a rewrite keeps the
  // other lines byte for byte.
  WriteConf("A=1\r\nRECONF_RESTORE_INFOR_NOTICE=no\r\n" + std::string(3000, 'L') + "\nB=2");
  ASSERT_TRUE(DeleteConfItem(kOutcomeItem));
  EXPECT_EQ(Conf(), "A=1\r\n" + std::string(3000, 'L') + "\nB=2");
  ASSERT_TRUE(WriteConfItem(kOutcomeItem, "yes"));
  // The file ended without a line end, so the append supplies one before the item.
  EXPECT_EQ(Conf(), "A=1\r\n" + std::string(3000, 'L') + "\nB=2\nRECONF_RESTORE_INFOR_NOTICE=yes");
  EXPECT_FALSE(DeleteConfItem(nullptr));
}

// Another process appends while the receiver removes its outcome line over
// and over: no appended line is lost.
TEST_F(ConfItemsTest, ConcurrentAppendsFromAnotherProcessSurviveRewrites) {
  constexpr int kAppends = 200;
  WriteConf("RECONF_RESTORE_INFOR_NOTICE=yes\n");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child appends through ConfFile directly and leaves with _exit, so no test-framework
  // teardown runs in it.
  if (child == 0) {
    ConfFile conf(GetReceiverPaths().conf);
    for (int i = 0; i < kAppends; ++i) conf.AppendLine("VOLUME_INFO_LINE_" + std::to_string(i));
    _exit(0);
  }
  // Each round appends and then removes the outcome line, so every rewrite races the child's
  // appends; a lost update would drop one of its lines.
  for (int i = 0; i < kAppends; ++i) {
    ASSERT_TRUE(WriteConfItem(kOutcomeItem, "no"));
    ASSERT_TRUE(DeleteConfItem(kOutcomeItem));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::vector<std::string> lines;
  ASSERT_TRUE(ConfFile(GetReceiverPaths().conf).ReadLines(&lines));
  std::set<std::string> present(lines.begin(), lines.end());
  for (int i = 0; i < kAppends; ++i) EXPECT_EQ(present.count("VOLUME_INFO_LINE_" + std::to_string(i)), 1u) << i;
  // After the last removal no outcome line remains.
  EXPECT_EQ(Conf().find(kOutcomeItem), std::string::npos);
}

}  // namespace
