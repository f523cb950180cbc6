#include "silent_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace clonetest {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

SilentReceiver::SilentReceiver(bool completes) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose; getsockname then reads the chosen port back into addr.
  sockaddr_in addr = Loopback(0);
  socklen_t length = sizeof(addr);
  // A backlog of 0 holds one finished connection; while it waits unaccepted
  // the system drops every later handshake's first packet.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener_, completes ? 8 : 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("the silent receiver cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  if (completes) return;
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Stored before the connect so the failure path below closes it too.
  if (filler >= 0) held_.push_back(filler);
  if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    for (int fd : held_) close(fd);
    close(listener_);
    throw std::runtime_error("the silent receiver cannot fill its queue");
  }
}

SilentReceiver::~SilentReceiver() {
  for (int fd : held_) close(fd);
  close(listener_);
}

bool SilentReceiver::Accept(uint32_t timeoutMs) {
  pollfd p{listener_, POLLIN, 0};
  // A timeout and a poll error both return false.
  if (poll(&p, 1, static_cast<int>(timeoutMs)) <= 0) return false;
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  held_.push_back(fd);
  return true;
}

}  // namespace clonetest
