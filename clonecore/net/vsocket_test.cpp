#include "vsocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thread_wait.h"

namespace {

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A listening server on an ephemeral loopback port and a client connected
// to it; the connection is accepted.
struct PlainPair {
  VSocket server;
  VSocket client;
  int port = -1;

  explicit PlainPair(bool v6 = false) {
    EXPECT_EQ(server.init(VSOCKET_TYPE_SERVER, v6 ? "::" : "0.0.0.0", nullptr, 0), 0);
    port = server.listeningPort();
    EXPECT_EQ(client.init(VSOCKET_TYPE_CLIENT, v6 ? "::1" : "127.0.0.1", nullptr, port), 0);
    EXPECT_EQ(server.acceptClient(), 1);
  }
};

TEST(VSocket, ZeroLengthWriteSendsNothing) {
  PlainPair p;
  char none = 0;
  EXPECT_EQ(p.client.write(&none, 0), 0);
  EXPECT_EQ(p.client.write("x", 1), 1);
  char got[8] = {};
  EXPECT_EQ(p.server.readSize(got, sizeof(got)), 1);
  EXPECT_EQ(got[0], 'x');
  EXPECT_EQ(p.server.read(got, 0), 0);
}

TEST(VSocket, LargeWritesArriveWholeAcrossChunks) {
  PlainPair p;
  for (const size_t size : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}, size_t{32} << 20}) {
    const std::string data = Pattern(size, static_cast<uint32_t>(size));
    auto reader = std::async(std::launch::async, [&] {
      std::string got(size, '\0');
      const int n = p.server.read(got.data(), static_cast<int>(size));
      return std::make_pair(n, got);
    });
    EXPECT_EQ(p.client.write(data.data(), static_cast<int>(size)), static_cast<int>(size));
    const auto [n, got] = reader.get();
    EXPECT_EQ(n, static_cast<int>(size));
    EXPECT_TRUE(got == data) << size;
  }
}

TEST(VSocket, ShortPeerThatClosesReadsAsClosed) {
  PlainPair p;
  EXPECT_EQ(p.server.write("0123456789", 10), 10);
  p.server.CloseSocket();
  char got[16];
  EXPECT_EQ(p.client.read(got, 16), 0);
}

TEST(VSocket, NoConnectionIsAnError) {
  VSocket s;
  char buf[4];
  EXPECT_EQ(s.read(buf, 4), -1);
  EXPECT_EQ(s.write("abcd", 4), -1);
  EXPECT_EQ(s.readSize(buf, 4), 0);
}

// A peer that resets the connection while a large write runs: the write
// fails and the process lives on (no SIGPIPE; the test leaves SIGPIPE at its
// default action, which would end the process).
TEST(VSocket, ResetPeerDuringWriteLeavesProcessAlive) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  VSocket client;
  ASSERT_EQ(client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", nullptr, ntohs(addr.sin_port)), 0);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char first[1000];
  std::thread resetter([&] {
    // Take a little, then reset.
    recv(peer, static_cast<void*>(first), sizeof(first), MSG_WAITALL);
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(peer);
  });
  const std::string data = Pattern(32 << 20, 1);
  EXPECT_EQ(client.write(data.data(), static_cast<int>(data.size())), -1);
  resetter.join();
  close(listener);
}

TEST(VSocket, SecondAcceptClosesTheFirstConnection) {
  PlainPair p;
  VSocket second;
  ASSERT_EQ(second.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", nullptr, p.port), 0);
  EXPECT_EQ(p.server.acceptClient(), 1);
  char got[4];
  EXPECT_EQ(p.client.read(got, 4), 0);
  EXPECT_EQ(second.write("ping", 4), 4);
  EXPECT_EQ(p.server.read(got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
}

TEST(VSocket, NewListenerBindsThePortRightAfterTheLastOne) {
  int port;
  {
    PlainPair p;
    port = p.port;
    EXPECT_EQ(p.client.write("x", 1), 1);
    // The server closes first, so its side of the connection lingers.
    p.server.CloseSocket();
  }
  VSocket again;
  EXPECT_EQ(again.init(VSOCKET_TYPE_SERVER, "0.0.0.0", nullptr, port), 0);
}

TEST(VSocket, Ipv6OnLoopbackWhenPresent) {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool present = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (probe >= 0) close(probe);
  if (!present) GTEST_SKIP() << "no IPv6 loopback here";
  PlainPair p(true);
  EXPECT_TRUE(VSocket::ipv6Flag());
  EXPECT_EQ(p.client.write("over six", 8), 8);
  char got[8];
  EXPECT_EQ(p.server.read(got, 8), 8);
  EXPECT_EQ(std::string(got, 8), "over six");
}

TEST(VSocket, AddressOfNeitherFamilyKeepsTheFamily) {
  VSocket server;
  ASSERT_EQ(server.init(VSOCKET_TYPE_SERVER, "0.0.0.0", nullptr, 0), 0);
  EXPECT_FALSE(VSocket::ipv6Flag());
  VSocket client;
  EXPECT_EQ(client.init(VSOCKET_TYPE_CLIENT, "no.such.address", nullptr, server.listeningPort()), -1);
  EXPECT_FALSE(VSocket::ipv6Flag());
}

// The writing thread reconnects while the reading thread waits in read: the
// reader gets an error, then reads from the new connection.
TEST(VSocketThread, ReconnectWhileAReaderIsBlocked) {
  PlainPair p;
  std::promise<void> firstDone;
  std::promise<void> reconnected;
  std::promise<pid_t> readerId;
  std::string second;
  std::thread reader([&] {
    readerId.set_value(gettid());
    char got[16];
    EXPECT_EQ(p.client.read(got, 16), -1);
    firstDone.set_value();
    reconnected.get_future().wait();
    EXPECT_EQ(p.client.read(got, 16), 16);
    second.assign(got, 16);
  });
  clonetest::WaitUntilSleeping(readerId.get_future().get());
  // The client reconnects first (the listener's backlog completes the
  // connection); only then does the server accept, which closes its side of
  // the old connection: a peer close seen before the reconnect would be a
  // real end of stream, not the reconnection this test is about.
  EXPECT_EQ(p.client.connectToServer(), 0);
  firstDone.get_future().wait();
  EXPECT_EQ(p.server.acceptClient(), 1);
  reconnected.set_value();
  EXPECT_EQ(p.server.write("0123456789abcdef", 16), 16);
  reader.join();
  EXPECT_EQ(second, "0123456789abcdef");
}

}  // namespace
