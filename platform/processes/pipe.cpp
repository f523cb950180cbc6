/*
 * Serves anonymous pipe ends behind handles. CreatePipe makes both descriptors close-on-exec and
 * registers each as a PipeEnd that owns it. Read and Write map end-of-file and a gone reader to
 * Windows errors. PeekNamedPipe reports the waiting byte count without reading anything.
 */
#include "pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

PipeEnd::~PipeEnd() { close(fd_); }

BOOL PipeEnd::Read(void* buffer, DWORD size, DWORD* done) {
  for (;;) {
    const ssize_t n = read(fd_, buffer, size);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno();
      return FALSE;
    }
    // Zero bytes for a non-zero request means end-of-file, when every writer has closed. A
    // zero-size read succeeds with 0.
    if (n == 0 && size > 0) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    if (done) *done = static_cast<DWORD>(n);
    return TRUE;
  }
}

// SIGPIPE is blocked on this thread while writing; one raised by the write
// is taken off the thread again before the mask comes back.
BOOL PipeEnd::Write(const void* buffer, DWORD size, DWORD* done) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigpending(&pending);
  // The pending state is noted before writing, so a SIGPIPE that was already pending is not taken
  // away below.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  DWORD written = 0;
  int error = 0;
  // Partial writes are continued until the whole block is written or an error stops it.
  while (written < size) {
    const ssize_t n = write(fd_, static_cast<const char*>(buffer) + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    written += static_cast<DWORD>(n);
  }
  // Only the SIGPIPE this write raised is consumed, with a zero timeout so that the wait never
  // blocks. Restoring the mask first would deliver it and end the process.
  if (error == EPIPE && !wasPending) {
    const timespec zero{};
    sigtimedwait(&pipeSignal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // On failure too, `done` gets the bytes written before the error.
  if (done) *done = written;
  if (error != 0) {
    SetLastError(error == EPIPE ? ERROR_NO_DATA : ErrorFromErrno(error));
    return FALSE;
  }
  return TRUE;
}

}  // namespace platform

BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, SECURITY_ATTRIBUTES*, DWORD) {
  if (readPipe == nullptr || writePipe == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  // Size and attributes are not used. Both ends are close-on-exec from the start.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  *readPipe = platform::RegisterHandle(std::make_shared<platform::PipeEnd>(fds[0]));
  *writePipe = platform::RegisterHandle(std::make_shared<platform::PipeEnd>(fds[1]));
  return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD, LPDWORD read, LPDWORD available, LPDWORD leftThisMessage) {
  // The outputs are zeroed first, so a caller sees 0 on every failure path.
  if (read) *read = 0;
  if (leftThisMessage) *leftThisMessage = 0;
  if (available) *available = 0;
  if (buffer != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto end = platform::LookupHandleAs<platform::PipeEnd>(pipe);
  if (!end) return FALSE;
  int waiting = 0;
  if (ioctl(end->fd(), FIONREAD, &waiting) != 0) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  // With nothing waiting, a zero-timeout poll tells whether every writer has closed (POLLHUP).
  // Bytes still waiting are reported even after the writers have gone.
  if (waiting == 0) {
    pollfd p{end->fd(), POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
  }
  if (available) *available = static_cast<DWORD>(waiting);
  return TRUE;
}
