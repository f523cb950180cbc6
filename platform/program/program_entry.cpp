// Linked into every program of the system, never into a library: gives the
// process from its start what Winsock gives a Windows program, a send on a
// connection the peer has closed (or a write to a pipe nobody reads) fails
// with an error instead of ending the process. A library leaves its host's
// signal handling alone. Runs before every other start-up code of the
// program (the lowest priority a program may use).
#include <signal.h>

namespace {

__attribute__((constructor(101))) void ProgramStarts() { signal(SIGPIPE, SIG_IGN); }

}  // namespace
