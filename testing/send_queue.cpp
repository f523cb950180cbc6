/*
 * Sums the transmit queue sizes in the kernel's TCP tables over connections whose remote port
 * matches, and polls that sum to tell when a sender has stopped making progress.
 */
#include "send_queue.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace clonetest {

namespace {

// Adds the send queues of one table ("sl local rem st tx:rx ..." per line,
// addresses as HEXADDR:HEXPORT).
uint64_t SendQueueIn(const char* table, int port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  uint64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const size_t colon = remote.rfind(':');
    const size_t split = queues.find(':');
    // Only state 01, an established connection, counts.
    if (colon == std::string::npos || split == std::string::npos || state != "01") continue;
    // The remote port is hex after the last colon: 0100007F:1F90 is port 8080.
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
    // The transmit queue is the hex part before the colon of the tx:rx field.
    total += std::stoull(queues.substr(0, split), nullptr, 16);
  }
  return total;
}

}  // namespace

uint64_t SendQueueTowards(int port) {
  return SendQueueIn("/proc/self/net/tcp", port) + SendQueueIn("/proc/self/net/tcp6", port);
}

bool WaitForBlockedSender(int port, uint32_t stableMs, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint64_t last = 0;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    const uint64_t queued = SendQueueTowards(port);
    const auto now = std::chrono::steady_clock::now();
    // A change or an empty queue restarts the stable period, so an empty queue never counts as
    // blocked.
    if (queued != last || queued == 0) {
      last = queued;
      since = now;
    } else if (now - since >= std::chrono::milliseconds(stableMs)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace clonetest
