// Another process of the same machine for tests of state shared across
// processes.
#pragma once

#include <functional>

namespace clonetest {

// Runs `body` in a forked child and returns its exit status: 0 when it
// returned true, 1 when false, -1 when the child did not exit normally.
int InChild(const std::function<bool()>& body);

}  // namespace clonetest
