// Linked into the system's programs, never into a library: gives the process
// from its start what Winsock gives a Windows program, a send on a
// connection the peer has closed fails with an error instead of ending the
// process. A library leaves its host's signal handling alone.
#include <signal.h>

namespace {

__attribute__((constructor)) void ProgramStarts() { signal(SIGPIPE, SIG_IGN); }

}  // namespace
