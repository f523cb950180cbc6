// Tool lines of a command batch. cmd echoes every batch line that is not
// marked with "@" (its prompt, the current folder, and the line) into the
// output the agent judges; so every tool line is marked, and the output
// holds only what the tools print.
#pragma once

#include <string>

// `line` marked with "@" (once).
std::string toolLine(const std::string& line);
