/*
 * Turns the receiver's argument words into ReceiverArgs and reads a pass phrase from a descriptor
 * into a stack block that is zeroed before every return.
 */
#include "receiver_args.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secure_memory.h"

bool ParseReceiverArgs(const std::vector<std::string>& args, ReceiverArgs* out) {
  if (args.empty() || (args[0] != "-e" && args[0] != "-p")) return false;
  out->encrypted = args[0] == "-e";
  // An optional "-v6" second word is skipped: {"-e","-v6","x"} gives at=2 and pass phrase "x".
  const size_t at = args.size() > 1 && args[1] == "-v6" ? 2 : 1;
  out->passPhraseGiven = args.size() > at;
  out->passPhrase = out->passPhraseGiven ? args[at] : std::string();
  return true;
}

PassPhraseRead ReadPassPhrase(int fd, std::string* out) {
  char block[kStdinPassPhraseBlock];
  size_t got = 0;
  bool ended = false;
  // Reading stops when the block is full, at end of input, or after a chunk holding NUL, CR or LF.
  while (got < sizeof block && !ended) {
    const ssize_t n = read(fd, block + got, sizeof block - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SecureZeroMemory(block, sizeof block);
      return PassPhraseRead::kError;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = block[got + i];
      if (c == '\0' || c == '\r' || c == '\n') ended = true;
    }
    got += static_cast<size_t>(n);
  }
  size_t length = 0;
  while (length < got && block[length] != '\0' && block[length] != '\r' && block[length] != '\n') ++length;
  // When too long, `out` is left untouched.
  const bool tooLong = length > kMaxPassPhraseLength;
  if (!tooLong) out->assign(block, length);
  SecureZeroMemory(block, sizeof block);
  return tooLong ? PassPhraseRead::kTooLong : PassPhraseRead::kOk;
}
