/*
 * Checks the frame test, token and key-value splitting with value screening, substring counting,
 * the pattern validators, failure-detail joining, the parameter walker's stop and failure rules,
 * and screening from several threads at once.
 */
#include "command_format.h"

#include "agent_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The message goes into a zeroed command-sized buffer, as a received command would, so it is
// terminated and can be trimmed in place; it must be shorter than 4096 bytes.
int Check(const std::string& message) {
  std::vector<char> buffer(kCommandBufferSize, '\0');
  std::memcpy(buffer.data(), message.data(), message.size());
  return checkStringInFormat(buffer.data(), static_cast<int>(buffer.size()));
}

TEST(FrameCheckTest, AdmitsAndRejectsFrames) {
  // Rejections come from exact, case-sensitive lines: a \r before a break stays part of its line,
  // so CMD\r and QUERY\r fail, and ENDFLAG followed by a blank is not the end flag.
  struct Case {
    const char* message;
    int expected;
  } cases[] = {
      {"CONNHEAD\nCMD\nQUERY\nENDFLAG", 0},
      {"xxCONNHEADyy\nCMD\nQUERY\nENDFLAG\n", 0},  // embedded head
      {"HEAD\nCMD\nQUERY\nENDFLAG\n", 1},
      {"CONNHEAD\ncmd\nQUERY\nENDFLAG\n", 1},
      {"CONNHEAD\nCMD\r\nQUERY\nENDFLAG\n", 1},
      {"CONNHEAD\nCMD\nQUERY\nENDFLAG\n\n\n\n", 0},  // trailing line feeds
      {"CONNHEAD\nCMD\nQUERY\nENDFLAG \n", 1},
      {"CONNHEAD\nCMD\nQUERY\r\nENDFLAG\n", 1},
      {"CONNHEAD\nCMD\nQuery\nENDFLAG\n", 1},  // mixed case
      {"CONNHEAD\nCMD\nGET_VERSION\nENDFLAG\n", 0},
      {"CONNHEAD\nCMD\nSERVICE_FORBID\na=1\nb=2\nENDFLAG\n", 0},
      {"CONNHEAD\nCMD\nNOPE\nENDFLAG\n", 1},
      {"CONNHEAD\nCMD\nQUERY", 1},      // no end flag
      {"CONNHEAD\nCMD\nENDFLAG", 1},    // keyword line is the end flag
      {"CONNHEAD\nCMD\n", 1},
      {"CONNHEAD\nFILE\nname.log\n123\n", 0},
      {"CONNHEAD\nFILE\nname.log\n12a\n", 1},  // size with a letter
      {"CONNHEAD\nFILE\nname.log\n\n", 1},
      {"CONNHEAD\nFILE\n\n123\n", 1},
      {"CONNHEAD\nFILE\nname.log", 1},
      {"CONNHEAD", 1},
      {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.message), c.expected) << c.message;
}

TEST(FrameCheckTest, AllTwentyKeywordsAndTrimmingInPlace) {
  const char* keywords[] = {"DISKPART", "FORMAT", "BCDEDIT", "BOOTINI", "REG", "QUERY", "GET_VOLUME_INFO",
                            "RESTORE_VOLUME_INFO", "SNAP_COMPLETE_NOTICE", "CONNECT", "COLLECTLOGS", "VELKORD",
                            "SET_MIGRATE_SPEED_START", "SET_MIGRATE_SPEED_FINISH", "GET_MIGRATE_REAL_SPEED",
                            "GET_MIGRATE_AVE_SPEED", "MOUNTED_DEVICES", "RESTORE_MOUNTED_DEVICES", "GET_VERSION",
                            "SERVICE_FORBID"};
  for (const char* k : keywords) EXPECT_EQ(Check(std::string("CONNHEAD\nCMD\n") + k + "\nENDFLAG\n"), 0) << k;
  // The rest of the array is zero, so trimming leaves a terminated frame.
  char buffer[kCommandBufferSize] = "CONNHEAD\nCMD\nQUERY\nENDFLAG\n\n";
  ASSERT_EQ(checkStringInFormat(buffer, sizeof(buffer)), 0);
  // The check removed the trailing line feeds in the caller's buffer.
  EXPECT_STREQ(buffer, "CONNHEAD\nCMD\nQUERY\nENDFLAG");
}

TEST(TextFunctionsTest, GetNextTokenWalksLines) {
  char text[] = "one\ntwo\n";
  char* cursor = text;
  char out[16];
  std::vector<std::string> tokens;
  // The third call takes the empty rest after the last break and sets the cursor to null.
  for (int i = 0; i < 3; ++i) {
    std::memset(out, 0, sizeof(out));
    getNextToken(&cursor, out, sizeof(out), "\n");
    tokens.push_back(out);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"one", "two", ""}));
  EXPECT_EQ(cursor, nullptr);
  std::strcpy(out, "kept");
  // A null cursor leaves out as it was.
  getNextToken(&cursor, out, sizeof(out), "\n");
  EXPECT_STREQ(out, "kept");

  char params[] = "a=1@^@junk";
  cursor = params;
  // A delimiter of several characters is skipped whole.
  getNextToken(&cursor, out, sizeof(out), "@^@");
  EXPECT_STREQ(out, "a=1");
  EXPECT_STREQ(cursor, "junk");

  // 19 characters need 20 bytes, so the token comes back empty, yet the cursor has still moved
  // past it.
  char longLine[] = "0123456789abcdefXYZ\nnext";  // does not fit 16 bytes
  cursor = longLine;
  std::strcpy(out, "x");
  getNextToken(&cursor, out, sizeof(out), "\n");
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(cursor, "next");
}

// A value is kept only when it holds no screened character, or when it fits the folder-path or
// drive-list shape as a whole.
TEST(TextFunctionsTest, GetKeyValueSplitsAndScreensValues) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"path=C:\\Windows\\System32", "path", "C:\\Windows\\System32"},
      {"path=C:\\Program Files", "path", "UNUSED"},  // blank after a backslash
      {"path=C:\\a.b", "path", "UNUSED"},             // dot after a backslash
      {"path=C:\\", "path", "UNUSED"},                // bare drive root
      {"path=\\\\server\\share", "path", "UNUSED"},  // UNC
      {"path=c:\\windows", "path", "UNUSED"},         // lower-case drive
      {"x=a|b", "x", "UNUSED"},
      {"x=a&b", "x", "UNUSED"},
      {"x=$HOME", "x", "UNUSED"},
      {"x=a>b", "x", "UNUSED"},
      {"x=a<b", "x", "UNUSED"},
      {"x=a^b", "x", "UNUSED"},
      {"x=`id`", "x", "UNUSED"},
      {"x=hi!", "x", "UNUSED"},
      {"x=a\rb", "x", "UNUSED"},
      {"x=\"quoted\"", "x", "UNUSED"},  // a quote adds cmd arguments
      {"x=%PATH%", "x", "UNUSED"},      // % expands cmd variables
      {"letters=C:,D:;E:,", "letters", "C:,D:;E:,"},
      {"disk=1", "disk", "1"},
      {"a=b=c", "a", "b=c"},
      {"noequals", "noequals", ""},
      {"empty=", "empty", ""},
  };
  for (const auto& c : cases) {
    // Zeroed buffers matter here: for a line without '=' the value is not written, and it must
    // read empty.
    char key[64] = {};
    char value[64] = {};
    getKeyValue(c.line, key, sizeof(key), value, sizeof(value));
    EXPECT_STREQ(key, c.key) << c.line;
    EXPECT_STREQ(value, c.value) << c.line;
  }
}

TEST(TextFunctionsTest, GetKeyValueTooLongGivesEmptyNotCut) {
  char key[8] = {};
  char value[8] = {};
  // Ten value characters need 11 bytes of an 8-byte buffer, so the value is empty while the key
  // fits.
  getKeyValue("k=1234567890", key, sizeof(key), value, sizeof(value));
  EXPECT_STREQ(key, "k");
  EXPECT_STREQ(value, "");
  // An 11-character key does not fit, while the value 1 from the same call does.
  getKeyValue("longlongkey=1", key, sizeof(key), value, sizeof(value));
  EXPECT_STREQ(key, "");
  EXPECT_STREQ(value, "1");
}

TEST(TextFunctionsTest, CountSubString) {
  // Counting resumes after each hit, so the overlapping aa in aaaa counts twice.
  EXPECT_EQ(countSubString("aaaa", "aa"), 2u);
  EXPECT_EQ(countSubString("abcabc", "c"), 2u);
  EXPECT_EQ(countSubString("abc", "x"), 0u);
  EXPECT_EQ(countSubString("abc", ""), 0u);
}

// A single-character class hits by search but never matches a longer text whole; a pattern that
// does not compile gives -1 from both.
TEST(TextFunctionsTest, PatternTests) {
  // Each is one character over its limit: 501 and 101.
  const std::string longText(501, 'a');
  const std::string longPattern(101, 'a');
  const char* unsafe = "[|&$><^`!\\r\\n\\\\]";
  struct Case {
    const char* text;
    const char* pattern;
    int search;
    int match;
  } cases[] = {
      {"a|b", unsafe, 1, 0},
      {"abc", unsafe, 0, 0},
      {longText.c_str(), "a", -1, -1},
      {"a", longPattern.c_str(), -1, -1},
      {"C:\\x", "^[A-Z]:(\\\\[\\w]+)+$", 1, 1},
      {"abc", "b", 1, 0},
      {"abc", "(", -1, -1},  // does not compile
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validatePatternCharacter(c.text, c.pattern), c.search) << c.text << " " << c.pattern;
    EXPECT_EQ(validatePatternMatch(c.text, c.pattern), c.match) << c.text << " " << c.pattern;
  }
}

TEST(TextFunctionsTest, FormResultStringQuotesAndCaps) {
  char out[kFailDetailSize] = {};
  // The CR and the LF each become a blank, and the comma becomes a full stop.
  formResultString(out, "plain", "two\r\nlines", "a,b", kResultSentinel);
  EXPECT_STREQ(out, "\"plain\",\"two  lines\",\"a.b\"");
  // Literals are read, never written.
  const std::string big(3000, 'x');
  // 3000 characters are cut to 2047, the most the buffer holds with its terminator.
  formResultString(out, big.c_str(), kResultSentinel);
  EXPECT_EQ(std::strlen(out), kFailDetailSize - 1);
  // A sentinel as the first field gives an empty result.
  formResultString(out, kResultSentinel);
  EXPECT_STREQ(out, "");
}

// Text without ENDFLAG ends at its last line, an empty text gives nothing, and a lone line feed
// gives one empty pair.
TEST(TextFunctionsTest, ParamWalkerStopsAtEndFlagOrEndOfText) {
  struct Case {
    const char* text;
    std::vector<std::string> pairs;
  } cases[] = {
      {"a=1\nb=2\nENDFLAG", {"a=1", "b=2"}},
      {"a=1\nENDFLAG\nb=2\n", {"a=1"}},
      {"a=1\nb=x|y", {"a=1", "b=UNUSED"}},  // text cut at "@^@": no end flag
      {"", {}},
      {"\n", {"="}},
  };
  for (const auto& c : cases) {
    ParamWalker walker(c.text);
    std::vector<std::string> pairs;
    char key[64], value[64];
    while (walker.Next(key, sizeof(key), value, sizeof(value))) pairs.push_back(std::string(key) + "=" + value);
    EXPECT_EQ(pairs, c.pairs) << c.text;
  }
}

// A line that does not fit the line buffer or the caller's key or value
// buffer ends the walk as a failure; it is never cut or dropped.
TEST(TextFunctionsTest, ParamWalkerFailsAtALineThatDoesNotFit) {
  // Two characters plus 497 make 499, one under the 500-byte line buffer; over adds one more and
  // no longer fits.
  const std::string fits = "v=" + std::string(kParamLineSize - 3, 'x');  // 499 characters
  const std::string over = fits + "x";
  struct Case {
    std::string text;
    size_t lineSize;
    size_t valueSize;
    std::vector<std::string> pairs;
    bool failed;
  } cases[] = {
      {"a=1\n" + fits + "\nENDFLAG\n", kParamLineSize, kParamLineSize, {"a=1", fits}, false},
      {"a=1\n" + over + "\nb=2\nENDFLAG\n", kParamLineSize, kParamLineSize, {"a=1"}, true},
      {over, kParamLineSize, kParamLineSize, {}, true},
      {"a=1\nb=12345\n", kParamLineSize, 5, {"a=1"}, true},
      {"abcdefghij=1\n", kParamLineSize, kParamLineSize, {}, true},  // the key buffer holds 8
      {"s=" + std::string(kCommandBufferSize - 4, 'x') + "\nENDFLAG\n", kCommandBufferSize, kCommandBufferSize,
       {"s=" + std::string(kCommandBufferSize - 4, 'x')}, false},
  };
  for (const auto& c : cases) {
    // The last case raises the line size to kCommandBufferSize, so a 4094-character line passes.
    ParamWalker walker(c.text.c_str(), c.lineSize);
    std::vector<std::string> pairs;
    // Nine bytes take keys of at most eight characters.
    char key[9];
    std::vector<char> value(c.valueSize);
    while (walker.Next(key, sizeof key, value.data(), value.size())) pairs.push_back(std::string(key) + "=" + value.data());
    EXPECT_EQ(pairs, c.pairs) << c.text.substr(0, 20);
    EXPECT_EQ(walker.Failed(), c.failed) << c.text.substr(0, 20);
  }
}

// Many threads screen values at once: they share the compiled expressions.
TEST(TextFunctionsTest, GetKeyValueConcurrency) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Six threads alternate clean and unsafe values, so the compiled expressions and the narrowing
  // table are used at once.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        char key[32], value[32];
        const bool unsafe = (i + t) % 2 == 0;
        getKeyValue(unsafe ? "k=a|b" : "k=C:\\Dir", key, sizeof(key), value, sizeof(value));
        // A wrong result from any thread is counted atomically and checked after all threads have
        // joined.
        if (std::string(value) != (unsafe ? "UNUSED" : "C:\\Dir")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
