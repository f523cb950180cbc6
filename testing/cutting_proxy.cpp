/*
 * A loopback TCP proxy: one thread accepts, and each client gets a Serve thread that connects
 * upstream and runs one Pump per direction, the upstream-to-client one on a helper thread. Only
 * the client-to-upstream Pump counts bytes, in one total shared by all connections, and under
 * mutex_ it decides the cuts and the hold. sockets_ lists open sockets so the destructor can reset
 * them all; each Serve thread closes its own sockets after both pumps return.
 */
#include "cutting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace clonetest {

namespace {

constexpr size_t kChunk = 64 * 1024;
// The poll timeout bounds how long a pump takes to notice stopping_.
constexpr int kPollMs = 50;

// Ends a connection as a broken network does: the shutdown wakes the pumps
// at once, and the close that follows (linger 0) sends the reset.
void Reset(int fd) {
  // The socket is not closed here; the linger of zero makes the later close in Release send RST
  // instead of FIN.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  shutdown(fd, SHUT_RDWR);
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

CuttingProxy::CuttingProxy(CuttingProxyOptions options) : options_(std::move(options)) {
  // Ascending order lets nextCut_ walk the thresholds one by one as the shared total grows.
  std::sort(options_.cutAfterBytes.begin(), options_.cutAfterBytes.end());
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname reads back the chosen port.
  sockaddr_in addr = Loopback(0);
  socklen_t length = sizeof(addr);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("the cutting proxy cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread(&CuttingProxy::AcceptLoop, this);
}

CuttingProxy::~CuttingProxy() {
  // The order matters: stopping_ and the listener's shutdown end accept4, so the accept thread
  // joins before threads_ is read; resetting every live socket then wakes the pumps, and all
  // threads join before the listener closes.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : sockets_) Reset(fd);
  }
  for (auto& t : threads_) t.join();  // each connection closes its own sockets
  close(listener_);
}

void CuttingProxy::Release(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), fd), sockets_.end());
  }
  close(fd);
}

bool CuttingProxy::WaitHeld(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate returns true at once when the hold was already reached and guards against
  // spurious wakeups.
  return held_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return isHeld_; });
}

void CuttingProxy::AcceptLoop() {
  while (!stopping_) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    // Counts every accepted connection, including those whose upstream connect then fails.
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(client);
    threads_.emplace_back(&CuttingProxy::Serve, this, client);
  }
}

void CuttingProxy::Serve(int client) {
  const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(options_.upstreamPort);
  if (upstream < 0 || connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (upstream >= 0) close(upstream);
    Reset(client);
    Release(client);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(upstream);
  }
  std::thread back(&CuttingProxy::Pump, this, upstream, client, false);
  Pump(client, upstream, true);
  back.join();
  Release(upstream);
  Release(client);
}

void CuttingProxy::Pump(int from, int to, bool fromClient) {
  std::vector<char> buffer(kChunk);
  bool heldHere = false;  // this connection reached the hold
  while (!stopping_) {
    if (heldHere) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    pollfd p{from, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    size_t want = buffer.size();
    // Reads are clipped so the total never passes the next threshold: e.g. with cuts {100} and 90
    // bytes sent, one read takes at most 10 bytes, and on the next pass the total equals 100 and
    // the connection is cut. The connection reaching the hold stops reading and only sleeps from
    // then on.
    if (fromClient) {
      std::unique_lock<std::mutex> lock(mutex_);
      const uint64_t sent = clientBytes_.load();
      const bool holdAhead = options_.holdAfterBytes != 0 && !isHeld_;
      // Stop exactly at the next threshold.
      uint64_t limit = UINT64_MAX;
      if (nextCut_ < options_.cutAfterBytes.size()) limit = options_.cutAfterBytes[nextCut_];
      if (holdAhead) limit = std::min(limit, options_.holdAfterBytes);
      if (sent >= limit) {
        if (holdAhead && sent >= options_.holdAfterBytes) {
          isHeld_ = true;
          heldHere = true;
          held_.notify_all();
          continue;
        }
        ++nextCut_;
        ++cuts_;
        // Resetting both sockets makes the other direction's recv or send fail, so that pump
        // returns too.
        Reset(from);
        Reset(to);
        return;
      }
      want = static_cast<size_t>(std::min<uint64_t>(want, limit - sent));
    }
    const ssize_t n = recv(from, buffer.data(), want, 0);
    if (n <= 0 || !WriteAll(to, buffer.data(), static_cast<size_t>(n))) {
      // A half close passes the end of stream on while the other direction keeps forwarding.
      shutdown(to, SHUT_WR);
      return;
    }
    if (fromClient) clientBytes_ += static_cast<uint64_t>(n);
  }
}

}  // namespace clonetest
