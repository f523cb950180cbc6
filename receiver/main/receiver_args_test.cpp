/*
 * Tests ParseReceiverArgs against a table of argument lists, and ReadPassPhrase against inputs fed
 * through a pipe. Each table input is written whole and the write end is closed before reading, so
 * an input without a terminator ends at end of input. A last case keeps the write end open while
 * reading, to show that a line end alone finishes the read.
 */
#include "receiver_args.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(ReceiverArgsTest, ModesAndPassPhrase) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool encrypted;
    bool given;
    const char* passPhrase;
  };
  const Case cases[] = {
      {{"-p"}, true, false, false, ""},
      {{"-p", "-v6"}, true, false, false, ""},
      {{"-e", "secret"}, true, true, true, "secret"},
      {{"-e", "-v6", "secret"}, true, true, true, "secret"},
      {{"-e", "-v6"}, true, true, false, ""},
      {{"-e"}, true, true, false, ""},
      {{"-e", "-v6x"}, true, true, true, "-v6x"},  // only "-v6" itself moves the pass phrase
      {{"-e", ""}, true, true, true, ""},
      {{}, false, false, false, ""},
      {{"-E", "x"}, false, false, false, ""},
      {{"-P"}, false, false, false, ""},
      {{"-ex"}, false, false, false, ""},
      {{"-pp", "-v6"}, false, false, false, ""},
      {{"e"}, false, false, false, ""},
  };
  for (const auto& c : cases) {
    ReceiverArgs out;
    // The first one or two arguments label a failing case, for example "-e -v6".
    const std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ASSERT_EQ(ParseReceiverArgs(c.args, &out), c.ok) << name;
    // A refused argument list is checked only for its result, not for what out holds.
    if (!c.ok) continue;
    EXPECT_EQ(out.encrypted, c.encrypted) << name;
    EXPECT_EQ(out.passPhraseGiven, c.given) << name;
    EXPECT_EQ(out.passPhrase, c.passPhrase) << name;
  }
}

// Standard input as the agent or a person feeds it.
TEST(ReceiverArgsTest, PassPhraseFromStandardInput) {
  struct Case {
    const char* name;
    std::string input;
    PassPhraseRead result;
    std::string passPhrase;
  };
  std::string block = "agent-phrase";
  // The 12 phrase bytes are followed by NULs up to 512, and the read stops at the first NUL.
  block.resize(kStdinPassPhraseBlock, '\0');
  // These cases cover both sides of the limit: 99 bytes pass and 100 are too long. 600 bytes with
  // no terminator are cut at 512 and are too long as well.
  const Case cases[] = {
      {"zero-padded block", block, PassPhraseRead::kOk, "agent-phrase"},
      {"line", "typed\r\nmore", PassPhraseRead::kOk, "typed"},
      {"end of input", "", PassPhraseRead::kOk, ""},
      {"no terminator", "abc", PassPhraseRead::kOk, "abc"},
      {"99 bytes", std::string(99, 'x') + '\n', PassPhraseRead::kOk, std::string(99, 'x')},
      {"100 bytes", std::string(100, 'x') + '\n', PassPhraseRead::kTooLong, ""},
      {"no end within 512", std::string(600, 'y'), PassPhraseRead::kTooLong, ""},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Closing the write end lets inputs without a terminator reach end of input instead of
    // blocking.
    close(fds[1]);
    std::string out;
    std::FILE* in = fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(ReadPassPhrase(in, &out), c.result) << c.name;
    // On kTooLong out is never assigned, so it stays empty.
    EXPECT_EQ(out, c.passPhrase) << c.name;
    std::fclose(in);
  }
  // A terminator ends the read even while the writer keeps the pipe open.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "open\n", 5), 5);
  std::string out;
  std::FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(ReadPassPhrase(in, &out), PassPhraseRead::kOk);
  EXPECT_EQ(out, "open");
  std::fclose(in);
  // The write end is closed only after the read returns, so the read cannot have relied on end of
  // input.
  close(fds[1]);
}

}  // namespace
