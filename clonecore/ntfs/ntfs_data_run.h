// Decoding of an NTFS run list (mapping pairs): the list of cluster runs that
// hold the data of one extent of a non-resident attribute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One decoded run. VCNs count from 0 at the first run of the extent that holds
// the run, whatever the extent's starting VCN on disk.
struct tagDataRun_Entry {
  int64_t lcn;        // first cluster of the run; -1 for a sparse run
  uint64_t clusters;  // cluster count (at least 1)
  uint64_t startVcn;  // first VCN
  uint64_t lastVcn;   // startVcn + clusters - 1
};

namespace ntfs {

enum class RunListStatus {
  kOk,            // ended by the terminating zero byte
  kBadHeader,     // a header byte with a field wider than 8 bytes: decoding stopped, earlier runs stand
  kBadLength,     // a length field that is negative: decoding stopped, earlier runs stand
  kZeroLength,    // a run of 0 clusters: fails
  kNegativeLcn,   // the running LCN went below 0 or past the 64-bit range: fails
  kPastExtent,    // the runs describe more clusters than the extent holds: fails
  kNoTerminator,  // the bytes ended inside a run or before the terminator: fails
};

struct RunListResult {
  RunListStatus status = RunListStatus::kOk;
  uint8_t header = 0;   // the offending header byte (kBadHeader)
  int64_t length = 0;   // the offending length (kBadLength)
  // True when the runs in the output are usable (kOk, kBadHeader, kBadLength).
  bool Parsed() const {
    return status == RunListStatus::kOk || status == RunListStatus::kBadHeader || status == RunListStatus::kBadLength;
  }
};

// Decodes the run list in bytes[0, size) of an extent of extentClusters
// clusters and appends its runs to *runs. Never reads outside the given bytes.
// When the result is not Parsed(), *runs is left empty.
RunListResult DecodeRunList(const uint8_t* bytes, size_t size, uint64_t extentClusters,
                            std::vector<tagDataRun_Entry>* runs);

}  // namespace ntfs
