// The volumes the layer enumerates, for tests that watch volumes appear and go.
#pragma once

#include <string>
#include <vector>

namespace clonetest {

// GUID paths from FindFirstVolumeA/FindNextVolumeA, in enumeration order.
// Returns an empty list when there are none; sets *failed when the walk ended
// with any error other than ERROR_NO_MORE_FILES.
std::vector<std::string> ListVolumes(bool* failed = nullptr);

}  // namespace clonetest
