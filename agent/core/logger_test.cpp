/*
 * Checks that EscapeLogText neutralises control characters, and that a logged value carrying line
 * ends stays inside its own entry in the real log file.
 */
#include "logger.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

TEST(LoggerTest, ControlCharactersInValuesCannotForgeLines) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"letter=E", "letter=E"},
      {"E\r[info] forged", "E\\x0d[info] forged"},
      {"E\v\f\b\x1b[2K\x7f", "E\\x0b\\x0c\\x08\\x1b[2K\\x7f"},
      {"a\tb", "a\tb"},
      {"first\r\nsecond\nthird", "first\n  second\n  third"},
      {"tool output\r\n\r\n", "tool output"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.text), c.logged) << c.text;
}

TEST(LoggerTest, AValueWithLineEndsStaysInItsEntry) {
  clonetest::TempDir dir;
  ASSERT_TRUE(Logger::GetInstance().Init(dir.File("none.conf"), dir.File("Logs")));
  // Without escaping, the CR and VT would let the value begin a line that looks like a separate
  // error entry.
  KLOG_INFO("keyAndValuePair: %s", "letter=E\r2026-01-01 [error] forged\vline\nnext");
  const std::string log = clonetest::ReadFileBytes(Logger::GetInstance().LogFile());
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_EQ(log.find('\v'), std::string::npos) << log;
  // The LF survives only as a continuation line indented by two blanks.
  EXPECT_NE(log.find("letter=E\\x0d2026-01-01 [error] forged\\x0bline\n  next"), std::string::npos) << log;
}

}  // namespace
