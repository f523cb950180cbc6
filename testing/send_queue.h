// How much a TCP connection of this process holds unsent, for tests that must
// act while a sender is blocked on a peer that stopped reading.
#pragma once

#include <cstdint>

namespace clonetest {

// Bytes queued for sending on this process's established TCP connections to
// local port `port` (from /proc/self/net/tcp and tcp6); 0 when none.
uint64_t SendQueueTowards(int port);

// Waits (up to timeoutMs) until the send queue towards `port` is non-empty and
// has not changed for stableMs: the sender can write no more and sleeps in the
// write. False when that did not happen in time.
bool WaitForBlockedSender(int port, uint32_t stableMs, uint32_t timeoutMs);

}  // namespace clonetest
