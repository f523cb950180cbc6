// Scans a synthetic allocation bitmap of 2^32 bits (512 MiB: a volume of 2^32
// clusters) with the used-cluster scanner and reports the bitmap bytes
// scanned per second, for mixes from contiguous to fragmented.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bitmap_scan.h"
#include "slist.h"
#include "valid_cluster.h"

namespace {

constexpr uint64_t kBits = 1ull << 32;

// Fills the bitmap with alternating free and used runs whose lengths are
// drawn uniformly from [minRun, maxRun] bits.
void Fill(std::vector<uint8_t>& bitmap, uint64_t minRun, uint64_t maxRun, uint64_t seed) {
  std::fill(bitmap.begin(), bitmap.end(), 0);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint64_t> length(minRun, maxRun);
  uint64_t bit = 0;
  bool used = false;
  while (bit < kBits) {
    const uint64_t n = std::min(length(rng), kBits - bit);
    if (used) {
      uint64_t k = bit;
      const uint64_t end = bit + n;
      for (; k < end && k % 8; ++k) bitmap[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      for (; k + 8 <= end; k += 8) bitmap[k / 8] = 0xFF;
      for (; k < end; ++k) bitmap[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    bit += n;
    used = !used;
  }
}

void Run(const char* name, const std::vector<uint8_t>& bitmap) {
  constexpr size_t kPiece = 32u << 20;  // the scan reads the bitmap in pieces of this size
  uint64_t runs = 0;
  auto sink = [&](uint64_t, uint64_t) {
    ++runs;
    return true;
  };
  const auto t0 = std::chrono::steady_clock::now();
  ntfs::BitmapRunScanner scanner(kBits);
  for (size_t at = 0; at < bitmap.size(); at += kPiece) scanner.Feed(bitmap.data() + at, kPiece, sink);
  scanner.Finish(sink);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-34s %10.0f MB/s  %12llu runs  %13llu used clusters  %.3f s\n", name,
              bitmap.size() / 1e6 / seconds, static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(scanner.counted()), seconds);
}

// Heap bytes that one run costs in the run list the scan fills, against a
// node and a record allocated one by one.
void RunListMemory() {
  constexpr uint32_t kRuns = 1u << 20;
  // Bytes in use from the heap and from mapped blocks.
  auto inUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  auto measure = [&](bool emplace) {
    const size_t before = inUse();
    {
      CSList<tagValid_Cluster> list;
      for (uint32_t i = 0; i < kRuns; ++i) {
        if (emplace) {
          list.Emplace(1u, 2ull * i);
        } else {
          list.Append(new tagValid_Cluster{1, 2ull * i});
        }
      }
      const size_t after = inUse();
      std::printf("run list, %-30s %6.1f heap bytes per run\n",
                  emplace ? "runs built in the list:" : "runs allocated one by one:",
                  static_cast<double>(after - before) / kRuns);
    }
  };
  measure(true);
  measure(false);
}

}  // namespace

int main() {
  RunListMemory();
  std::vector<uint8_t> bitmap(kBits / 8);
  std::printf("bitmap of 2^32 bits (%zu MiB)\n", bitmap.size() >> 20);
  Run("empty", bitmap);
  Fill(bitmap, 1ull << 20, 1ull << 24, 1);
  Run("contiguous (runs of 1M-16M bits)", bitmap);
  Fill(bitmap, 256, 65536, 2);
  Run("mixed (runs of 256-64K bits)", bitmap);
  Fill(bitmap, 16, 512, 3);
  Run("fragmented (runs of 16-512 bits)", bitmap);
  Fill(bitmap, 1, 64, 4);
  Run("very fragmented (runs of 1-64)", bitmap);
  std::fill(bitmap.begin(), bitmap.end(), 0xFF);
  Run("full", bitmap);
  return 0;
}
