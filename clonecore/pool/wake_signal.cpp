/*
 * Keeps the mark as a mutex-guarded flag; the predicate form of wait_for ignores spurious wakeups
 * and sees marks set before waiting.
 */
#include "wake_signal.h"

#include <chrono>

void WakeSignal::Notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    marked_ = true;
  }
  changed_.notify_one();
}

bool WakeSignal::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool woken = changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return marked_; });
  marked_ = false;
  return woken;
}
