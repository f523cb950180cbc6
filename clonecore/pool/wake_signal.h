// WakeSignal: lets a thread that polls (an empty queue, a full block pool)
// sleep until another thread reports progress, instead of a fixed pause.
// Notify marks the signal and wakes the waiter; Wait returns at once when it
// is marked, else when notified or after `ms`, and clears the mark. One
// waiter per signal; the timeout keeps a polling loop's flag checks going.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Notify();
  // True when woken by Notify (now or earlier), false after the timeout.
  bool Wait(uint32_t ms);

 private:
  std::mutex mutex_;  // guards marked_
  std::condition_variable changed_;
  bool marked_ = false;
};
