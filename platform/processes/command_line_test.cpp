/*
 * Checks SplitCommandLine against lines with blanks, tabs, backslashes, doubled and unclosed
 * quotes. It also checks that arguments passed through QuoteArgument and joined into one line
 * split back into the same list.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, SplitsByTheCRuntimeRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog \t a  ", {"prog", "a"}},
      {R"("C:\Program Files\x.exe" /s f)", {R"(C:\Program Files\x.exe)", "/s", "f"}},
      {R"(C:\dir\prog.exe C:\a\b\ "c d")", {R"(C:\dir\prog.exe)", R"(C:\a\b\)", "c d"}},
      {R"(p a\\"b c" d)", {"p", R"(a\b c)", "d"}},
      {R"(p a\\\"b c)", {"p", R"(a\"b)", "c"}},
      {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
      {R"(p "a b\\" c)", {"p", R"(a b\)", "c"}},
      {R"(p "")", {"p", ""}},
      {R"(p "unclosed arg)", {"p", "unclosed arg"}},
      {"", {}},
  };
  // The line is streamed on failure so that the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> args = {"plain", "two words", R"(C:\dir\)", R"(C:\dir with blank\)",
                                         R"(say "hi")", R"(a\\"b)", "", "tab\there"};
  std::string line = "prog";
  // Each argument is quoted on its own and joined with a blank, as a caller building a child's
  // command line does. This covers the empty argument and the trailing backslash before a closing
  // quote.
  for (const auto& a : args) line += " " + platform::QuoteArgument(a);
  std::vector<std::string> expected = {"prog"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(platform::SplitCommandLine(line), expected) << line;
}

}  // namespace
