/*
 * Carries a byte stream over one Winsock TCP connection, as a client that connects or a server
 * that listens and accepts. init stores the endpoint, derives the process-wide address family from
 * the address text, then connects or binds and listens. The current connection is a shared_ptr
 * swapped under a mutex: read and write copy it, so a descriptor is closed only when the last
 * thread holding it lets go, while CloseSocket merely shuts it down to wake blocked calls. A
 * connect in progress registers its socket through setConnecting, so CloseSocket on another thread
 * can shut that socket down and make the connect fail.
 */
#include "vsocket.h"

#include <algorithm>
#include <cstring>

#include "log_writer.h"

namespace {

// Set by every successful setIpv6Flag, so the last init of any VSocket decides the family that
// later connects and listens of all instances use.
std::atomic<bool> g_ipv6{false};  // one address family for all streams of the process

// Upper bound of one wait in write on a full send buffer; after each wait the loop checks closing
// again.
constexpr int kPollSliceMs = 1000;

// A TCP socket of the family that programs the process starts do not
// inherit.
SOCKET NewSocket(bool v6) {
  return WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Winsock's option value for a BOOL option.
int SetFlag(SOCKET s, int level, int option) {
  const BOOL on = TRUE;
  return setsockopt(s, level, option, reinterpret_cast<const char*>(&on), sizeof(on));
}

}  // namespace

// Runs when the last shared_ptr copy is released, so a thread still inside send or recv keeps a
// valid descriptor.
StreamConnection::~StreamConnection() {
  if (m_socket != INVALID_SOCKET) closesocket(m_socket);
}

void StreamConnection::Shutdown() {
  // The flag is stored before the shutdown, so a thread woken by it already sees closing and read
  // reports -1 rather than a peer close.
  m_closing.store(true);
  if (m_socket != INVALID_SOCKET) shutdown(m_socket, SD_BOTH);
}

VSocket::VSocket() {
  WSADATA data;
  // Each instance starts Winsock and its destructor cleans up once; a failure is only logged, and
  // later socket calls then fail.
  const int ret = WSAStartup(MAKEWORD(2, 2), &data);
  if (ret != 0) LOG_ERROR("WSAStartup failed!,%d", ret);
}

VSocket::~VSocket() {
  takeConnection().reset();
  if (m_listenSocket != INVALID_SOCKET) {
    closesocket(m_listenSocket);
    m_listenSocket = INVALID_SOCKET;
  }
  LOG_INFO("~VSocket");
  WSACleanup();
}

bool VSocket::ipv6Flag() { return g_ipv6.load(); }

std::shared_ptr<StreamConnection> VSocket::connection() const {
  std::lock_guard<std::mutex> hold(m_connectionLock);
  return m_connection;
}

void VSocket::setConnection(std::shared_ptr<StreamConnection> connection) {
  std::lock_guard<std::mutex> hold(m_connectionLock);
  m_connection = std::move(connection);
}

// Example: the connecting thread registers s; CloseSocket runs endConnecting, which shuts s down
// and sets the flag; connect fails, and setConnecting(INVALID_SOCKET) then returns false.
// Registering also clears the flag.
bool VSocket::setConnecting(SOCKET s) {
  std::lock_guard<std::mutex> hold(m_connectionLock);
  const bool ended = m_connectEnded;
  m_connecting = s;
  m_connectEnded = false;
  return !ended;
}

void VSocket::endConnecting() {
  std::lock_guard<std::mutex> hold(m_connectionLock);
  // With nothing registered the call does nothing, so a CloseSocket that comes before a connect
  // registers its socket leaves that connect alone.
  if (m_connecting == INVALID_SOCKET) return;
  // A shut-down socket wakes its connect or handshake, which then fails.
  shutdown(m_connecting, SD_BOTH);
  m_connectEnded = true;
}

std::shared_ptr<StreamConnection> VSocket::takeConnection() {
  std::lock_guard<std::mutex> hold(m_connectionLock);
  std::shared_ptr<StreamConnection> old = std::move(m_connection);
  m_connection.reset();
  return old;
}

// The password is not used by the plain stream.
int VSocket::init(int type, const char* ip, const char*, int port) {
  LOG_INFO("Initialize VSocket");
  storeEndpoint(type, ip, port);
  if (type == VSOCKET_TYPE_CLIENT) return connectToServer();
  if (type == VSOCKET_TYPE_SERVER) return initServer();
  LOG_ERROR("Unknown socket type[%d]", type);
  return -1;
}

void VSocket::storeEndpoint(int type, const char* ip, int port) {
  m_type = type;
  // A null ip keeps the stored address, and the family is derived from it again.
  if (ip) {
    memset(m_ip, 0, sizeof(m_ip));
    strncpy(m_ip, ip, sizeof(m_ip) - 1);
  }
  // The result is ignored: an address of neither family leaves g_ipv6 as the last successful init
  // set it.
  setIpv6Flag();
  m_port = port;
}

int VSocket::setIpv6Flag() {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, m_ip, &v4) == 1) {
    g_ipv6.store(false);
    LOG_INFO("Using Ipv4 for migration");
    return 0;
  }
  if (inet_pton(AF_INET6, m_ip, &v6) == 1) {
    g_ipv6.store(true);
    LOG_INFO("Using Ipv6 for migration");
    return 0;
  }
  LOG_ERROR("Invalid Ip address!");
  return -1;
}

int VSocket::initServer() {
  const bool v6 = g_ipv6.load();
  // A repeated init closes the earlier listener before opening a new one.
  if (m_listenSocket != INVALID_SOCKET) {
    closesocket(m_listenSocket);
    m_listenSocket = INVALID_SOCKET;
  }
  m_listenError = 0;
  const SOCKET s = NewSocket(v6);
  if (s == INVALID_SOCKET) {
    m_listenError = WSAGetLastError();
    LOG_ERROR("socket failed, %d %d", static_cast<int>(s), m_listenError);
    return -1;
  }
  // A new receiver binds the port right after the previous one ended.
  SetFlag(s, SOL_SOCKET, SO_REUSEADDR);
  int bound;
  if (v6) {
    LOG_ERROR("socket 66666666, %d", static_cast<int>(s));
    // Explicitly IPv6 only: the process uses one family.
    SetFlag(s, IPPROTO_IPV6, IPV6_V6ONLY);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(m_port));
    bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (bound != 0) {
    m_listenError = WSAGetLastError();
    LOG_ERROR("bind failed,%d", m_listenError);
    closesocket(s);
    return -1;
  }
  // Up to kListenBacklog connections completed by the system wait here until accepted.
  if (listen(s, kListenBacklog) != 0) {
    m_listenError = WSAGetLastError();
    LOG_ERROR("listen failed,%d", m_listenError);
    closesocket(s);
    return -1;
  }
  m_listenSocket = s;
  return 0;
}

int VSocket::listeningPort() const {
  if (m_listenSocket == INVALID_SOCKET) return -1;
  sockaddr_storage addr{};
  int len = sizeof(addr);
  if (getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  // The family comes from the returned address, not from g_ipv6, which a later init may have
  // changed.
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

SOCKET VSocket::connectSocket(const char* who) {
  const bool v6 = g_ipv6.load();
  const SOCKET s = NewSocket(v6);
  if (s == INVALID_SOCKET) {
    LOG_ERROR("socket failed,%d %d", static_cast<int>(s), WSAGetLastError());
    return INVALID_SOCKET;
  }
  LOG_INFO("Connect target vm port:%d", m_port);
  sockaddr_storage addr{};
  int len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(m_port));
    // IPv6 text is checked here; the IPv4 branch takes inet_addr's result unchecked, and connect
    // decides.
    if (inet_pton(AF_INET6, m_ip, &a->sin6_addr) != 1) {
      LOG_ERROR("SSLStream: invalid ipv6 address");
      closesocket(s);
      return INVALID_SOCKET;
    }
    len = sizeof(*a);
    LOG_INFO("%s: ipv6 connecting...", who);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(m_port));
    a->sin_addr.s_addr = inet_addr(m_ip);
    len = sizeof(*a);
    LOG_INFO("%s: ipv4 connecting...", who);
  }
  // A traffic limit installed for the stream shapes every connection from
  // its connect on (Traffic Control).
  setConnecting(s);
  const int result = connect(s, reinterpret_cast<sockaddr*>(&addr), len);
  if (result != 0) LOG_ERROR("%s: Connect fail, connectResult = %d,%d", who, result, WSAGetLastError());
  // Unregistering under the lock means endConnecting can no longer shut s down; if it already did,
  // even a successful connect is dropped.
  const bool ended = !setConnecting(INVALID_SOCKET);
  if (ended) LOG_ERROR("%s: the connect was ended locally", who);
  if (result != 0 || ended) {
    // s is closed only after it was unregistered, so endConnecting never shuts down a closed
    // descriptor.
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

SOCKET VSocket::acceptSocket() {
  while (true) {
    // The listening socket is not inheritable, and neither is what it accepts.
    const SOCKET s = accept(m_listenSocket, nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // A peer that vanishes without a close must not hold a reader forever.
      tcp_keepalive keepalive{1, kKeepaliveIdleMs, kKeepaliveIntervalMs};
      DWORD returned = 0;
      if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof(keepalive), nullptr, 0, &returned, nullptr, nullptr) !=
          0) {
        LOG_ERROR("keepalive cannot be set on an accepted socket: %d", WSAGetLastError());
      }
      return s;
    }
    // Only an interrupted accept is retried; other errors return INVALID_SOCKET, which acceptAside
    // logs.
    if (WSAGetLastError() != WSAEINTR) return s;
  }
}

int VSocket::connectToServer() {
  // A reader blocked on the old connection wakes with -1, and its next read takes the new
  // connection from connection().
  CloseSocket();
  const SOCKET s = connectSocket("VSocket");
  if (s == INVALID_SOCKET) return -1;
  LOG_ERROR("Connect success connectResult=%d", 0);
  setConnection(std::make_shared<StreamConnection>(s));
  return 0;
}

int VSocket::acceptClient() {
  // Unlike acceptAside followed by useAccepted, this leaves no current connection while accept
  // blocks.
  CloseSocket();
  if (acceptAside() != 1) return 0;
  useAccepted();
  return 1;
}

bool VSocket::clientWaiting(int timeoutMs) {
  if (m_listenSocket == INVALID_SOCKET) return false;
  WSAPOLLFD p{m_listenSocket, POLLIN, 0};
  // A timeout gives 0 and an error -1; both count as no waiting peer.
  const int n = WSAPoll(&p, 1, timeoutMs);
  return n > 0 && (p.revents & POLLIN) != 0;
}

int VSocket::acceptAside() {
  const SOCKET s = acceptSocket();
  if (s == INVALID_SOCKET) {
    LOG_ERROR("accept failed %d", WSAGetLastError());
    return 0;
  }
  setAccepted(std::make_shared<StreamConnection>(s));
  LOG_INFO("Accepted a socket connection successfully.");
  return 1;
}

void VSocket::useAccepted() {
  // m_accepted belongs to the accepting thread alone, so it is read without the lock.
  std::shared_ptr<StreamConnection> next = std::move(m_accepted);
  m_accepted.reset();
  if (!next) return;
  CloseSocket();
  setConnection(std::move(next));
}

int VSocket::CloseSocket() {
  // The connect in progress is ended first, then the current connection is removed and shut down;
  // copies other threads hold keep the descriptor open until they drop them.
  endConnecting();
  std::shared_ptr<StreamConnection> old = takeConnection();
  if (old) old->Shutdown();
  return 0;
}

int VSocket::write(const char* buffer, int length) {
  // Zero length returns 0 before any other check, even with a null buffer or no connection.
  if (length == 0) return 0;
  if (!buffer || length < 0) return -1;
  const std::shared_ptr<StreamConnection> conn = connection();
  if (!conn) {
    LOG_ERROR("link broken!error %d", WSAENOTCONN);
    return -1;
  }
  int done = 0;
  while (done < length) {
    // Example: 200000 bytes go as chunks of 65536, 65536, 65536 and 3392.
    const int chunk = std::min(kSocketChunkSize, length - done);
    int sent = 0;
    // A short send is completed, never reported as a smaller success.
    while (sent < chunk) {
      const int n = send(conn->fd(), buffer + done + sent, chunk - sent, 0);
      if (n > 0) {
        sent += n;
        continue;
      }
      // A send that returns 0 is taken as the peer closing.
      if (n == 0) {
        LOG_ERROR("link broken!peer close  %d", WSAGetLastError());
        return 0;
      }
      const int err = WSAGetLastError();
      if (err == WSAEINTR && !conn->closing()) continue;
      // The poll result is ignored: after at most kPollSliceMs the send is retried, and once
      // closing is set the error falls through to -1.
      if (err == WSAEWOULDBLOCK && !conn->closing()) {
        WSAPOLLFD p{conn->fd(), POLLOUT, 0};
        WSAPoll(&p, 1, kPollSliceMs);
        continue;
      }
      // Other errors, such as a reset by the peer, end the write with -1 and lose the count
      // already sent.
      LOG_ERROR("link broken!error %d", err);
      return -1;
    }
    done += chunk;
  }
  return length;
}

int VSocket::read(char* buffer, int length) {
  if (length == 0) return 0;
  if (!buffer || length < 0) return -1;
  const std::shared_ptr<StreamConnection> conn = connection();
  if (!conn) return -1;
  int done = 0;
  while (done < length) {
    // recv may return less than asked; e.g. 16 bytes arriving as 10 and 6 take two passes.
    const int n = recv(conn->fd(), buffer + done, length - done, 0);
    if (n > 0) {
      done += n;
      continue;
    }
    // Checked before the n == 0 case, so a local CloseSocket yields -1 whether recv returned 0 or
    // an error.
    if (conn->closing()) {
      LOG_ERROR("link broken! connection closed locally");
      return -1;
    }
    // End of stream before length bytes returns 0; the bytes received so far stay in buffer
    // uncounted.
    if (n == 0) {
      LOG_ERROR("link broken! peer close %d", WSAGetLastError());
      return 0;
    }
    const int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    LOG_ERROR("link broken! error %d", err);
    return -1;
  }
  return length;
}

int VSocket::readSize(char* buffer, int length) {
  // The connection is checked before the arguments, so no connection returns 0 even for a null
  // buffer.
  const std::shared_ptr<StreamConnection> conn = connection();
  if (!conn) {
    LOG_ERROR("Socket is invalid");
    return 0;
  }
  // Zero length returns 0; a null buffer or a negative length returns -1.
  if (!buffer || length <= 0) return length == 0 ? 0 : -1;
  while (true) {
    const int n = recv(conn->fd(), buffer, length, 0);
    // Returns whatever one recv brought, e.g. 1 of 8 requested.
    if (n > 0) return n;
    if (n == 0) {
      LOG_ERROR("link broken! peer close %d", WSAGetLastError());
      return 0;
    }
    const int err = WSAGetLastError();
    // closing only stops the retry of an interrupted recv; after a local CloseSocket the result is
    // whatever recv reports, 0 or -1.
    if (err == WSAEINTR && !conn->closing()) continue;
    LOG_ERROR("link broken! error %d", err);
    return -1;
  }
}
