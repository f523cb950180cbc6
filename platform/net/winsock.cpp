/*
 * Maps Winsock calls onto POSIX sockets: a SOCKET holds the descriptor's number, failures leave
 * errno set, and WSAGetLastError reads errno back with two codes renamed. Windows units and flags
 * are converted on the way in: millisecond timeouts become timeval, keepalive times become whole
 * seconds, and the no-inherit flag becomes close-on-exec. After each successful connect, the new
 * socket goes to the Traffic Control pacing, so a filter installed earlier applies to it.
 * ioctlsocket and WSAIoctl accept one code each and fail any other with EINVAL.
 */
#include "winsock.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "qos_traffic.h"

namespace {

// Windows gives up a connection after this many unanswered keepalive probes.
constexpr int kKeepaliveProbes = 10;

int Fd(SOCKET s) { return static_cast<int>(s); }

// A negative descriptor from a failed call becomes INVALID_SOCKET, with errno left as that call
// set it.
SOCKET FromFd(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd); }

// Sets errno so that WSAGetLastError reports it, then returns SOCKET_ERROR.
int Fail(int error) {
  errno = error;
  return SOCKET_ERROR;
}

// Rounds up to whole seconds, at least 1: 1500 ms gives 2 and 0 ms gives 1, so the kernel option
// never gets zero.
int WholeSeconds(ULONG milliseconds) {
  const ULONG seconds = (milliseconds + 999) / 1000;
  return seconds == 0 ? 1 : static_cast<int>(seconds);
}

}  // namespace

// Always succeeds, reporting the requested version as both the current and the highest.
int WSAStartup(WORD version, WSADATA* data) {
  if (data) {
    data->wVersion = version;
    data->wHighVersion = version;
  }
  return 0;
}

int WSACleanup() { return 0; }

// Two errno values map to Winsock's codes for too many sockets and no buffer space; every other
// errno value passes through unchanged.
int WSAGetLastError() {
  const int error = errno;
  if (error == ENFILE) return WSAEMFILE;
  if (error == ENOMEM) return WSAENOBUFS;
  return error;
}

int closesocket(SOCKET s) { return close(Fd(s)); }

SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group, DWORD flags) {
  // Protocol info, groups and unknown flags are refused with EINVAL; WSA_FLAG_OVERLAPPED is
  // accepted but changes nothing on the socket.
  if (info != nullptr || group != 0 || (flags & ~(WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)) != 0) {
    errno = EINVAL;
    return INVALID_SOCKET;
  }
  const int closeOnExec = (flags & WSA_FLAG_NO_HANDLE_INHERIT) ? SOCK_CLOEXEC : 0;
  return FromFd(socket(af, type | closeOnExec, protocol));
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
  // The accepted socket takes the listener's close-on-exec setting, which is read here.
  const int descriptorFlags = fcntl(Fd(s), F_GETFD);
  if (descriptorFlags < 0) return INVALID_SOCKET;
  const int closeOnExec = (descriptorFlags & FD_CLOEXEC) ? SOCK_CLOEXEC : 0;
  // Winsock lengths are int; the length goes into a socklen_t and is copied back only when accept
  // succeeds.
  socklen_t length = addressLength ? static_cast<socklen_t>(*addressLength) : 0;
  const int fd = accept4(Fd(s), address, addressLength ? &length : nullptr, closeOnExec);
  if (fd >= 0 && addressLength) *addressLength = static_cast<int>(length);
  return FromFd(fd);
}

int connect(SOCKET s, const sockaddr* address, int addressLength) {
  if (::connect(Fd(s), address, static_cast<socklen_t>(addressLength)) != 0) return SOCKET_ERROR;
  // Runs only after ::connect succeeds, so a pacing failure returns SOCKET_ERROR with the
  // connection already made.
  if (!platform::PaceConnectedSocket(Fd(s))) return SOCKET_ERROR;  // errno is the pacing's
  return 0;
}

int getsockname(SOCKET s, sockaddr* address, int* addressLength) {
  if (addressLength == nullptr) return Fail(EFAULT);
  socklen_t length = static_cast<socklen_t>(*addressLength);
  if (::getsockname(Fd(s), address, &length) != 0) return SOCKET_ERROR;
  *addressLength = static_cast<int>(length);
  return 0;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  if (length < 0) return Fail(EINVAL);
  // MSG_NOSIGNAL makes a send on a closed connection fail with EPIPE instead of raising SIGPIPE.
  const ssize_t n = ::send(Fd(s), static_cast<const void*>(buffer), static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  if (length < 0) return Fail(EINVAL);
  const ssize_t n = ::recv(Fd(s), static_cast<void*>(buffer), static_cast<size_t>(length), flags);
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int setsockopt(SOCKET s, int level, int option, const char* value, int valueLength) {
  if (valueLength < 0 || (valueLength > 0 && value == nullptr)) return Fail(EFAULT);
  // Winsock gives these timeouts as a DWORD of milliseconds, converted to timeval: 2500 becomes 2
  // s and 500000 µs.
  if (level == SOL_SOCKET && (option == SO_RCVTIMEO || option == SO_SNDTIMEO)) {
    if (static_cast<size_t>(valueLength) < sizeof(DWORD)) return Fail(EFAULT);
    DWORD milliseconds = 0;
    std::memcpy(&milliseconds, value, sizeof(milliseconds));
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return ::setsockopt(Fd(s), level, option, &limit, sizeof(limit)) == 0 ? 0 : SOCKET_ERROR;
  }
  return ::setsockopt(Fd(s), level, option, static_cast<const void*>(value), static_cast<socklen_t>(valueLength)) == 0 ? 0 : SOCKET_ERROR;
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
  if (command != static_cast<long>(FIONBIO)) return Fail(EINVAL);
  if (argument == nullptr) return Fail(EFAULT);
  const int flags = fcntl(Fd(s), F_GETFL);
  if (flags < 0) return SOCKET_ERROR;
  // A nonzero argument turns non-blocking mode on and zero turns it off; the other file status
  // flags are kept.
  const int wanted = *argument != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(Fd(s), F_SETFL, wanted) == 0 ? 0 : SOCKET_ERROR;
}

int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inSize, LPVOID, DWORD, LPDWORD returned,
             LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  // Only SIO_KEEPALIVE_VALS is handled, and only synchronously.
  if (code != SIO_KEEPALIVE_VALS || overlapped != nullptr || completion != nullptr) return Fail(EINVAL);
  if (in == nullptr || inSize < sizeof(tcp_keepalive)) return Fail(EFAULT);
  tcp_keepalive values{};
  std::memcpy(&values, in, sizeof(values));
  const int fd = Fd(s);
  const int on = values.onoff != 0 ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return SOCKET_ERROR;
  // Turning keepalive off only clears SO_KEEPALIVE; the times are set only when turning it on,
  // with the probe count fixed at kKeepaliveProbes.
  if (on) {
    const int idle = WholeSeconds(values.keepalivetime);
    const int interval = WholeSeconds(values.keepaliveinterval);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof(kKeepaliveProbes)) != 0) {
      return SOCKET_ERROR;
    }
  }
  // No output buffer is written, so the returned byte count is 0.
  if (returned) *returned = 0;
  return 0;
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout) {
  // The events are copied into pollfd records, and after poll each revents is copied back to the
  // caller's array.
  std::vector<pollfd> polled(count);
  for (ULONG i = 0; i < count; ++i) polled[i] = pollfd{Fd(fds[i].fd), fds[i].events, 0};
  const int ready = poll(polled.data(), count, timeout);
  if (ready < 0) return SOCKET_ERROR;
  for (ULONG i = 0; i < count; ++i) fds[i].revents = polled[i].revents;
  return ready;
}
