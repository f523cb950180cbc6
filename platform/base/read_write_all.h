// Moving every byte of a buffer through a file descriptor: the layer's one
// "write everything" and one "read everything" loop. A short transfer goes
// on where it stopped, and a call interrupted by a signal is made again.
// Only read, write, pread and pwrite are called (safe in a signal handler);
// after a failure errno is left as the failing call set it.
#pragma once

#include <cstdint>

namespace platform {

// What the writes below return when a call wrote no byte at all.
constexpr int kWroteNothing = -1;

// Writes `length` bytes at `offset` (pwrite). Returns 0 when everything was
// written; otherwise the errno of the call that failed, or kWroteNothing.
// *written (when not null) counts the bytes written either way.
int WriteAllAt(int fd, const void* data, uint64_t length, uint64_t offset, uint64_t* written = nullptr);
// The same at the descriptor's position (write): for append-mode
// descriptors, pipes and files written from their start.
int WriteAll(int fd, const void* data, uint64_t length, uint64_t* written = nullptr);

// Reads `length` bytes at `offset` (pread), stopping early only at the end
// of the file. Returns 0 when it read everything or met the end (then
// *got < length); otherwise the errno of the call that failed. *got (when
// not null) counts the bytes read either way.
int ReadAllAt(int fd, void* data, uint64_t length, uint64_t offset, uint64_t* got = nullptr);
// The same at the descriptor's position (read).
int ReadAll(int fd, void* data, uint64_t length, uint64_t* got = nullptr);

}  // namespace platform
