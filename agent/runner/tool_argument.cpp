/*
 * Wraps text in double quotes after refusing characters that would break the quoting.
 */
#include "tool_argument.h"

namespace {

constexpr const char* kRefused = "\"%\r\n";

}  // namespace

bool quoteToolArgument(const std::string& text, std::string* out) {
  if (text.find_first_of(kRefused) != std::string::npos) return false;
  const size_t kept = text.find_last_not_of('\\');
  const size_t trailing = kept == std::string::npos ? text.size() : text.size() - kept - 1;
  *out = "\"" + text + std::string(trailing, '\\') + "\"";
  return true;
}
