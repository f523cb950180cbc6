// Splitting and quoting command lines by the C run-time's rules is plain C++
// and serves both sides.
#pragma once

#include "../processes/command_line.h"
