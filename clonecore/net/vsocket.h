// VSocket: the byte stream of the clone protocol over one TCP connection,
// IPv4 or IPv6, as a client or as a listening server with one connection at a
// time. SSLStream puts TLS on top with the same virtual interface, so users
// hold a VSocket pointer and never ask which one they have.
//
// Threads: one thread may write while another reads. Reconnecting
// (connectToServer, acceptClient, CloseSocket) may run while the other thread
// is inside read: that read then fails with -1 and the next read uses the new
// connection. CloseSocket may also run while another thread is inside
// connectToServer: the TCP connect or TLS handshake under way then fails with
// -1 (a connect that reaches its socket only after the call is not touched;
// a caller that must end it calls again). The descriptor of a connection is
// closed only when no thread uses it any more, so a reader never ends up on
// another connection's socket.
//
// Writes never raise a signal (Winsock's send does not); the host's signal
// handling is left alone. Sockets are not inherited by programs the process
// starts.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "winsock.h"

constexpr int VSOCKET_TYPE_CLIENT = 0;
constexpr int VSOCKET_TYPE_SERVER = 1;
constexpr int kSocketChunkSize = 65536;  // bytes per send
constexpr int kListenBacklog = 5;
// Keepalive of accepted connections: probes after 30 s of silence, every
// 3 s; the system gives the connection up after 10 unanswered (Windows' own
// count), 60 s after the peer went silent.
constexpr ULONG kKeepaliveIdleMs = 30000;
constexpr ULONG kKeepaliveIntervalMs = 3000;

// One connected socket, shared by the threads inside a stream.
class StreamConnection {
 public:
  explicit StreamConnection(SOCKET s) : m_socket(s) {}
  virtual ~StreamConnection();  // closes the socket
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  SOCKET fd() const { return m_socket; }
  // Marks the connection closed here and shuts the socket down, which wakes
  // a thread blocked on it. The descriptor stays open until destruction.
  void Shutdown();
  bool closing() const { return m_closing.load(); }

 private:
  const SOCKET m_socket;
  std::atomic<bool> m_closing{false};
};

class VSocket {
 public:
  VSocket();
  virtual ~VSocket();
  VSocket(const VSocket&) = delete;
  VSocket& operator=(const VSocket&) = delete;

  // Stores type, peer address (client) or family selector "0.0.0.0"/"::"
  // (server) and port, selects the process's address family from the
  // address, then connects (type 0) or listens (type 1). 0 or -1.
  virtual int init(int type, const char* ip, const char* password, int port);
  // Sends all `length` bytes in chunks of at most 65,536. Returns length,
  // 0 when the peer closed, -1 on an error; never a partial count.
  virtual int write(const char* buffer, int length);
  // Receives exactly `length` bytes. Returns length, 0 when the peer closed,
  // -1 on an error, when there is no connection or when the connection was
  // closed here meanwhile.
  virtual int read(char* buffer, int length);
  // One receive of at most `length` bytes: its count, 0 when the peer closed
  // or there is no connection, -1 on an error.
  virtual int readSize(char* buffer, int length);
  virtual int connectToServer();   // 0 or -1
  // Closes the current connection, then accepts the next one (TLS: its
  // handshake and certificate check too). 1 ok, 0 error.
  int acceptClient();
  // Server: whether a peer waits to be accepted, waiting up to `timeoutMs`.
  bool clientWaiting(int timeoutMs);
  // Server: accepts one connection (TLS: handshake and certificate check)
  // and keeps it aside; the current connection is not touched. 1 ok, 0
  // error. Then useAccepted() closes the current connection and makes the
  // one kept aside current. One thread at a time calls these.
  virtual int acceptAside();
  void useAccepted();
  // Closes the current connection and ends a connect under way; 0. The
  // listening socket stays open.
  virtual int CloseSocket();
  virtual int setIpv6Flag();       // 0, or -1 for an address of neither family

  // The port the listening socket is bound to (useful after init on port 0);
  // -1 when not listening.
  int listeningPort() const;
  // The socket error of the last listen that failed (socket, bind or
  // listen); 0 when the last listen succeeded or none was tried.
  int listenError() const { return m_listenError; }
  // The process-wide address family: true for IPv6.
  static bool ipv6Flag();

 protected:
  int initServer();
  // Stores type, address and port and selects the address family from the
  // address: the part of init shared by the plain and the TLS stream.
  void storeEndpoint(int type, const char* ip, int port);
  // A socket of the process's family connected to ip:port, or INVALID_SOCKET
  // (logged). `who` names the class in the log lines.
  SOCKET connectSocket(const char* who);
  // Waits for one connection on the listening socket.
  SOCKET acceptSocket();

  std::shared_ptr<StreamConnection> connection() const;
  void setConnection(std::shared_ptr<StreamConnection> connection);
  std::shared_ptr<StreamConnection> takeConnection();
  void setAccepted(std::shared_ptr<StreamConnection> connection) { m_accepted = std::move(connection); }
  // The connecting thread: `s` is the socket its TCP connect or TLS
  // handshake waits on (INVALID_SOCKET: none any more). A registered socket
  // is closed only after it was given up. False when endConnecting shut the
  // registered socket down since it was registered.
  bool setConnecting(SOCKET s);
  // CloseSocket: shuts the socket of a connect under way down, if any.
  void endConnecting();

  SOCKET m_listenSocket = INVALID_SOCKET;
  char m_ip[64] = {};
  int m_port = 0;
  int m_type = 0;
  int m_listenError = 0;

 private:
  mutable std::mutex m_connectionLock;  // guards the three members below only
  std::shared_ptr<StreamConnection> m_connection;  // the connected socket
  SOCKET m_connecting = INVALID_SOCKET;  // the socket of a connect under way (setConnecting)
  bool m_connectEnded = false;           // endConnecting shut m_connecting down
  // Accepted by acceptAside, not yet current; the accepting thread's alone.
  std::shared_ptr<StreamConnection> m_accepted;
};
