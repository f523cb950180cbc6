// A receiver that never answers, for tests of what a caller can do while a
// connect to it waits: it takes connections on 127.0.0.1 and holds them
// without sending a byte, or it lets no connection complete at all (its
// accept queue is kept full, so a connect waits in the TCP handshake).
#pragma once

#include <cstdint>
#include <vector>

namespace clonetest {

class SilentReceiver {
 public:
  // `completes` false: no connection to it ever completes. Throws
  // std::runtime_error when it cannot listen.
  explicit SilentReceiver(bool completes);
  ~SilentReceiver();  // closes every socket: waiting connects then fail
  SilentReceiver(const SilentReceiver&) = delete;
  SilentReceiver& operator=(const SilentReceiver&) = delete;

  int port() const { return port_; }
  // Waits up to `timeoutMs` for a connection and takes it (held open,
  // silent); true when one came.
  bool Accept(uint32_t timeoutMs);

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;  // taken connections, and the one that fills the queue
};

}  // namespace clonetest
