// The command frame the migration service sends, the reply primitives, and
// the text functions every command handler uses to read its parameters and
// to build its failure detail.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_limits.h"

// The nine bytes that end every reply.
constexpr const char* kEndFlag = "\nENDFLAG\n";
constexpr const char* kRejectText = "the string format is not right";
constexpr const char* kUnusedValue = "UNUSED";
constexpr const char* kResultSentinel = "/0";

// True for the 20 task keywords (exact, case-sensitive).
bool isTaskKeyword(const char* text);

// One TLS read; a message of at most outLen - 1 bytes goes into `out` (zeroed
// by the caller). Returns the byte count; 0 when nothing came (closed, error,
// a leading NUL); -1 when the message is longer (too long to be a command).
int recvData(SSL* ssl, char* out, int outLen);

// Reads and drops what the peer still sends, until nothing arrives for
// quietMs, maxBytes are dropped, or a read fails (a deadline set on the
// connection also ends it). Returns the bytes dropped.
size_t drainInput(SSL* ssl, size_t maxBytes, uint32_t quietMs);

// Writes `text` in one TLS write; returns the write's result.
int sendData(SSL* ssl, const char* text);
int sendEndFlag(SSL* ssl);

// With `err` set, sends the rejection reply first. Then sends close-notify,
// frees the connection and closes its socket. `ssl` is gone afterwards.
void cleanSocketData(SSL* ssl, const char* err, const char* data);

// 0 when `content` is a well-formed CMD or FILE message, 1 otherwise. Removes
// the trailing line feeds of a CMD message in place.
int checkStringInFormat(char* content, int len);
int checkTaskTypeCmd(char** cursor, char* keyword);

// Takes the text before the next `delim` into `out` and moves `*cursor`
// behind it; without a delimiter takes the rest and sets `*cursor` to null.
// A null cursor leaves `out` alone. A token that does not fit in outLen - 1
// characters gives an empty `out`.
void getNextToken(char** cursor, char* out, size_t outLen, const char* delim);

// Splits `line` at its first '=' into key and value; a value that carries a
// character with meaning to a command line becomes "UNUSED". A key or value
// that does not fit its buffer comes back empty.
void getKeyValue(const char* line, char* key, size_t keyLen, char* value, size_t valueLen);

// Non-overlapping occurrences of `sub` in `text`; 0 for an empty `sub`.
unsigned countSubString(const char* text, const char* sub);

// Regular-expression search / whole match (ECMAScript): 1 hit, 0 none, -1 for
// a text over 500 or a pattern over 100 characters, or a pattern that fails.
int validatePatternCharacter(const char* text, const char* pattern);
int validatePatternMatch(const char* text, const char* pattern);

// Joins the fields up to the "/0" sentinel as "f1","f2",... into `out`
// (kFailDetailSize bytes), with line breaks turned into blanks and commas
// into full stops. The fields themselves are not changed. At most 2047
// characters; returns `out`.
char* formResultString(char* out, const char* field, ...);

// Walks a command's parameter text line by line, splitting each line with
// getKeyValue, until the line "ENDFLAG" or the end of the text. A line longer
// than the line buffer, or whose key or value does not fit the caller's
// buffer, is never cut or dropped: the walk ends there and Failed() turns
// true, and the command fails rather than run without that line.
class ParamWalker {
 public:
  // `lineSize`: the line buffer, terminator included (lines of at most
  // lineSize - 1 characters).
  explicit ParamWalker(const char* text, size_t lineSize = kParamLineSize);
  // False at the end of the parameters, and at a line that does not fit.
  bool Next(char* key, size_t keyLen, char* value, size_t valueLen);
  // True once a line did not fit (logged with its length).
  bool Failed() const { return failed_; }

  ParamWalker(const ParamWalker&) = delete;
  ParamWalker& operator=(const ParamWalker&) = delete;

 private:
  std::string text_;
  char* cursor_;
  size_t lineSize_;
  bool failed_ = false;
};
