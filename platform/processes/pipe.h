// Anonymous pipes behind HANDLE values. Both ends are close-on-exec: a child
// gets a pipe end only as one of its standard handles (CreateProcessA).
// ReadFile and WriteFile serve pipe handles:
//   - a read blocks until data arrives; once every writer has closed the
//     pipe and it is empty, it fails with ERROR_BROKEN_PIPE;
//   - a write returns only after the whole block is written; with no reader
//     left it fails with ERROR_NO_DATA (no SIGPIPE reaches the process).
#pragma once

#include "handle.h"
#include "win_types.h"

constexpr DWORD ERROR_NO_DATA = 232;

// `size` is a hint and may be 0.
BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, SECURITY_ATTRIBUTES* attributes, DWORD size);

// Without copying: `available` (when given) receives the bytes waiting in a
// pipe's read end. Fails with ERROR_BROKEN_PIPE when the pipe is empty and
// every writer has closed it. `buffer` must be null.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available, LPDWORD leftThisMessage);

namespace platform {

// One end of a pipe; owns its descriptor.
class PipeEnd : public KernelObject {
 public:
  explicit PipeEnd(int fd) : fd_(fd) {}
  ~PipeEnd() override;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  int fd() const { return fd_; }
  BOOL Read(void* buffer, DWORD size, DWORD* done);
  BOOL Write(const void* buffer, DWORD size, DWORD* done);

 private:
  const int fd_;
};

}  // namespace platform
