// A network of its own for a test process that binds a fixed port: the
// process (and every program it starts later) moves into a new network
// namespace with only the loopback interface, up.
#pragma once

namespace clonetest {

// True when the process now has its own network. Needs root; without it the
// process stays on the host's network and false is returned.
bool EnterPrivateNetwork();

}  // namespace clonetest
