// Compile-time "Class::Method" (or "Function") from the compiler's text of
// the function's signature, for the "[%s][%d]" prefix of every log line.
#pragma once

#include <cstddef>
#include <string_view>

#include "compiler.h"

namespace clonecore {

// Extracts the last two scope components of the function's name from a
// signature text such as "static bool ns::CMemoryPool::InitMP(uint32_t)"
// (or, from MSVC, "bool __cdecl ns::CMemoryPool::InitMP(unsigned int)").
constexpr std::string_view QualifiedFunctionName(std::string_view pretty) {
  // The parameter list starts at the first '(' outside template brackets
  // that does not belong to an "operator" name.
  size_t open = std::string_view::npos;
  int angle = 0;
  for (size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) {
      const bool isOperatorCall = i >= 8 && pretty.substr(i - 8, 8) == "operator";
      if (!isOperatorCall) {
        open = i;
        break;
      }
    }
  }
  if (open == std::string_view::npos) return pretty;
  // The name runs back to the last blank outside template brackets.
  size_t begin = 0;
  angle = 0;
  for (size_t i = open; i-- > 0;) {
    const char c = pretty[i];
    if (c == '>') ++angle;
    if (c == '<' && angle > 0) --angle;
    if (angle == 0 && (c == ' ' || c == '*' || c == '&')) {
      begin = i + 1;
      break;
    }
  }
  std::string_view name = pretty.substr(begin, open - begin);
  // Keep "Class::Method": drop namespaces in front of the last two parts.
  size_t last = name.rfind("::");
  if (last == std::string_view::npos || last == 0) return name;
  size_t prev = name.rfind("::", last - 1);
  return prev == std::string_view::npos ? name : name.substr(prev + 2);
}

// A NUL-terminated copy of a name (cut at kSize - 1 characters). It is a
// structural type, so a name can be a template argument: the argument object
// then lives for the whole program.
struct FunctionNameText {
  static constexpr size_t kSize = 128;
  char text[kSize] = {};
  constexpr explicit FunctionNameText(std::string_view name) {
    for (size_t i = 0; i < name.size() && i + 1 < kSize; ++i) text[i] = name[i];
  }
};

// The text of a name computed at compile time, with static storage.
template <FunctionNameText Name>
inline constexpr const char* kFunctionName = Name.text;

}  // namespace clonecore

// The calling function's "Class::Method", computed once at compile time.
#define CLONE_FUNCTION_NAME \
  (::clonecore::kFunctionName<::clonecore::FunctionNameText(::clonecore::QualifiedFunctionName(PLATFORM_FUNCTION_SIGNATURE))>)
