// Windows command lines: splitting one into arguments by the C runtime's
// rules (as a Windows program's main receives them), and quoting arguments
// so that the split gives them back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The C runtime's split: blanks and tabs separate arguments outside quotes;
// 2n backslashes before a quote give n backslashes and the quote opens or
// closes a quoted part, 2n+1 give n backslashes and a literal quote; other
// backslashes are literal; "" inside a quoted part gives a literal quote.
// The first argument (the program) ends at the first blank outside quotes
// and takes no backslash rules.
std::vector<std::string> SplitCommandLine(std::string_view line);

// `arg` quoted (only when needed) so that SplitCommandLine returns it as one
// argument unchanged.
std::string QuoteArgument(std::string_view arg);

}  // namespace platform
