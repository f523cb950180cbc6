/*
 * Reads, screens and answers a connection's command messages and splits their parameter text for
 * the handlers. checkStringInFormat admits a first line holding CONNHEAD, followed either by CMD,
 * a task keyword and a closing ENDFLAG line, or by FILE, a name and a digit-only size.
 * getNextToken and ParamWalker cut the text into lines, and getKeyValue splits each line at '='
 * and replaces any value that could change a command line. Every regular-expression test shares
 * one mutex-guarded cache of compiled patterns and first fills the locale's narrowing table once.
 */
#include "command_format.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "agent_limits.h"
#include "logger.h"
#include "winsock.h"

namespace {

constexpr const char* kTaskKeywords[] = {
    "DISKPART",        "FORMAT",          "BCDEDIT",
    "BOOTINI",         "REG",             "QUERY",
    "GET_VOLUME_INFO", "RESTORE_VOLUME_INFO", "SNAP_COMPLETE_NOTICE",
    "CONNECT",         "COLLECTLOGS",     "VELKORD",
    "SET_MIGRATE_SPEED_START", "SET_MIGRATE_SPEED_FINISH", "GET_MIGRATE_REAL_SPEED",
    "GET_MIGRATE_AVE_SPEED", "MOUNTED_DEVICES", "RESTORE_MOUNTED_DEVICES",
    "GET_VERSION",     "SERVICE_FORBID",
};

constexpr size_t kMaxPatternText = 500;
constexpr size_t kMaxPattern = 100;

// Characters that change a command line: the shell's operators, escapes,
// line breaks, and cmd's quote and variable expansion.
constexpr const char* kUnsafeClass = "[|&$><^`!\\r\\n\\\\\"%]";
// Whole-match shape: C:\Windows\System32 fits, while C:\, c:\windows, C:\a.b and C:\Program Files
// do not.
constexpr const char* kFolderPathShape = "^[A-Z]:(\\\\[\\w]+)+$";
// Each letter needs its own comma or semicolon: C:,D:;E:, fits, but C:,D: does not.
constexpr const char* kDriveListShape = "^(([A-Z]:)(,|;))+";

// The C++ library fills its character-narrowing table lazily, one entry per
// character on first use, which races when threads compile expressions at
// the same time. Filling the whole table once, first, leaves only reads.
void PrepareNarrowTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    char from[256];
    char to[256];
    for (int i = 0; i < 256; ++i) from[i] = static_cast<char>(i);
    // Narrowing all 256 byte values fills every entry; the output is discarded.
    ctype.narrow(from, from + 256, '\0', to);
  });
}

// The compiled expression of `pattern`, compiled once: compiling costs far
// more than a match, and the callers screen the same few patterns (constants
// of the code) again and again. At most kMaxCachedPatterns are kept; beyond
// them a pattern is compiled for its one use. Throws std::regex_error when
// the pattern does not compile (nothing is kept then). A kept expression is
// only matched against, which threads may do at once.
constexpr size_t kMaxCachedPatterns = 64;

std::shared_ptr<const std::regex> CompiledPattern(const char* pattern) {
  static std::mutex mutex;
  // Guarded by `mutex`; never destroyed, as command threads may still screen
  // while the process ends.
  static auto* cache = new std::map<std::string, std::shared_ptr<const std::regex>, std::less<>>;
  // The lock is held through the compile too, so while there is room a new pattern is compiled
  // once even when threads ask for it together.
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = cache->find(std::string_view(pattern));
  if (found != cache->end()) return found->second;
  // A throw here skips the emplace, so a failing pattern is never kept.
  auto compiled = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  // Kept entries are never evicted; once 64 are kept, each further new pattern is compiled on
  // every call.
  if (cache->size() < kMaxCachedPatterns) cache->emplace(pattern, compiled);
  return compiled;
}

// 1 hit, 0 none, -1 when the expression cannot be compiled or run.
int RegexTest(const char* text, const char* pattern, bool wholeMatch) {
  PrepareNarrowTable();
  try {
    const std::shared_ptr<const std::regex> re = CompiledPattern(pattern);
    // A search accepts a fit anywhere, so the text a|b against a one-character class gives 1, but
    // 0 as a whole match.
    return (wholeMatch ? std::regex_match(text, *re) : std::regex_search(text, *re)) ? 1 : 0;
  } catch (const std::exception& e) {
    KLOG_ERROR("regular expression %s failed: %s", pattern, e.what());
    return -1;
  }
}

int CheckPatternLimits(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return -1;
  if (std::strlen(text) > kMaxPatternText) {
    KLOG_ERROR("The parameter(letter) is invalid because it contains more than 500 characters.");
    return -1;
  }
  if (std::strlen(pattern) > kMaxPattern) {
    KLOG_ERROR("The parameter(pattern) is invalid because it contains more than 100 characters.");
    return -1;
  }
  return 0;
}

// Only a clean 0 from the class search clears a value, so a -1 counts as unsafe; for the two
// shapes, anything but 1 counts as no fit. C:\Windows holds a backslash but fits the folder shape;
// C:\Program Files fits neither. No length limit applies here.
bool IsUnsafeValue(const char* value) {
  if (RegexTest(value, kUnsafeClass, false) == 0) return false;
  return RegexTest(value, kFolderPathShape, true) != 1 && RegexTest(value, kDriveListShape, true) != 1;
}

// Copies `text` (length n) into `out` when it fits with its terminator;
// otherwise leaves `out` empty.
void BoundedCopy(char* out, size_t outLen, const char* text, size_t n) {
  if (out == nullptr || outLen == 0) return;
  if (n >= outLen) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

bool isTaskKeyword(const char* text) {
  for (const char* keyword : kTaskKeywords) {
    if (std::strcmp(text, keyword) == 0) return true;
  }
  return false;
}

int recvData(SSL* ssl, char* out, int outLen) {
  if (ssl == nullptr || out == nullptr || outLen < 2) return 0;
  // One read into a buffer larger than any command, so that a message of
  // outLen - 1 bytes is told apart from a longer one.
  std::vector<char> received(kReceiveReadSize, '\0');
  const int n = SSL_read(ssl, received.data(), static_cast<int>(received.size() - 1));
  // A leading NUL would make the text look empty to the string checks that follow.
  if (n <= 0 || received[0] == '\0') {
    KLOG_ERROR("recv num is 0!");
    return 0;
  }
  // With the 4096-byte buffer, 4095 bytes are accepted and 4096 or more give -1; nothing is copied
  // then.
  if (n > outLen - 1) {
    KLOG_ERROR("received message of %d bytes does not fit the command buffer", n);
    return -1;
  }
  std::memcpy(out, received.data(), static_cast<size_t>(n));
  return n;
}

size_t drainInput(SSL* ssl, size_t maxBytes, uint32_t quietMs) {
  size_t drained = 0;
  const SOCKET s = static_cast<SOCKET>(SSL_get_fd(ssl));
  char piece[4096];
  while (drained < maxBytes) {
    // Bytes already decrypted inside the TLS object are read without polling, because the socket
    // may show nothing waiting for them.
    if (SSL_pending(ssl) == 0) {
      WSAPOLLFD p{};
      p.fd = s;
      p.events = POLLIN;
      if (WSAPoll(&p, 1, static_cast<INT>(quietMs)) <= 0) break;
    }
    // Each read is capped at the remaining budget, so the total never passes maxBytes.
    const int n = SSL_read(ssl, piece, static_cast<int>(std::min(sizeof(piece), maxBytes - drained)));
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  // Empties this thread's error queue, so a failed read is not reported by a later TLS call.
  ERR_clear_error();
  if (drained > 0) KLOG_INFO("dropped %zu more bytes of a refused message", drained);
  return drained;
}

int sendData(SSL* ssl, const char* text) {
  KLOG_INFO("sendData: %s", text);
  const int n = SSL_write(ssl, text, static_cast<int>(std::strlen(text)));
  if (n <= 0) KLOG_ERROR("Failed to send data to ssl socket with error: %d", SSL_get_error(ssl, n));
  return n;
}

int sendEndFlag(SSL* ssl) {
  const int n = sendData(ssl, kEndFlag);
  if (n <= 0) KLOG_ERROR("send ENDFLAG failed");
  return n;
}

void cleanSocketData(SSL* ssl, const char* err, const char* /*data*/) {
  if (ssl == nullptr) return;
  if (err != nullptr) {
    if (sendData(ssl, kRejectText) < 0) KLOG_ERROR("sendData length is less 0!");
    const int n = sendData(ssl, kEndFlag);
    if (n <= 0) KLOG_ERROR("send ENDFLAG failed");
    if (n < 0) KLOG_ERROR("sendEndFlag length is less 0!");
  }
  KLOG_INFO("close the sock");
  // The TLS library keeps a socket as an int; -1 becomes INVALID_SOCKET.
  const SOCKET s = static_cast<SOCKET>(SSL_get_fd(ssl));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  if (s != INVALID_SOCKET) closesocket(s);
  ERR_clear_error();
}

int checkTaskTypeCmd(char** cursor, char* keyword) {
  if (cursor == nullptr || *cursor == nullptr) return 1;
  char* text = *cursor;
  size_t len = std::strlen(text);
  while (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
  const char* lastBreak = std::strrchr(text, '\n');
  // ENDFLAG followed by a blank fails here, and so does a text with no break left, such as a lone
  // ENDFLAG.
  if (lastBreak == nullptr || std::strcmp(lastBreak + 1, "ENDFLAG") != 0) return 1;
  std::memset(keyword, 0, kCommandBufferSize);
  // The keyword is the first remaining line, so QUERY\r or an empty line fails; keyword must hold
  // kCommandBufferSize bytes.
  getNextToken(cursor, keyword, kCommandBufferSize, "\n");
  KLOG_INFO("%s", keyword);
  return isTaskKeyword(keyword) ? 0 : 1;
}

int checkStringInFormat(char* content, int /*len*/) {
  if (content == nullptr) return 1;
  std::vector<char> line(kCommandBufferSize, '\0');
  char* cursor = content;
  // CONNHEAD may sit anywhere in the line, so xxCONNHEADyy passes; a line of 4096 or more
  // characters comes back empty.
  getNextToken(&cursor, line.data(), line.size(), "\n");
  if (std::strstr(line.data(), "CONNHEAD") == nullptr) return 1;
  // Zeroed first because a null cursor leaves the buffer unchanged, and the old line would
  // otherwise be checked again.
  std::fill(line.begin(), line.end(), '\0');
  getNextToken(&cursor, line.data(), line.size(), "\n");
  // Exact and case-sensitive: cmd and CMD\r both fail.
  if (std::strcmp(line.data(), "CMD") == 0) {
    std::vector<char> keyword(kCommandBufferSize, '\0');
    return checkTaskTypeCmd(&cursor, keyword.data());
  }
  if (std::strcmp(line.data(), "FILE") != 0) return 1;
  std::fill(line.begin(), line.end(), '\0');
  getNextToken(&cursor, line.data(), line.size(), "\n");
  if (line[0] == '\0') return 1;
  std::fill(line.begin(), line.end(), '\0');
  getNextToken(&cursor, line.data(), line.size(), "\n");
  if (line[0] == '\0') return 1;
  // The size line must be all digits; any text after it is not checked.
  for (const char* p = line.data(); *p; ++p) {
    if (*p < '0' || *p > '9') return 1;
  }
  return 0;
}

void getNextToken(char** cursor, char* out, size_t outLen, const char* delim) {
  if (cursor == nullptr || *cursor == nullptr) return;
  char* text = *cursor;
  char* hit = (delim != nullptr && *delim != '\0') ? std::strstr(text, delim) : nullptr;
  if (hit == nullptr) {
    BoundedCopy(out, outLen, text, std::strlen(text));
    *cursor = nullptr;
    return;
  }
  // The cursor moves past the delimiter even when the token did not fit, so an over-long token is
  // skipped rather than read again.
  BoundedCopy(out, outLen, text, static_cast<size_t>(hit - text));
  *cursor = hit + std::strlen(delim);
}

void getKeyValue(const char* line, char* key, size_t keyLen, char* value, size_t valueLen) {
  if (line != nullptr) {
    // The first '=' splits: a=b=c gives key a and value b=c.
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr) {
      // The value buffer is not written here, so it keeps whatever the caller left there.
      BoundedCopy(key, keyLen, line, std::strlen(line));
    } else {
      BoundedCopy(key, keyLen, line, static_cast<size_t>(eq - line));
      BoundedCopy(value, valueLen, eq + 1, std::strlen(eq + 1));
    }
  }
  // Screening runs on the buffer even for a null line; a value too long to fit is empty and
  // passes.
  if (value == nullptr || valueLen == 0) return;
  KLOG_INFO("get value is %s", value);
  if (IsUnsafeValue(value)) {
    KLOG_ERROR("value %s has special character!", value);
    BoundedCopy(value, valueLen, kUnusedValue, std::strlen(kUnusedValue));
  }
}

unsigned countSubString(const char* text, const char* sub) {
  if (text == nullptr || sub == nullptr || *sub == '\0') return 0;
  unsigned count = 0;
  const size_t step = std::strlen(sub);
  // The next search starts after the whole hit, so aaaa holds aa twice.
  for (const char* p = std::strstr(text, sub); p != nullptr; p = std::strstr(p + step, sub)) ++count;
  return count;
}

int validatePatternCharacter(const char* text, const char* pattern) {
  if (CheckPatternLimits(text, pattern) != 0) return -1;
  const int result = RegexTest(text, pattern, false);
  if (result == 1) KLOG_WARN("the letter %s search a char", text);
  return result;
}

int validatePatternMatch(const char* text, const char* pattern) {
  if (CheckPatternLimits(text, pattern) != 0) return -1;
  const int result = RegexTest(text, pattern, true);
  if (result == 1) KLOG_WARN("the letter %s match a char", text);
  return result;
}

char* formResultString(char* out, const char* field, ...) {
  if (out == nullptr) return out;
  std::string joined;
  va_list args;
  va_start(args, field);
  // Any field whose text equals the sentinel ends the list, as does a null pointer; a sentinel as
  // the first field gives an empty out.
  for (const char* f = field; f != nullptr && std::strcmp(f, kResultSentinel) != 0; f = va_arg(args, const char*)) {
    if (!joined.empty()) joined.push_back(',');
    joined.push_back('"');
    for (const char* p = f; *p; ++p) {
      const char c = *p;
      joined.push_back(c == '\r' || c == '\n' ? ' ' : c == ',' ? '.' : c);
    }
    joined.push_back('"');
  }
  va_end(args);
  // The cap comes after quoting, so a long last field can lose its closing quote.
  const size_t n = std::min(joined.size(), kFailDetailSize - 1);
  std::memcpy(out, joined.data(), n);
  out[n] = '\0';
  return out;
}

// cursor_ points into the copy held in text_, which the walk reads but never writes; a copied
// walker would point into the other object's string, hence the deleted copy.
ParamWalker::ParamWalker(const char* text, size_t lineSize) : text_(text ? text : ""), lineSize_(lineSize) {
  cursor_ = text_.data();
}

bool ParamWalker::Next(char* key, size_t keyLen, char* value, size_t valueLen) {
  if (cursor_ == nullptr) return false;
  char* const lineEnd = std::strchr(cursor_, '\n');
  const size_t length = lineEnd ? static_cast<size_t>(lineEnd - cursor_) : std::strlen(cursor_);
  const std::string line(cursor_, length);
  // An empty piece after the final line feed, or an empty text, ends the walk; an empty inner line
  // returns an empty key and value.
  if (line == "ENDFLAG" || (lineEnd == nullptr && length == 0)) {
    cursor_ = nullptr;
    return false;
  }
  const size_t eq = line.find('=');
  const size_t keyLength = eq == std::string::npos ? length : eq;
  const size_t valueLength = eq == std::string::npos ? 0 : length - eq - 1;
  // All lengths are checked before copying, so getKeyValue's emptying of an over-long part never
  // happens here. With the default 500, a 499-character line passes and a 500-character line
  // fails; a 9-byte key buffer takes keys of up to 8 characters.
  if (length >= lineSize_ || keyLength >= keyLen || valueLength >= valueLen) {
    KLOG_ERROR("a parameter line of %zu characters does not fit its buffer; the command is refused", length);
    failed_ = true;
    cursor_ = nullptr;
    return false;
  }
  cursor_ = lineEnd ? lineEnd + 1 : nullptr;
  // Needed because getKeyValue leaves the value untouched for a line without '='.
  std::memset(key, 0, keyLen);
  std::memset(value, 0, valueLen);
  getKeyValue(line.c_str(), key, keyLen, value, valueLen);
  return true;
}
