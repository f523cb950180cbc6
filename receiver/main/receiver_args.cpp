/*
 * Parses the receiver's arguments into ReceiverArgs and reads a pass phrase from a stdio stream
 * one byte at a time. The mode must come first. ReadPassPhrase collects bytes into a fixed block
 * and copies them out only when they are short enough. It wipes that block before each return
 * after the loop starts.
 */
#include "receiver_args.h"

#include <cerrno>
#include <cstring>

#include "secure_memory.h"

bool ParseReceiverArgs(const std::vector<std::string>& args, ReceiverArgs* out) {
  if (args.empty() || (args[0] != "-e" && args[0] != "-p")) return false;
  out->encrypted = args[0] == "-e";
  // For {"-e", "-v6", "s"} the phrase sits at index 2; for {"-e", "-v6x"} it stays at index 1, so
  // "-v6x" is the phrase.
  const size_t at = args.size() > 1 && args[1] == "-v6" ? 2 : 1;
  out->passPhraseGiven = args.size() > at;
  out->passPhrase = out->passPhraseGiven ? args[at] : std::string();
  return true;
}

PassPhraseRead ReadPassPhrase(std::FILE* in, std::string* out) {
  std::setvbuf(in, nullptr, _IONBF, 0);
  char block[kStdinPassPhraseBlock];
  size_t got = 0;
  while (got < sizeof block) {
    // errno is cleared on each pass so that a stale EINTR does not turn a real failure into a
    // retry.
    errno = 0;
    const int c = std::fgetc(in);
    if (c == EOF && std::ferror(in) && errno == EINTR) {
      std::clearerr(in);
      continue;
    }
    if (c == EOF && std::ferror(in)) {
      SecureZeroMemory(block, sizeof block);
      return PassPhraseRead::kError;
    }
    if (c == EOF || c == '\0' || c == '\r' || c == '\n') break;
    block[got++] = static_cast<char>(c);
  }
  // got reaches 512 when no terminator arrives within the block, and that also counts as too long.
  const bool tooLong = got > kMaxPassPhraseLength;
  if (!tooLong) out->assign(block, got);
  SecureZeroMemory(block, sizeof block);
  return tooLong ? PassPhraseRead::kTooLong : PassPhraseRead::kOk;
}
