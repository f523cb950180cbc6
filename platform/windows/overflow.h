// Overflow-checked arithmetic is plain C++ and serves both sides.
#pragma once

#include "../base/overflow.h"
