// Real traffic over the loopback interface, for tests of interface counters,
// and the pacing limit of a socket, for tests of traffic control.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clonetest {

// Sends `bytes` over a fresh loopback TCP connection and reads them all on
// the other end. Returns false when a socket call fails.
bool SendOverLoopback(size_t bytes);

// The socket's SO_MAX_PACING_RATE in bytes per second (0xFFFFFFFF: no
// limit); 0 when it cannot be read.
uint32_t MaxPacingRate(int fd);

}  // namespace clonetest
