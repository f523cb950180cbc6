// Connections that have been accepted but have not yet delivered their
// command. A peer that connects and stays silent holds a descriptor and a
// thread until the connection deadline; without a bound, enough of them use
// up the descriptors and the agent can no longer serve anyone. The accept
// loop registers each accepted socket here; its connection thread removes it
// once the command is read (or the connection ends), always before it closes
// the socket. At the bound, and when accept runs out of descriptors, the
// oldest registered connection is shut down: its thread's blocked read ends
// at once and the thread releases the socket.
//
// Thread-safe: one lock guards the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "winsock.h"

class PendingConnections {
 public:
  explicit PendingConnections(size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  // The bound for a process allowed `openFileLimit` descriptors: at most
  // kMaxPendingConnections, and low enough to leave descriptors for answered
  // connections, configuration files, logs and child processes.
  static size_t BoundFor(uint64_t openFileLimit);

  // Registers `s`; when the bound is reached, the oldest is dropped first.
  // Returns true when one was dropped.
  bool Add(SOCKET s);
  // Forgets `s` (nothing happens when it is not registered, e.g. after it
  // was dropped). Call before closing the socket.
  void Remove(SOCKET s);
  // Shuts down the oldest registered connection and forgets it; false when
  // there is none.
  bool DropOldest();
  size_t Count();
  size_t bound() const { return bound_; }

  PendingConnections(const PendingConnections&) = delete;
  PendingConnections& operator=(const PendingConnections&) = delete;

 private:
  bool DropOldestLocked();

  const size_t bound_;
  std::mutex mutex_;        // guards everything below
  std::deque<SOCKET> sockets_;  // oldest first
  uint64_t lastDropMs_ = 0;  // steady clock of the last drop
  uint64_t droppedSinceLog_ = 0;
};
