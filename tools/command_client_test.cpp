/*
 * Unit tests for the helpers that need no network: frame building, text and COLLECTLOGS reply
 * parsing, the file name check, and splitting and judging QUERY answers. Each test runs through a
 * table of accepted and refused inputs.
 */
#include "command_client.h"

#include <gtest/gtest.h>

namespace {

using namespace migration;

TEST(CommandClientTest, BuildsFrames) {
  std::string frame, error;
  ASSERT_TRUE(BuildCommandFrame("FORMAT", {"disk=1", "letter=D"}, &frame, &error));
  EXPECT_EQ(frame, "CONNHEAD\nCMD\nFORMAT\ndisk=1\nletter=D\nENDFLAG\n");
  // Each bad case trips a different check: an empty keyword, a line break in the keyword, no '=',
  // a line break in a parameter, the "@^@" sequence, and a frame pushed past kMaxFrame by a
  // 5000-byte value.
  const std::vector<std::pair<std::string, std::vector<std::string>>> bad = {
      {"", {}}, {"QUERY\nX", {}}, {"REG", {"novalue"}}, {"REG", {"a=1\nb=2"}}, {"REG", {"a=1@^@"}},
      {"REG", {"a=" + std::string(5000, 'x')}}};
  for (const auto& [keyword, params] : bad) EXPECT_FALSE(BuildCommandFrame(keyword, params, &frame, &error)) << keyword;
}

TEST(CommandClientTest, TextReplies) {
  struct Case {
    std::string raw;
    bool ok;
    std::string text;
  } cases[] = {
      {"CONNECT,ok\nENDFLAG\n", true, "CONNECT,ok"},
      {"\nENDFLAG\n", true, ""},
      {"CONNECT,ok", false, ""},
      {"CONNECT,ok\nENDFLAG", false, ""},
      {"a\nENDFLAG\nb\nENDFLAG\n", false, ""},
  };
  // The text is compared only for accepted replies.
  for (const auto& c : cases) {
    std::string text, error;
    EXPECT_EQ(ParseTextReply(c.raw, &text, &error), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(CommandClientTest, CollectLogsReplies) {
  std::vector<LogFile> files;
  std::string error;
  // The three records follow each other with no separator. c.log's size of 2 takes the first two
  // newlines as its body, which leaves exactly "\nENDFLAG\n".
  ASSERT_TRUE(ParseCollectLogs(std::string("FILE,a.log,3,abcFILE,b.log,0,FILE,c.log,2,\n\n\nENDFLAG\n"), &files, &error))
      << error;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "a.log");
  EXPECT_EQ(files[0].bytes, "abc");
  EXPECT_EQ(files[1].bytes, "");
  EXPECT_EQ(files[2].bytes, "\n\n");  // sizes, not separators, frame the bodies
  EXPECT_TRUE(ParseCollectLogs("\nENDFLAG\n", &files, &error));
  EXPECT_TRUE(files.empty());
  // Refused inputs: a size past the end, a non-digit size, no end flag, extra bytes before the end
  // flag, empty input, and a header with no size.
  for (const char* bad : {"FILE,a.log,9,abc\nENDFLAG\n", "FILE,a.log,x,abc\nENDFLAG\n", "FILE,a.log,3,abc",
                          "FILE,a.log,3,abcjunk\nENDFLAG\n", "", "FILE,a.log"}) {
    EXPECT_FALSE(ParseCollectLogs(bad, &files, &error)) << bad;
  }
  EXPECT_TRUE(IsPlainFileName("Korvast.1.log"));
  for (const char* name : {"", ".", "..", "../x.log", "a/b.log", "a\\b.log", "a\nb"}) EXPECT_FALSE(IsPlainFileName(name));
}

TEST(CommandClientTest, QueryAnswers) {
  struct Case {
    const char* text;
    bool ok;
    const char* info;
    int progress;
    TaskOutcome outcome;
  } cases[] = {
      {",ok,0", true, "ok", 0, TaskOutcome::kRunning},
      {"DISKPART,ok,10,rest", true, "ok", 10, TaskOutcome::kRunning},
      {"FORMAT,ok,100", true, "ok", 100, TaskOutcome::kSucceeded},
      // "ok" without progress is what a refused frame leaves: no success.
      {"CONNECT,ok", true, "ok", -1, TaskOutcome::kEnded},
      {"X,ok,-1", true, "ok", -1, TaskOutcome::kEnded},
      {"X,ok,101", true, "ok", 101, TaskOutcome::kEnded},
      {"X,fail,ErrorCode=MIGRATE_ERROR_FORMAT,\"d\"", true, "fail", -1, TaskOutcome::kFailed},
      {"the message is null.", false, "", 0, TaskOutcome::kEnded},
      {"X,ok,abc", false, "", 0, TaskOutcome::kEnded},
      {"X,maybe,1", false, "", 0, TaskOutcome::kEnded},
  };
  for (const auto& c : cases) {
    TaskStatus status;
    EXPECT_EQ(ParseQueryAnswer(c.text, &status), c.ok) << c.text;
    // A refused answer has no fields worth checking.
    if (!c.ok) continue;
    EXPECT_EQ(status.info, c.info) << c.text;
    EXPECT_EQ(status.progress, c.progress) << c.text;
    EXPECT_EQ(TaskOutcomeOf(status), c.outcome) << c.text;
  }
}

}  // namespace
