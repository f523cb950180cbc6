#include "pass_phrase.h"

#include <openssl/rand.h>

#include <climits>

#include "log_writer.h"

namespace {

constexpr unsigned kFirstCharacter = 33;  // '!'
constexpr unsigned kCharacterCount = 93;  // '!' to '}'
constexpr int kClassesNeeded = 3;
constexpr int kMaxQuoteRedraws = 1000;  // per character; a sound source needs one or two

bool IsQuote(char c) { return c == '"' || c == '\''; }

char MapByte(unsigned char b) { return static_cast<char>(kFirstCharacter + b % kCharacterCount); }

int ClassCount(const char* text, int length) {
  bool digit = false, upper = false, lower = false, other = false;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else {
      other = true;
    }
  }
  return static_cast<int>(digit) + static_cast<int>(upper) + static_cast<int>(lower) + static_cast<int>(other);
}

// One whole draw: every character mapped into the set, quotes drawn again
// one at a time. False when the source fails or keeps giving quotes.
bool DrawOnce(int length, char* buffer, const RandomSource& random, bool* sawQuote) {
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  if (!random(bytes, static_cast<size_t>(length))) return false;
  for (int i = 0; i < length; ++i) {
    buffer[i] = MapByte(bytes[i]);
    for (int redraw = 0; IsQuote(buffer[i]); ++redraw) {
      *sawQuote = true;
      unsigned char b = 0;
      if (redraw == kMaxQuoteRedraws || !random(&b, 1)) return false;
      buffer[i] = MapByte(b);
    }
  }
  return true;
}

}  // namespace

bool CryptoRandomBytes(unsigned char* bytes, size_t count) {
  return count <= INT_MAX && RAND_bytes(bytes, static_cast<int>(count)) == 1;
}

int GeneratePassPhrase(int length, char* buffer, const RandomSource& random) {
  if (buffer == nullptr || length < kMinPassPhraseLength) {
    LOG_ERROR("pass phrase refused: buffer %s, length %d (at least %d)", buffer ? "given" : "NULL", length,
              kMinPassPhraseLength);
    return 1;
  }
  bool sawQuote = false;
  for (int draw = 0; draw < kMaxPassPhraseDraws; ++draw) {
    if (!DrawOnce(length, buffer, random, &sawQuote)) {
      LOG_ERROR("Generate random bytes fail.");
      return 1;
    }
    if (ClassCount(buffer, length) >= kClassesNeeded) {
      if (sawQuote) LOG_INFO("the pass phrase may not contain a quote or an apostrophe: such characters were drawn again");
      LOG_INFO("Generate passwd success.");
      return 0;
    }
  }
  LOG_ERROR("no pass phrase with three character classes after %d draws", kMaxPassPhraseDraws);
  return 1;
}
