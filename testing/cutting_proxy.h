// A TCP proxy for tests of broken connections: it listens on a loopback port,
// forwards every accepted connection to an upstream port on 127.0.0.1 in both
// directions, and can cut connections with a reset (as a broken network
// does) after a given number of bytes from the client, or hold the
// connection that reaches a number of bytes (nothing more forwarded on it)
// while later connections forward again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace clonetest {

struct CuttingProxyOptions {
  int upstreamPort = 0;
  // Client bytes (counted over all connections) after which the connection
  // carrying them is cut; 0: never. Each threshold cuts once.
  std::vector<uint64_t> cutAfterBytes = {};
  // Client bytes after which the connection carrying them forwards nothing
  // more until the proxy goes; later connections forward. 0: never.
  uint64_t holdAfterBytes = 0;
};

class CuttingProxy {
 public:
  // Listens on an ephemeral port of 127.0.0.1; throws std::runtime_error when
  // it cannot.
  explicit CuttingProxy(CuttingProxyOptions options);
  // Cuts every connection and joins its threads.
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int port() const { return port_; }
  uint32_t Cuts() const { return cuts_.load(); }
  uint32_t Connections() const { return connections_.load(); }
  uint64_t ClientBytes() const { return clientBytes_.load(); }
  // Waits up to timeoutMs until forwarding is held; true when it is.
  bool WaitHeld(uint32_t timeoutMs);

 private:
  void AcceptLoop();
  void Serve(int client);
  // Forwards from `from` to `to` until either side ends; the client's
  // direction counts, cuts and holds.
  void Pump(int from, int to, bool fromClient);
  // Forgets and closes a socket of a connection whose pumps have ended.
  void Release(int fd);

  CuttingProxyOptions options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> cuts_{0};
  std::atomic<uint32_t> connections_{0};
  std::atomic<uint64_t> clientBytes_{0};
  std::thread acceptThread_;
  std::mutex mutex_;  // guards the members below
  std::condition_variable held_;
  bool isHeld_ = false;  // the hold was reached (by one connection)
  size_t nextCut_ = 0;
  std::vector<int> sockets_;  // open sockets of live connections
  std::vector<std::thread> threads_;
};

}  // namespace clonetest
