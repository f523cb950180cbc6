// Real traffic over the loopback interface, for tests of interface counters.
#pragma once

#include <cstddef>

namespace clonetest {

// Sends `bytes` over a fresh loopback TCP connection and reads them all on
// the other end. Returns false when a socket call fails.
bool SendOverLoopback(size_t bytes);

}  // namespace clonetest
