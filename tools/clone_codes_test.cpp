#include "clone_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol.h"

TEST(CloneCodesTest, EveryCodeOfTheTableHasItsOwnText) {
  std::set<std::string> texts;
  int named = 0;
  for (int code = 0; code < 3000; ++code) {
    if (VlkcCodeName(static_cast<uint32_t>(code)) == nullptr) {
      EXPECT_STREQ(DescribeCloneCode(code), "an unknown code") << code;
      continue;
    }
    ++named;
    const std::string text = DescribeCloneCode(code);
    EXPECT_NE(text, "an unknown code") << code;
    EXPECT_TRUE(texts.insert(text).second) << "text used twice: " << text;
  }
  EXPECT_EQ(named, 36);
}
