// The receiver's command line and its key pass phrase.
//
// Command line (after the program name): the mode, exactly "-e" (TLS) or
// "-p" (plain TCP); then the pass phrase, or "-v6" and then the pass phrase.
// Only an argument that is exactly "-v6" moves the pass phrase; "-v6" does
// not select IPv6 (conf.ini does).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

constexpr size_t kStdinPassPhraseBlock = 512;  // the agent writes one zero-padded block
constexpr size_t kMaxPassPhraseLength = 99;    // the TLS stream holds 100 with the terminator

struct ReceiverArgs {
  bool encrypted = false;
  bool passPhraseGiven = false;  // an argument held it (possibly empty)
  std::string passPhrase;
};

// False for a missing mode or one other than "-e" and "-p" (usage).
bool ParseReceiverArgs(const std::vector<std::string>& args, ReceiverArgs* out);

enum class PassPhraseRead { kOk, kTooLong, kError };

// Reads the pass phrase from stream `in`: at most 512 bytes, cut at the
// first NUL, CR or LF (reading stops there, so an open pipe cannot hang
// us); end of input gives what came so far (possibly empty). kTooLong for
// more than 99 bytes, kError for a failed read. The stream is made
// unbuffered first (so no copy of the phrase stays in its buffer): this
// must be the stream's first use.
PassPhraseRead ReadPassPhrase(std::FILE* in, std::string* out);
