/*
 * Returns the one-based index of the lowest set bit, or 0 for zero.
 */
#include "bitmap_scan.h"

uint32_t FindFirstBit(uint32_t value) { return value == 0 ? 0 : static_cast<uint32_t>(__builtin_ctz(value)) + 1; }
