// Random pass phrases for the private keys that protect the clone stream and
// the agent connections. Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <functional>

// A pass phrase is `length` bytes from '!' (33) to '}' (125), never the
// double quote or the apostrophe, with characters of at least three of the
// four classes digit, upper-case letter, lower-case letter and other.
constexpr int kMinPassPhraseLength = 3;  // fewer characters cannot hold three classes

// Fills `bytes` with `count` random bytes; false when the source failed.
using RandomSource = std::function<bool(unsigned char* bytes, size_t count)>;

// The crypto library's random generator.
bool CryptoRandomBytes(unsigned char* bytes, size_t count);

// Writes a pass phrase of `length` bytes to `buffer` (no terminating zero).
// A character that is a quote is drawn again alone; a phrase without three
// classes is drawn again whole, at most kMaxPassPhraseDraws times. Returns 0,
// or 1 (logged) for a null buffer, a length below kMinPassPhraseLength, a
// failed random source or too many draws; the buffer is then undefined.
int GeneratePassPhrase(int length, char* buffer, const RandomSource& random = CryptoRandomBytes);

constexpr int kMaxPassPhraseDraws = 1000;
