// The volumes the layer enumerates, for tests that watch volumes appear and go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clonetest {

// GUID paths from FindFirstVolumeA/FindNextVolumeA, in enumeration order.
// Returns an empty list when there are none; sets *failed when the walk ended
// with any error other than ERROR_NO_MORE_FILES.
std::vector<std::string> ListVolumes(bool* failed = nullptr);

// Writes `bytes` at `offset` of a volume through a volume handle of the
// layer, as another program of the machine would (the write-monitor driver
// sees it). True when all of it was written.
bool WriteVolumeBytes(const std::string& volumePath, uint64_t offset, const std::string& bytes);

}  // namespace clonetest
