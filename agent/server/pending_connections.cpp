#include "pending_connections.h"

#include <algorithm>
#include <chrono>

#include "logger.h"

namespace {

constexpr size_t kMaxPendingConnections = 64;
// Descriptors kept for everything but waiting connections: the listening
// socket, standard streams, log files, the certificate files a new context
// reads, command pipes, and connections being answered.
constexpr uint64_t kReservedDescriptors = 32;
// Drops closer together than this belong to one burst and are logged once.
constexpr uint64_t kDropBurstGapMs = 1000;

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

size_t PendingConnections::BoundFor(uint64_t openFileLimit) {
  if (openFileLimit <= kReservedDescriptors + 2) return 1;
  // Half of what is left: answered connections need descriptors too.
  const uint64_t room = (openFileLimit - kReservedDescriptors) / 2;
  return static_cast<size_t>(std::min<uint64_t>(room, kMaxPendingConnections));
}

bool PendingConnections::Add(SOCKET s) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool dropped = false;
  while (sockets_.size() >= bound_ && DropOldestLocked()) dropped = true;
  sockets_.push_back(s);
  return dropped;
}

void PendingConnections::Remove(SOCKET s) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = std::find(sockets_.begin(), sockets_.end(), s);
  if (found != sockets_.end()) sockets_.erase(found);
}

bool PendingConnections::DropOldest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return DropOldestLocked();
}

size_t PendingConnections::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sockets_.size();
}

bool PendingConnections::DropOldestLocked() {
  if (sockets_.empty()) return false;
  const SOCKET s = sockets_.front();
  sockets_.pop_front();
  // The socket stays open until its own thread closes it, so the number
  // cannot be reused meanwhile; shutting it down ends that thread's read.
  shutdown(s, SD_BOTH);
  const uint64_t now = NowMs();
  ++droppedSinceLog_;
  if (lastDropMs_ == 0 || now - lastDropMs_ >= kDropBurstGapMs) {
    KLOG_WARN("Too many connections without a command (bound %zu): dropping the oldest (%llu dropped)", bound_,
              static_cast<unsigned long long>(droppedSinceLog_));
    droppedSinceLog_ = 0;
  }
  lastDropMs_ = now;
  return true;
}
