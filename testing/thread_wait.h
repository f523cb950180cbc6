// Waiting for another thread of the test to block, for tests that must act
// while a thread is inside a blocking call.
#pragma once

#include <sys/types.h>

namespace clonetest {

// Waits until thread `tid` (its gettid()) sleeps in the kernel, that is,
// inside the blocking call it was started for. A fixed pause instead would
// let a late thread reach the call only after the test went on.
void WaitUntilSleeping(pid_t tid);

}  // namespace clonetest
