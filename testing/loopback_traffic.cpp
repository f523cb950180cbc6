/*
 * Produces real loopback TCP traffic on one thread and reads a socket's pacing limit, so tests can
 * watch interface counters and traffic-control settings.
 */
#include "loopback_traffic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace clonetest {

bool SendOverLoopback(size_t bytes) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int client = -1, server = -1;
  // The zero port left by value-initialisation lets the kernel choose one; getsockname writes it
  // back into addr so the connect below reaches this listener.
  bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && listen(listener, 1) == 0;
  if (ok) {
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect can finish before accept runs because the listener's backlog of one queues the
    // connection.
    ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  if (ok) {
    server = accept(listener, nullptr, nullptr);
    ok = server >= 0;
  }
  // One thread alternates sends and receives, so neither side's buffer fills.
  std::vector<char> chunk(65536, 'x');
  size_t sent = 0, received = 0;
  while (ok && received < bytes) {
    if (sent < bytes) {
      const ssize_t n = send(client, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) sent += static_cast<size_t>(n);
    }
    if (ok) {
      const ssize_t r = recv(server, chunk.data(), chunk.size(), 0);
      // A recv of 0, the peer closing early, counts as failure, so true means every byte arrived.
      ok = r > 0;
      if (ok) received += static_cast<size_t>(r);
    }
  }
  // Every descriptor that was opened is closed, on success and failure alike.
  for (int fd : {client, server, listener})
    if (fd >= 0) close(fd);
  return ok;
}

uint32_t MaxPacingRate(int fd) {
  uint32_t rate = 0;
  socklen_t length = sizeof(rate);
  return getsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, &length) == 0 ? rate : 0;
}

}  // namespace clonetest
