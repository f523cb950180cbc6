// Winsock on POSIX sockets. SOCKET is its own unsigned type, as in Winsock,
// so a socket kept in an int or tested with `< 0` does not slip through. The
// calls whose Winsock signature differs from the Berkeley one (char buffers,
// int lengths, option values as const char*) are served as overloads beside
// POSIX's with Winsock's meaning; bind, listen, shutdown, getaddrinfo and
// inet_pton are the system's own and keep their POSIX meaning.
//
// Last errors: WSAGetLastError returns the errno of the thread's last socket
// call, and the WSAE* names below are those errno values, so a logged code
// is the system's own.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "win_types.h"

using SOCKET = uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};
constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

// Always succeeds: POSIX sockets need no start-up.
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
// The errno of the calling thread's last socket call. A shortage of
// descriptors or memory is reported as Winsock reports it: WSAEMFILE for a
// full process or system table, WSAENOBUFS for memory.
int WSAGetLastError();
int closesocket(SOCKET s);

constexpr int WSAEINTR = EINTR;
constexpr int WSAEACCES = EACCES;
constexpr int WSAEADDRINUSE = EADDRINUSE;
constexpr int WSAEFAULT = EFAULT;
constexpr int WSAEINVAL = EINVAL;
constexpr int WSAEMFILE = EMFILE;
constexpr int WSAEWOULDBLOCK = EWOULDBLOCK;
constexpr int WSAENOBUFS = ENOBUFS;
constexpr int WSAENOTCONN = ENOTCONN;

// Shutdown directions under their Windows names.
constexpr int SD_RECEIVE = SHUT_RD;
constexpr int SD_SEND = SHUT_WR;
constexpr int SD_BOTH = SHUT_RDWR;

// WSASocketW: only the flags below are served; the protocol information
// must be null and the group 0. A socket made with WSA_FLAG_NO_HANDLE_INHERIT
// is closed in every program the process starts (close-on-exec); one made
// without it is not, as Windows sockets are inheritable by default.
struct WSAPROTOCOL_INFOW;
using LPWSAPROTOCOL_INFOW = WSAPROTOCOL_INFOW*;
using GROUP = unsigned int;
constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
constexpr DWORD WSA_FLAG_NO_HANDLE_INHERIT = 0x80;
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group, DWORD flags);

// The accepted socket takes the listening socket's inheritance (a listener
// made with WSA_FLAG_NO_HANDLE_INHERIT gives close-on-exec connections).
// INVALID_SOCKET on failure. `addressLength` is in and out, as in POSIX.
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
// 0, or SOCKET_ERROR. A connection matching an installed Traffic Control
// filter is paced from here on, as Windows shapes such a flow from its
// start; when the pacing cannot be applied the connect fails.
int connect(SOCKET s, const sockaddr* address, int addressLength);
int getsockname(SOCKET s, sockaddr* address, int* addressLength);

// Sends never raise SIGPIPE: a peer that has gone makes the send fail, as
// on Windows. Both return the byte count or SOCKET_ERROR; recv 0 when the
// peer closed.
int send(SOCKET s, const char* buffer, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);

// Winsock's option values. SO_RCVTIMEO and SO_SNDTIMEO take a DWORD of
// milliseconds (0: no limit); other options pass through with their value.
// SOCKET_ERROR (WSAEFAULT) when the value is shorter than the option needs.
int setsockopt(SOCKET s, int level, int option, const char* value, int valueLength);

// FIONBIO: *argument non-zero makes the socket non-blocking, zero blocking.
// Other commands fail with WSAEINVAL.
int ioctlsocket(SOCKET s, long command, u_long* argument);

// SIO_KEEPALIVE_VALS: keepalive on or off, the idle time before the first
// probe and the time between probes (milliseconds, served in whole seconds,
// rounded up). The connection fails after 10 unanswered probes, the count
// Windows uses. Other codes fail with WSAEINVAL; overlapped calls are not
// served (both pointers must be null).
struct tcp_keepalive {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};
constexpr DWORD SIO_KEEPALIVE_VALS = 0x98000004;
struct WSAOVERLAPPED;
using LPWSAOVERLAPPED = WSAOVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD transferred, LPWSAOVERLAPPED overlapped,
                                                    DWORD flags);
int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
             LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);

// Readiness of sockets: poll's flags (POLLIN, POLLOUT) under Winsock's
// structure. Returns the number of ready entries, 0 at the timeout
// (milliseconds, -1 waits), SOCKET_ERROR on failure.
struct WSAPOLLFD {
  SOCKET fd;
  short events;
  short revents;
};
int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout);
