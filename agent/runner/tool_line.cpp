/*
 * Adds "@" only when the line does not already start with it.
 */
#include "tool_line.h"

std::string toolLine(const std::string& line) { return line.rfind('@', 0) == 0 ? line : "@" + line; }
