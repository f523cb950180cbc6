// Winsock's calls where they mean something else than their POSIX names:
// option values, keepalive values, inheritance, non-blocking mode, sends to
// a peer that has gone, and the last-error codes.
#include "winsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

// A connected pair of local stream sockets, closed at the end.
struct SocketPair {
  SOCKET ends[2] = {INVALID_SOCKET, INVALID_SOCKET};
  SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ends[0] = static_cast<SOCKET>(fds[0]);
    ends[1] = static_cast<SOCKET>(fds[1]);
  }
  ~SocketPair() {
    for (SOCKET s : ends) {
      if (s != INVALID_SOCKET) closesocket(s);
    }
  }
};

// A TCP socket of the loopback, closed at the end.
struct TcpSocket {
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  ~TcpSocket() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

int IntOption(SOCKET s, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(static_cast<int>(s), level, option, &value, &length), 0);
  return value;
}

bool CloseOnExec(SOCKET s) { return (fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC) != 0; }

TEST(WinsockTest, TimeoutsAreDwordMilliseconds) {
  struct Case {
    int option;
    DWORD milliseconds;
    time_t seconds;
    suseconds_t microseconds;
  };
  const Case cases[] = {
      {SO_RCVTIMEO, 1500, 1, 500000},
      {SO_SNDTIMEO, 500, 0, 500000},
      {SO_RCVTIMEO, 0, 0, 0},  // no limit on both sides
      {SO_SNDTIMEO, 120000, 120, 0},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    ASSERT_EQ(setsockopt(pair.ends[0], SOL_SOCKET, c.option, reinterpret_cast<const char*>(&c.milliseconds),
                         sizeof(c.milliseconds)),
              0)
        << c.milliseconds;
    timeval limit{};
    socklen_t length = sizeof(limit);
    ASSERT_EQ(getsockopt(static_cast<int>(pair.ends[0]), SOL_SOCKET, c.option, &limit, &length), 0);
    EXPECT_EQ(limit.tv_sec, c.seconds) << c.milliseconds;
    EXPECT_EQ(limit.tv_usec, c.microseconds) << c.milliseconds;
  }
  // A value shorter than a DWORD is refused.
  SocketPair pair;
  const WORD tooShort = 100;
  errno = 0;
  EXPECT_EQ(setsockopt(pair.ends[0], SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tooShort),
                       sizeof(tooShort)),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(WinsockTest, KeepaliveValuesSetIdleIntervalAndWindowsProbeCount) {
  struct Case {
    tcp_keepalive values;
    int on;
    int idleSeconds;  // checked when on
    int intervalSeconds;
  };
  const Case cases[] = {
      {{1, 30000, 3000}, 1, 30, 3},
      {{1, 1500, 1}, 1, 2, 1},  // rounded up to whole seconds, never 0
      {{0, 30000, 3000}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TcpSocket tcp;
    ASSERT_NE(tcp.s, INVALID_SOCKET);
    tcp_keepalive values = c.values;
    DWORD returned = 7;
    ASSERT_EQ(WSAIoctl(tcp.s, SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, &returned, nullptr, nullptr), 0);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(IntOption(tcp.s, SOL_SOCKET, SO_KEEPALIVE), c.on);
    if (!c.on) continue;
    EXPECT_EQ(IntOption(tcp.s, IPPROTO_TCP, TCP_KEEPIDLE), c.idleSeconds);
    EXPECT_EQ(IntOption(tcp.s, IPPROTO_TCP, TCP_KEEPINTVL), c.intervalSeconds);
    EXPECT_EQ(IntOption(tcp.s, IPPROTO_TCP, TCP_KEEPCNT), 10);
  }
  // Another control code, or values too short, change nothing.
  TcpSocket tcp;
  tcp_keepalive values{1, 30000, 3000};
  DWORD returned = 0;
  EXPECT_EQ(WSAIoctl(tcp.s, 0x98000001, &values, sizeof(values), nullptr, 0, &returned, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(WSAIoctl(tcp.s, SIO_KEEPALIVE_VALS, &values, sizeof(values) - 1, nullptr, 0, &returned, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(IntOption(tcp.s, SOL_SOCKET, SO_KEEPALIVE), 0);
}

// A socket is inherited by the programs the process starts unless it was
// made without inheritance; an accepted one follows its listening socket.
TEST(WinsockTest, InheritanceFollowsTheNoInheritFlag) {
  for (const DWORD flags : {DWORD{WSA_FLAG_NO_HANDLE_INHERIT}, DWORD{WSA_FLAG_OVERLAPPED},
                            DWORD{WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT}}) {
    const bool private_ = (flags & WSA_FLAG_NO_HANDLE_INHERIT) != 0;
    const SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, flags);
    ASSERT_NE(listener, INVALID_SOCKET);
    EXPECT_EQ(CloseOnExec(listener), private_) << flags;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(length, static_cast<int>(sizeof(address)));
    ASSERT_EQ(listen(listener, 1), 0);
    TcpSocket client;
    ASSERT_EQ(connect(client.s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    sockaddr_in peer{};
    int peerLength = sizeof(peer);
    const SOCKET accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    ASSERT_NE(accepted, INVALID_SOCKET);
    EXPECT_EQ(peerLength, static_cast<int>(sizeof(peer)));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(CloseOnExec(accepted), private_) << flags;
    closesocket(accepted);
    closesocket(listener);
  }
  // Protocol information and groups are not served.
  EXPECT_EQ(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 1, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(WinsockTest, NonBlockingModeIsSwitchedBothWays) {
  SocketPair pair;
  for (const u_long mode : {1ul, 0ul, 5ul}) {
    u_long value = mode;
    ASSERT_EQ(ioctlsocket(pair.ends[0], FIONBIO, &value), 0);
    EXPECT_EQ((fcntl(static_cast<int>(pair.ends[0]), F_GETFL) & O_NONBLOCK) != 0, mode != 0) << mode;
  }
  // Non-blocking: a receive with nothing to read says so at once.
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(pair.ends[0], FIONBIO, &on), 0);
  char byte = 0;
  EXPECT_EQ(recv(pair.ends[0], &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // Other commands are refused.
  EXPECT_EQ(ioctlsocket(pair.ends[0], static_cast<long>(FIONREAD), &on), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// SIGPIPE keeps its default action here, which would end the test program.
TEST(WinsockTest, SendToAPeerThatHasGoneFailsWithoutASignal) {
  SocketPair pair;
  ASSERT_EQ(send(pair.ends[0], "ab", 2, 0), 2);
  char got[2] = {};
  ASSERT_EQ(recv(pair.ends[1], got, 2, 0), 2);
  EXPECT_EQ(std::string(got, 2), "ab");
  closesocket(pair.ends[1]);
  pair.ends[1] = INVALID_SOCKET;
  EXPECT_EQ(send(pair.ends[0], "cd", 2, 0), SOCKET_ERROR);
  EXPECT_EQ(send(pair.ends[0], "cd", -1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(WinsockTest, ShortagesAreReportedWithWinsockCodes) {
  const struct {
    int err;
    int expected;
  } cases[] = {{ENFILE, WSAEMFILE}, {EMFILE, WSAEMFILE}, {ENOMEM, WSAENOBUFS},
               {ENOBUFS, WSAENOBUFS}, {EINTR, WSAEINTR}, {ECONNRESET, ECONNRESET}};
  for (const auto& c : cases) {
    errno = c.err;
    EXPECT_EQ(WSAGetLastError(), c.expected) << c.err;
  }
}

TEST(WinsockTest, PollReportsReadinessPerSocket) {
  SocketPair pair;
  WSAPOLLFD polled[2] = {{pair.ends[0], POLLIN, 0}, {pair.ends[1], POLLIN, 0}};
  EXPECT_EQ(WSAPoll(polled, 2, 0), 0);
  ASSERT_EQ(send(pair.ends[1], "x", 1, 0), 1);
  EXPECT_EQ(WSAPoll(polled, 2, 1000), 1);
  EXPECT_NE(polled[0].revents & POLLIN, 0);
  EXPECT_EQ(polled[1].revents, 0);
}

}  // namespace
