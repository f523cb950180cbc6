/*
 * Ties the text table to the code names in protocol.h. It also checks the wording the driver
 * relies on for a failed target write and for a pass whose data was all sent.
 */
#include "clone_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol.h"

TEST(CloneCodesTest, EveryCodeOfTheTableHasItsOwnText) {
  std::set<std::string> texts;
  int named = 0;
  // Codes 0 to 2999 are scanned. A null from VlkcCodeName marks a number that is not a code, and
  // that number must get the fallback.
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
  // Counting the named codes means any code added to or removed from the name list changes this
  // total.
  EXPECT_EQ(named, 36);
}

// 2007 has two causes the wire does not tell apart: the text names both and
// where the receiver says which.
TEST(CloneCodesTest, AFailedTargetWriteNamesBothCausesAndTheReceiversLog) {
  const std::string text = DescribeCloneCode(2007);
  for (const char* part : {"a write failed", "the target partition is smaller than the source volume",
                           "the receiver's log"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
  }
}

TEST(CloneCodesTest, AFailedPassIsDescribedByWhatItsFiguresShow) {
  struct Case {
    int code;
    bool allDataSent;
    const char* text;
  } cases[] = {
      {1008, true, "the receiver vanished after all data was sent"},
      {1008, false, "data could not be sent to the receiver"},
      {2007, true, "the receiver could not write to a target volume"},
  };
  for (const auto& c : cases) {
    // find returning 0 means the text begins with the expected words.
    EXPECT_EQ(std::string(DescribeFailedPass(c.code, c.allDataSent)).find(c.text), 0u) << c.code;
  }
}
