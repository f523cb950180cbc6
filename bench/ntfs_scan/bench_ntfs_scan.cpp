// The used-cluster scan as the product runs it — bitmap pieces into the
// scanner, every run built in the run list and checked against the
// required clusters — over a synthetic allocation bitmap of 2^29 bits (a
// 2 TiB volume of 4 KiB clusters), for mixes from contiguous to very
// fragmented. Beside each figure: a plain read of the same bitmap bytes in
// the same pieces, and the ratio. Rounds alternate; medians are reported.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench_stats.h"
#include "bitmap_scan.h"
#include "slist.h"
#include "valid_cluster.h"

namespace {

constexpr uint64_t kBits = 1ull << 29;
constexpr size_t kPiece = 32u << 20;  // the scan reads the bitmap in pieces of this size
constexpr int kRounds = 5;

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

using bench::Median;
using bench::Seconds;

// The product's path: pieces into the scanner, runs into the list (which
// the caller keeps, as the engine does).
void ProductScan(const std::vector<uint8_t>& bitmap, CSList<tagValid_Cluster>& list, uint64_t* used) {
  ntfs::RequiredClusters required;
  required.Add(0, 1);  // the boot sector's cluster, as on a real volume
  required.Prepare();
  ntfs::RunListSink sink(&list, &required);
  ntfs::BitmapRunScanner scanner(kBits);
  for (size_t at = 0; at < bitmap.size(); at += kPiece) scanner.Feed(bitmap.data() + at, kPiece, sink);
  scanner.Finish(sink);
  *used = scanner.counted();
}

// The anchor: every byte of the same pieces read once, a word at a time.
uint64_t PlainRead(const std::vector<uint8_t>& bitmap) {
  uint64_t sum = 0;
  for (size_t at = 0; at < bitmap.size(); at += kPiece) {
    for (size_t i = 0; i < kPiece; i += 8) {
      uint64_t w;
      std::memcpy(&w, bitmap.data() + at + i, 8);
      sum += w;
    }
  }
  return sum;
}

void Run(const char* name, std::vector<uint8_t>& bitmap) {
  uint64_t runs = 0, used = 0;
  volatile uint64_t sink = 0;
  std::vector<double> product, plain;
  for (int round = 0; round < kRounds; ++round) {
    {
      CSList<tagValid_Cluster> list;
      product.push_back(Seconds([&] { ProductScan(bitmap, list, &used); }));
      runs = list.GetCount();
    }
    plain.push_back(Seconds([&] { sink = sink + PlainRead(bitmap); }));
  }
  const double mb = bitmap.size() / 1e6;
  std::printf("%-34s scan %8.0f MB/s  plain read %8.0f MB/s  ratio %.3f  %11llu runs  %12llu used clusters\n", name,
              mb / Median(product), mb / Median(plain), Median(plain) / Median(product),
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(used));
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
  std::printf("bitmap of 2^29 bits (%zu MiB) in %zu MiB pieces, median of %d alternating rounds\n",
              bitmap.size() >> 20, kPiece >> 20, kRounds);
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
