/*
 * Checks FormatMessageA against known system texts, with and without a width limit. Then checks
 * the two failures: a buffer too small for code 2, and a code absent from the table.
 */
#include "format_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatMessage, SystemTextsForTheCodesInUse) {
  struct Case {
    DWORD code;
    DWORD flags;
    const char* expected;
  };
  const Case cases[] = {
      {2, FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, "The system cannot find the file specified.\r\n"},
      {1314, FORMAT_MESSAGE_FROM_SYSTEM, "A required privilege is not held by the client.\r\n"},
      {5, FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, "Access is denied."},
  };
  for (const auto& c : cases) {
    char buffer[1240];
    const DWORD n = FormatMessageA(c.flags, nullptr, c.code, 0, buffer, sizeof(buffer), nullptr);
    EXPECT_EQ(std::string(buffer, n), c.expected) << c.code;
  }
  char small[8];
  // Code 2 needs 45 bytes with its line break and terminator, so an 8-byte buffer fails.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, small, sizeof(small), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999, 0, small, sizeof(small), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

}  // namespace
