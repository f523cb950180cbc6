// The change list of a synchronisation pass: the runs of set bits of a
// volume's change bitmap (bit c, least significant bit first within each
// byte, is cluster c).
#pragma once

#include <cstdint>

#include "slist.h"
#include "valid_cluster.h"

// Appends one run per stretch of consecutive set bits among the first `bits`
// bits, ascending, and returns the number of set bits. A run longer than
// 0xFFFFFFFF clusters is split. Sets *failed when a run cannot be appended.
uint64_t BitmapToRuns(const uint8_t* bitmap, uint64_t bits, CSList<tagValid_Cluster>* list, bool* failed);
