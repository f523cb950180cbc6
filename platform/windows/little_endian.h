// The byte-order helpers are plain C++ and serve both sides.
#pragma once

#include "../base/little_endian.h"
