// Fuzzes the run-list decoder: arbitrary bytes and extent sizes must never
// read outside the input, and every run it keeps must be consistent.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ntfs_data_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t extentClusters = 0;
  for (int i = 0; i < 8; ++i) extentClusters |= static_cast<uint64_t>(data[i]) << (8 * i);
  data += 8;
  size -= 8;
  // Copy so that ASan sees the exact end of the run list.
  std::vector<uint8_t> bytes(data, data + size);
  std::vector<tagDataRun_Entry> runs;
  const auto result = ntfs::DecodeRunList(bytes.data(), bytes.size(), extentClusters, &runs);
  if (!result.Parsed() && !runs.empty()) abort();
  uint64_t vcn = 0;
  for (const auto& run : runs) {
    if (run.clusters == 0 || run.startVcn != vcn || run.lastVcn != vcn + run.clusters - 1) abort();
    if (run.lcn < -1) abort();
    vcn += run.clusters;
  }
  if (vcn > extentClusters) abort();
  return 0;
}
