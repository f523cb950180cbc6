/*
 * Sizes transfer blocks and builds and applies the resume plan. MakeResumePlan maps the position
 * the receiver reported onto the volumes of the new pass, and ClipBlockToResume trims each block
 * the reader cuts against that plan.
 */
#include "block_plan.h"

uint32_t MaxUnitsPerBlock(uint32_t unitSize) {
  if (unitSize == 0 || unitSize > kMaxDataBytes) return 0;
  return kMaxDataBytes / unitSize;
}

stResumePlan MakeResumePlan(const std::vector<stPassVolume>& before, const std::vector<stPassVolume>& now,
                            Position from, std::string* why) {
  size_t reported = before.size();
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].letter == from.letter) {
      reported = i;
      break;
    }
  }
  if (reported == before.size()) {
    if (why) *why = !from.Known() ? "no position was reported" : "the reported volume is not in the pass";
    return stResumePlan{};
  }
  stResumePlan plan;
  plan.skip.assign(now.size(), false);
  plan.from.assign(now.size(), 0);
  for (size_t j = 0; j < now.size(); ++j) {
    // Only volumes of before up to the reported one are compared. A match with an earlier one
    // skips the volume of now, a match with the reported one resumes it at from.cluster, and
    // anything else goes whole.
    for (size_t i = 0; i <= reported; ++i) {
      if (!(before[i] == now[j])) continue;
      if (i < reported) plan.skip[j] = true;
      else plan.from[j] = from.cluster;
    }
  }
  return plan;
}

bool ClipBlockToResume(const stResumePlan& plan, int volumeIndex, bool ntfs, stBlock* block) {
  if (volumeIndex < 0 || static_cast<size_t>(volumeIndex) >= plan.skip.size()) return true;
  if (plan.skip[volumeIndex]) return false;
  const uint64_t from = plan.from[volumeIndex];
  if (!ntfs || block->start >= from) return true;
  const uint64_t end = block->start + block->units;
  if (end <= from) return false;
  // For example, a block starting at 12000 with 8192 units and from = 16384 ends at 20192, so it
  // is kept as 3808 units starting at 16384.
  block->units = static_cast<uint32_t>(end - from);
  block->start = from;
  return true;
}
