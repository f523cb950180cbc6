// The dynamic-disk database reader calls only Windows functions and serves
// both sides.
#pragma once

#include "../devices/ldm_parser.h"
