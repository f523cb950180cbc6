#include "winsock.h"

#include <cerrno>

int WSAStartup(WORD version, WSADATA* data) {
  if (data) {
    data->wVersion = version;
    data->wHighVersion = version;
  }
  return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() { return errno; }

int closesocket(SOCKET s) { return close(s); }

int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout) {
  const int ready = poll(fds, count, timeout);
  return ready < 0 ? SOCKET_ERROR : ready;
}
