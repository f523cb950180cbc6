#include "tool_argument.h"

#include <gtest/gtest.h>

#include <string>

#include "command_line.h"

namespace {

// The tools split their command line by the C runtime's rules: each quoted
// argument must come back as exactly one argument, unchanged.
TEST(ToolArgument, QuotedArgumentsSplitBackUnchanged) {
  const std::string cases[] = {
      "E:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\",
      "E:\\a b\\\\",
      "C:\\byol-flag-kms-key-new.vbs",
      "HKLM\\p2v\\ControlSet001\\Services\\viostor",
      "Program Files ",
      "a\\b c",
      "",
  };
  for (const auto& text : cases) {
    std::string quoted;
    ASSERT_TRUE(quoteToolArgument(text, &quoted)) << text;
    EXPECT_EQ(quoted.front(), '"') << text;
    const auto args = platform::SplitCommandLine("xcopy " + quoted + " /y");
    ASSERT_EQ(args.size(), 3u) << quoted;
    EXPECT_EQ(args[1], text) << quoted;
    EXPECT_EQ(args[2], "/y") << quoted;
  }
}

TEST(ToolArgument, QuotesPercentAndLineBreaksAreRefused) {
  for (const char* text : {"a\"b", "\"", "50%", "%PATH%", "a\rb", "a\nb"}) {
    std::string quoted = "kept";
    EXPECT_FALSE(quoteToolArgument(text, &quoted)) << text;
    EXPECT_EQ(quoted, "kept") << text;
  }
}

}  // namespace
