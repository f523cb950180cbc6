// Winsock on POSIX sockets: the few names Windows adds to the Berkeley
// socket interface (SOCKET, closesocket, WSAStartup, WSAGetLastError, ...).
// socket, bind, listen, accept, connect, send, recv, setsockopt, getaddrinfo
// and inet_pton are the system's own and keep their POSIX meaning.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "win_types.h"

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};
constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

// Always succeeds: POSIX sockets need no start-up.
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
// The errno of the calling thread's last socket call.
int WSAGetLastError();
int closesocket(SOCKET s);

// Shutdown directions under their Windows names.
constexpr int SD_RECEIVE = SHUT_RD;
constexpr int SD_SEND = SHUT_WR;
constexpr int SD_BOTH = SHUT_RDWR;

// Readiness of sockets: poll's structure and flags (POLLIN, POLLOUT) under
// Winsock's names. Returns the number of ready entries, 0 at the timeout
// (milliseconds, -1 waits), SOCKET_ERROR on failure.
using WSAPOLLFD = pollfd;
int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout);
