// Waiting for another thread of the test to block, for tests that must act
// while a thread is inside a blocking call.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace clonetest {

// Waits until thread `tid` (its gettid()) sleeps in the kernel, that is,
// inside the blocking call it was started for. A fixed pause instead would
// let a late thread reach the call only after the test went on.
void WaitUntilSleeping(pid_t tid);
// The same, but gives up (returns false) once `finished` is set, for a call
// that a broken build might not block in.
bool WaitUntilSleeping(pid_t tid, const std::atomic<bool>& finished);

}  // namespace clonetest
