// Turning an allocation bitmap into runs of set bits, word by word: zero
// words are skipped, runs are extended over all-ones words, and run edges
// inside a word are found with count-trailing-zeros. Bit k of the bitmap is
// bit k % 8 of byte k / 8 (least significant bit first).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "slist.h"
#include "valid_cluster.h"

// The 1-based index of the lowest set bit of value, 0 for 0; for a power of
// two it is log2(value) + 1.
uint32_t FindFirstBit(uint32_t value);

namespace ntfs {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word scan loads bitmap bytes as little-endian words");

// Feeds a bitmap in consecutive pieces and reports each run of set bits once,
// in ascending order, through sink(uint64_t start, uint64_t count) -> bool;
// a sink that returns false stops the scan (Feed and Finish then return
// false). Bits at or beyond bitLimit are ignored. Not thread-safe.
class BitmapRunScanner {
 public:
  explicit BitmapRunScanner(uint64_t bitLimit) : limit_(bitLimit) {}

  // The next size bytes of the bitmap.
  template <class Sink>
  bool Feed(const uint8_t* bytes, size_t size, Sink&& sink) {
    size_t i = 0;
    while (i + 8 <= size) {
      if (next_ >= limit_) return true;
      uint64_t w;
      std::memcpy(&w, bytes + i, 8);
      if (limit_ - next_ >= 64) {
        // Fast paths: a word that neither starts nor ends a run.
        if (w == 0 && !inRun_) {
          // Skip a stretch of zero words with no per-word state changes.
          i += 8;
          next_ += 64;
          continue;
        }
        if (w == ~0ull && inRun_) {
          i += 8;
          next_ += 64;
          continue;
        }
        if (!Word(w, 64, sink)) return false;
      } else if (!Word(w, static_cast<unsigned>(limit_ - next_), sink)) {
        return false;
      }
      i += 8;
    }
    for (; i < size; ++i) {
      if (next_ >= limit_) return true;
      const uint64_t left = limit_ - next_;
      if (!Word(bytes[i], left < 8 ? static_cast<unsigned>(left) : 8, sink)) return false;
    }
    return true;
  }

  // Ends the scan: reports a run still open at the end of the bitmap.
  template <class Sink>
  bool Finish(Sink&& sink) {
    if (!inRun_) return true;
    inRun_ = false;
    return Close(next_ < limit_ ? next_ : limit_, sink);
  }

  // Set bits reported so far (in closed runs).
  uint64_t counted() const { return counted_; }
  // Index of the next bit to be fed.
  uint64_t nextBit() const { return next_; }

 private:
  // Handles the low nbits (1..64) of w at bit index next_, then advances.
  template <class Sink>
  bool Word(uint64_t w, unsigned nbits, Sink& sink) {
    unsigned pos = 0;
    while (pos < nbits) {
      const uint64_t rest = (inRun_ ? ~w : w) >> pos;
      if (rest == 0) break;
      const unsigned n = static_cast<unsigned>(std::countr_zero(rest));
      if (n >= nbits - pos) break;
      pos += n;
      if (inRun_) {
        inRun_ = false;
        if (!Close(next_ + pos, sink)) return false;
      } else {
        inRun_ = true;
        start_ = next_ + pos;
      }
    }
    next_ += nbits;
    return true;
  }

  template <class Sink>
  bool Close(uint64_t end, Sink& sink) {
    counted_ += end - start_;
    return sink(start_, end - start_);
  }

  uint64_t limit_;
  uint64_t next_ = 0;
  uint64_t start_ = 0;
  uint64_t counted_ = 0;
  bool inRun_ = false;
};

// Checks that certain clusters are among the used ones a scan reports: a
// real allocation bitmap always marks the boot sector, the start of the MFT
// and its own clusters. Ranges are added first, then Take() sees every run
// the scan reports, in ascending order. Not thread-safe.
class RequiredClusters {
 public:
  // [start, start + count); count > 0, no wrap.
  void Add(uint64_t start, uint64_t count);
  // Call once after the last Add and before the first Take.
  void Prepare();
  // One reported run of used clusters.
  void Take(uint64_t start, uint64_t count);
  // True when every added cluster lay in a reported run; otherwise
  // *missing is the first that did not.
  bool Satisfied(uint64_t* missing) const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // [start, end), sorted and merged by Prepare
  size_t next_ = 0;    // first range not wholly seen
  uint64_t pos_ = 0;   // first cluster of ranges_[next_] not yet seen
  bool failed_ = false;
};

// The scan's sink in the product: each run is built inside the list, beside
// its node (32 bytes a run), and shown to the required-cluster check (when
// given). A run that cannot be appended stops the scan.
class RunListSink {
 public:
  RunListSink(CSList<tagValid_Cluster>* list, RequiredClusters* required) : list_(list), required_(required) {}
  // Runs are at most 2^32 - 1 clusters: the scanned volumes have no more.
  bool operator()(uint64_t start, uint64_t count) {
    if (required_ != nullptr) required_->Take(start, count);
    if (list_->Emplace(static_cast<uint32_t>(count), start) != nullptr) return true;
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  CSList<tagValid_Cluster>* list_;
  RequiredClusters* required_;
  bool failed_ = false;
};

}  // namespace ntfs
