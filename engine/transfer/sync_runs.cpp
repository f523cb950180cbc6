/*
 * Scans the bitmap once, bit by bit, jumping over whole zero bytes, and emits each run when it
 * ends.
 */
#include "sync_runs.h"

uint64_t BitmapToRuns(const uint8_t* bitmap, uint64_t bits, CSList<tagValid_Cluster>* list, bool* failed) {
  constexpr uint64_t kMaxRun = 0xFFFFFFFFu;
  *failed = false;
  uint64_t set = 0;
  uint64_t runStart = 0;
  uint64_t runCount = 0;
  auto flush = [&] {
    if (runCount == 0) return;
    if (list->Emplace(tagValid_Cluster{static_cast<uint32_t>(runCount), runStart}) == nullptr) *failed = true;
    runCount = 0;
  };
  for (uint64_t bit = 0; bit < bits && !*failed; ++bit) {
    const uint8_t byte = bitmap[bit >> 3];
    // A zero byte is skipped only at its first bit with no run open. For example, bits 8 to 15 are
    // passed in one step to bit 16.
    if (byte == 0 && (bit & 7) == 0 && runCount == 0) {
      bit += 7;  // a whole empty byte
      continue;
    }
    if ((byte >> (bit & 7)) & 1) {
      if (runCount == 0) runStart = bit;
      ++runCount;
      ++set;
      // The count must fit the 32-bit field, so a full run is flushed and the next set bit starts
      // a new run at the following cluster.
      if (runCount == kMaxRun) flush();
    } else {
      flush();
    }
  }
  // A run still open at the last bit is appended here.
  if (!*failed) flush();
  return set;
}
