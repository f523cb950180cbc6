// The write monitor's work as the drain thread and the clone job do it:
// full driver answers (2,730 write records each) handed to HandleRecords and
// marked in the current bitmap of a basic 2 TB volume of 4 KiB clusters, and
// the fold-and-switch of its bitmaps (SwitchBitmap). Beside each figure its
// anchor from the same run: the same records marked cluster by cluster into a
// plain byte bitmap (the loop the driver's records ask for at the least), and
// a plain copy of the bytes the fold passes over. Rounds alternate; medians
// are reported. The bitmaps' memory is printed too.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_stats.h"
#include "rurazoduv.h"
#include "zq_monitor_vol.h"
#include "zq_monitor_vol_test_seam.h"

namespace {

constexpr uint64_t kClusterSize = 4096;
constexpr uint64_t kVolumeBytes = 2ull << 40;  // 2 TiB
constexpr uint64_t kClusters = kVolumeBytes / kClusterSize;
constexpr uint64_t kPartitionStart = 1ull << 20;
constexpr uint32_t kRecordsPerAnswer = 2730;
constexpr int kAnswers = 64;
constexpr int kRounds = 7;

using bench::Median;
using bench::Seconds;

// Answers of random writes inside the volume: 512 bytes to 256 KiB, sector
// aligned, one disk, one sequence.
std::vector<std::vector<uint8_t>> MakeAnswers(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint64_t> sector(0, kVolumeBytes / 512 - 513);
  std::uniform_int_distribution<uint32_t> sectors(1, 512);
  std::vector<std::vector<uint8_t>> answers(kAnswers);
  for (auto& answer : answers) {
    answer.resize(kRecordsPerAnswer * sizeof(ZqDiskWriteRecord));
    for (uint32_t i = 0; i < kRecordsPerAnswer; ++i) {
      const ZqDiskWriteRecord r{1, 0, sectors(rng) * 512, 0, kPartitionStart + sector(rng) * 512};
      std::memcpy(answer.data() + i * sizeof r, &r, sizeof r);
    }
  }
  return answers;
}

// The anchor: each record's clusters set one bit at a time.
void MarkPlain(const std::vector<std::vector<uint8_t>>& answers, std::vector<uint8_t>& bitmap) {
  for (const auto& answer : answers) {
    for (size_t at = 0; at < answer.size(); at += sizeof(ZqDiskWriteRecord)) {
      ZqDiskWriteRecord r;
      std::memcpy(&r, answer.data() + at, sizeof r);
      const uint64_t first = (r.offset - kPartitionStart) / kClusterSize;
      const uint64_t last = (r.offset + r.length - 1 - kPartitionStart) / kClusterSize;
      for (uint64_t c = first; c <= last; ++c) bitmap[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
    }
  }
}

}  // namespace

int main() {
  ZqMonitorVol monitor;
  if (monitor.AddVol(L"\\\\?\\Volume{bench}", 'E', kClusterSize) != 1) return 1;
  const ZqExtent extent{0, 0, kVolumeBytes - 1, kPartitionStart, kPartitionStart + kVolumeBytes - 1};
  if (!ZqMonitorVolTestSeam::SetSlotLayout(monitor, 0, kZqVolumeBasic, 0, &extent, 1, static_cast<int64_t>(kClusters))) return 1;
  ZqMonitorVolTestSeam::SetRunning(monitor, true);  // SwitchBitmap works only on a running monitor; no drain thread here

  const auto answers = MakeAnswers(1);
  const uint64_t bitmapBytes = ZqMonitorVolTestSeam::Slot(monitor, 0).bitmapSize;
  std::vector<uint8_t> plain(bitmapBytes);
  std::vector<uint8_t> copyFrom(bitmapBytes, 0x5A);
  std::vector<uint8_t> copyTo(bitmapBytes);
  std::printf("2 TiB volume, %llu clusters of 4 KiB; %d answers of %u records; median of %d alternating rounds\n",
              static_cast<unsigned long long>(kClusters), kAnswers, kRecordsPerAnswer, kRounds);
  std::printf("bitmap memory: 3 bitmaps x %.1f MiB = %.1f MiB per volume\n", bitmapBytes / 1048576.0,
              3 * bitmapBytes / 1048576.0);

  std::vector<double> fold, anchorFold, sw, anchorSwitch;
  for (int round = 0; round < kRounds; ++round) {
    fold.push_back(Seconds([&] {
      for (const auto& answer : answers) ZqMonitorVolTestSeam::HandleRecords(monitor, answer.data(), static_cast<uint32_t>(answer.size()));
    }));
    anchorFold.push_back(Seconds([&] { MarkPlain(answers, plain); }));
    sw.push_back(Seconds([&] { monitor.SwitchBitmap(0); }));
    anchorSwitch.push_back(Seconds([&] {
      std::memcpy(copyTo.data(), copyFrom.data(), bitmapBytes);
      std::memcpy(copyFrom.data(), copyTo.data(), bitmapBytes);
    }));
  }
  const double records = static_cast<double>(kAnswers) * kRecordsPerAnswer;
  std::printf("records folded   %10.0f records/s  plain bit-by-bit marking     %10.0f records/s  ratio %.2f\n",
              records / Median(fold), records / Median(anchorFold), Median(anchorFold) / Median(fold));
  std::printf("fold and switch  %10.1f ms         plain copy of the two passes %10.1f ms         ratio %.2f\n",
              Median(sw) * 1e3, Median(anchorSwitch) * 1e3, Median(anchorSwitch) / Median(sw));
  volatile uint8_t keep = plain[bitmapBytes / 2] ^ copyTo[1];
  (void)keep;
  ZqMonitorVolTestSeam::SetRunning(monitor, false);
  return 0;
}
