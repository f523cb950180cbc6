/*
 * Sizes transfer blocks and trims blocks to a resume plan.
 */
#include "block_plan.h"

uint32_t MaxUnitsPerBlock(uint32_t unitSize) {
  if (unitSize == 0 || unitSize > kMaxDataBytes) return 0;
  // A 4096-byte unit gives 0x2000000 / 4096 = 8192 units per block.
  return kMaxDataBytes / unitSize;
}

stResumePlan MakeResumePlan(const uint8_t* letters, uint32_t count, uint8_t letter, uint64_t cluster) {
  for (uint32_t i = 0; i < count; ++i) {
    // The first match wins; a letter held by no volume leaves the plan at -1.
    if (letters[i] == letter) return stResumePlan{static_cast<int>(i), cluster};
  }
  return stResumePlan{};
}

bool ClipBlockToResume(const stResumePlan& plan, int volumeIndex, bool ntfs, stBlock* block) {
  if (plan.volumeIndex < 0 || volumeIndex > plan.volumeIndex) return true;
  if (volumeIndex < plan.volumeIndex) return false;
  if (!ntfs) return true;
  if (block->start >= plan.cluster) return true;
  // With plan {1, 500}, block {480, 40} of volume 1 ends at 520 and becomes {500, 20}.
  const uint64_t end = block->start + block->units;
  if (end <= plan.cluster) return false;
  block->units = static_cast<uint32_t>(end - plan.cluster);
  block->start = plan.cluster;
  return true;
}
