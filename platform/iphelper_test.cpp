/*
 * Checks GetIfTable against the running system. The names and indices it returns must agree with
 * the kernel's if_nametoindex and come sorted by index, and the loopback must be present and
 * operational. The size protocol must reject a null size and a short buffer. The loopback's
 * received-octet counter must grow by at least the bytes sent over a local TCP connection.
 */
#include "iphelper.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<MIB_IFROW> ReadTable() {
  ULONG size = 0;
  // The first call asks only for the size; the buffer is then made that large, and the second call
  // fills it.
  EXPECT_EQ(GetIfTable(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IFTABLE*>(buffer.data());
  EXPECT_EQ(GetIfTable(table, &size, TRUE), NO_ERROR);
  return std::vector<MIB_IFROW>(table->table, table->table + table->dwNumEntries);
}

std::string Name(const MIB_IFROW& row) {
  std::string name;
  // Names are read back one wide character at a time up to the terminator, narrowing each
  // character to a byte.
  for (size_t i = 0; i < MAX_INTERFACE_NAME_LEN && row.wszName[i] != 0; ++i) name.push_back(static_cast<char>(row.wszName[i]));
  return name;
}

// Sends `bytes` over a loopback TCP connection and reads them back.
void SendOverLoopback(size_t bytes) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zero port lets the kernel choose a free one, which getsockname then reads back into addr
  // for connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const int server = accept(listener, nullptr, nullptr);
  std::vector<char> chunk(65536, 'x');
  size_t sent = 0, received = 0;
  // Sending and receiving alternate in one thread, with each send at most 64 KiB and each recv
  // taking what has arrived, so no second thread is needed to drain the server side.
  while (received < bytes) {
    if (sent < bytes) {
      const ssize_t n = send(client, chunk.data(), std::min(chunk.size(), bytes - sent), 0);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
    const ssize_t r = recv(server, chunk.data(), chunk.size(), 0);
    ASSERT_GT(r, 0);
    received += static_cast<size_t>(r);
  }
  close(client);
  close(server);
  close(listener);
}

TEST(IpHelperTest, RowsMatchTheSystemInterfacesSortedByIndex) {
  const auto rows = ReadTable();
  ASSERT_FALSE(rows.empty());
  bool sawLoopback = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(rows[i - 1].dwIndex, rows[i].dwIndex);
    }
    const std::string name = Name(rows[i]);
    // The kernel's own name-to-index mapping is the oracle.
    EXPECT_EQ(if_nametoindex(name.c_str()), rows[i].dwIndex) << name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows[i].bDescr), rows[i].dwDescrLen), name);
    if (name == "lo") {
      sawLoopback = true;
      EXPECT_EQ(rows[i].dwType, IF_TYPE_SOFTWARE_LOOPBACK);
      EXPECT_EQ(rows[i].dwOperStatus, IF_OPER_STATUS_OPERATIONAL);
    }
  }
  EXPECT_TRUE(sawLoopback);
}

TEST(IpHelperTest, SmallBufferAndMissingSize) {
  EXPECT_EQ(GetIfTable(nullptr, nullptr, FALSE), ERROR_INVALID_PARAMETER);
  MIB_IFTABLE one{};
  ULONG size = 4;  // too small even for the count
  EXPECT_EQ(GetIfTable(&one, &size, FALSE), ERROR_INSUFFICIENT_BUFFER);
  // The reported size reserves room for at least one row, so it is at least sizeof(MIB_IFTABLE).
  EXPECT_GE(size, sizeof(MIB_IFTABLE));
}

TEST(IpHelperTest, LoopbackReceivedOctetsCountTraffic) {
  auto loopback = [] {
    for (const auto& row : ReadTable()) {
      if (Name(row) == "lo") return row.dwInOctets;
    }
    return DWORD{0};
  };
  const DWORD before = loopback();
  // 4 MiB is 4,194,304 bytes. The counter also counts headers and acknowledgements, so its growth
  // should be at least this much.
  constexpr size_t kBytes = 4 * 1024 * 1024;
  SendOverLoopback(kBytes);
  const DWORD after = loopback();
  EXPECT_GE(static_cast<DWORD>(after - before), kBytes);  // unsigned difference survives a wrap
}

}  // namespace
