#include "pass_phrase.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "clone_exports.h"

namespace {

// Hands out the scripted bytes in order and fails once they are used up.
RandomSource Scripted(std::vector<unsigned char> bytes) {
  auto queue = std::make_shared<std::deque<unsigned char>>(bytes.begin(), bytes.end());
  return [queue](unsigned char* out, size_t count) {
    if (queue->size() < count) return false;
    for (size_t i = 0; i < count; ++i) {
      out[i] = queue->front();
      queue->pop_front();
    }
    return true;
  };
}

// The byte that maps to character c ('!' + b mod 93).
unsigned char For(char c) { return static_cast<unsigned char>(c - '!'); }

TEST(PassPhrase, ScriptedDraws) {
  struct Case {
    const char* name;
    int length;
    std::vector<unsigned char> script;
    int result;
    std::string phrase;
  } cases[] = {
      {"a quote and then an apostrophe are drawn again alone", 4,
       {For('"'), For('0'), For('A'), For('a'), For('\''), For('#')}, 0, "#0Aa"},
      {"bytes wrap at 93", 3, {static_cast<unsigned char>(93 + For('7')), For('z'), For('Q')}, 0, "7zQ"},
      {"digits and lower-case alone are drawn again whole", 3,
       {For('0'), For('1'), For('a'), For('0'), For('a'), For('#')}, 0, "0a#"},
      {"the source fails", 8, {}, 1, ""},
      {"the source fails while a quote is drawn again", 3, {For('"'), For('0'), For('A')}, 1, ""},
      {"a length below three", 2, {For('0'), For('A')}, 1, ""},
  };
  for (const auto& c : cases) {
    std::string buffer(16, '\0');
    EXPECT_EQ(GeneratePassPhrase(c.length, buffer.data(), Scripted(c.script)), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(buffer.substr(0, static_cast<size_t>(c.length)), c.phrase) << c.name;
    }
  }
  EXPECT_EQ(nt_generated_password(8, nullptr), 1);
}

TEST(PassPhrase, ASourceThatNeverSatisfiesTheRulesEnds) {
  const RandomSource digitsOnly = [](unsigned char* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = For('5');
    return true;
  };
  const RandomSource quotesOnly = [](unsigned char* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = For('"');
    return true;
  };
  char buffer[8];
  EXPECT_EQ(GeneratePassPhrase(8, buffer, digitsOnly), 1);
  EXPECT_EQ(GeneratePassPhrase(8, buffer, quotesOnly), 1);
}

TEST(PassPhrase, RealDrawsKeepEveryRule) {
  constexpr char kCanary = '\x5A';
  for (int length = kMinPassPhraseLength; length <= 128; ++length) {
    std::string buffer(static_cast<size_t>(length) + 1, kCanary);
    ASSERT_EQ(nt_generated_password(length, buffer.data()), 0) << length;
    EXPECT_EQ(buffer[static_cast<size_t>(length)], kCanary) << "written past the pass phrase, length " << length;
    int digit = 0, upper = 0, lower = 0, other = 0;
    for (int i = 0; i < length; ++i) {
      const char c = buffer[static_cast<size_t>(i)];
      ASSERT_TRUE(c >= '!' && c <= '}') << length << ": " << static_cast<int>(c);
      ASSERT_TRUE(c != '"' && c != '\'') << length;
      digit |= c >= '0' && c <= '9';
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
      other |= !std::isalnum(static_cast<unsigned char>(c));
    }
    EXPECT_GE(digit + upper + lower + other, 3) << buffer;
  }
}

}  // namespace
