// One argument of a tool line, in double quotes, for the C runtime's split
// that the tools follow: backslashes before a quote escape it, so every
// backslash directly before the closing quote is doubled ("E:\dir\" would
// end in an escaped quote; "E:\dir\\" gives E:\dir\). A text holding '"'
// (it would end the argument), '%' (cmd expands it even inside quotes), a
// carriage return or a line feed (they end the batch line) is refused.
// Every argument the agent puts in quotes on a tool line goes through here;
// lines given without quotes stay as they are.
#pragma once

#include <string>

// True with `*out` the quoted argument; false (out unchanged) for a refused
// text.
bool quoteToolArgument(const std::string& text, std::string* out);
