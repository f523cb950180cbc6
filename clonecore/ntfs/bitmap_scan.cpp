/*
 * Implements the lowest-set-bit helper and the required-cluster check: ranges are added, then
 * Prepare sorts and merges them, Take moves a cursor through them as ascending runs arrive, and
 * Satisfied reports whether the cursor got past the last range.
 */
#include "bitmap_scan.h"

#include <algorithm>

uint32_t FindFirstBit(uint32_t value) { return value == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(value)) + 1; }

namespace ntfs {

void RequiredClusters::Add(uint64_t start, uint64_t count) { ranges_.push_back({start, start + count}); }

void RequiredClusters::Prepare() {
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : ranges_) {
    // Touching or overlapping ranges merge, so [4,8) and [6,10) give [4,10).
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
  next_ = 0;
  pos_ = ranges_.empty() ? 0 : ranges_[0].first;
  failed_ = false;
}

void RequiredClusters::Take(uint64_t start, uint64_t count) {
  const uint64_t end = start + count;
  while (!failed_ && next_ < ranges_.size()) {
    // A cursor below this run's start means a hole; with [4,8), after run 4..5 the cursor is at 6,
    // and run 7..9 fails here.
    if (pos_ < start) {
      failed_ = true;  // runs come in ascending order: pos_ will never be seen
      return;
    }
    if (pos_ >= end) return;
    pos_ = std::min(end, ranges_[next_].second);
    if (pos_ < ranges_[next_].second) return;  // the rest must start the next run
    if (++next_ < ranges_.size()) pos_ = ranges_[next_].first;
  }
}

bool RequiredClusters::Satisfied(uint64_t* missing) const {
  if (!failed_ && next_ == ranges_.size()) return true;
  if (missing != nullptr) *missing = pos_;
  return false;
}

}  // namespace ntfs
