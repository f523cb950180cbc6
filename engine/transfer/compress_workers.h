// The compression workers of a clone job's data phase: threads that
// compress the groups of the blocks the sender hands them, while the sender
// writes the block before. The sender compresses groups of the block it
// waits for too; with no threads it compresses every group itself.
//
// Ownership: the job owns the workers and the tickets (one per output
// buffer). A ticket's message, its block and its output buffer must stay
// until Wait returned for it or Cancel returned. One lock guards the queue
// and every ticket's counts; the message's bytes are touched only by the one
// thread that took a group, and read by the sender after Wait saw the
// group done (under the lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kzp_parallel_encoder.h"

// One block in compression: its message and how far its groups are.
struct CompressTicket {
  KzpEncodedMessage message;
  uint32_t next = 0;     // the next group to hand out
  uint32_t running = 0;  // groups being compressed now
  uint32_t done = 0;     // groups compressed, failed or dropped
  bool failed = false;   // a group failed or was dropped
};

class CompressWorkers {
 public:
  enum class Outcome { kCompressed, kFailed, kGaveUp };

  CompressWorkers() = default;
  ~CompressWorkers();
  CompressWorkers(const CompressWorkers&) = delete;
  CompressWorkers& operator=(const CompressWorkers&) = delete;

  // Starts `threads` threads (0: none). False when one cannot be started;
  // those started are stopped again.
  bool Start(uint32_t threads);
  uint32_t Threads() const { return static_cast<uint32_t>(threads_.size()); }
  // Hands out the groups of `ticket`, whose message was just begun.
  void Submit(CompressTicket* ticket);
  // The sender: waits until every group of `ticket` is done, compressing
  // groups of it with `own` while any is left. Gives up (kGaveUp) as soon
  // as keepWaiting() turns false, checked every pollMs; the groups may then
  // still run: Cancel before the block or the buffer goes.
  Outcome Wait(CompressTicket* ticket, KzpEncoderWorker* own, const std::function<bool()>& keepWaiting,
               uint32_t pollMs);
  // Drops every group not yet handed out and waits until no thread
  // compresses: after it no worker touches any message, block or buffer.
  void Cancel();
  // Cancel, then ends and joins the threads.
  void Stop();

 private:
  void Run();
  // With lock_ held: the next group of the first ticket with one left.
  bool Take(CompressTicket** ticket, uint32_t* group);
  void Done(CompressTicket* ticket, bool ok);  // with lock_ held

  std::mutex lock_;
  std::condition_variable changed_;   // a group was queued or finished, or stop_
  std::deque<CompressTicket*> queue_;  // tickets with groups left; guarded by lock_
  uint32_t running_ = 0;               // groups being compressed; guarded by lock_
  bool stop_ = false;                  // guarded by lock_
  std::vector<std::thread> threads_;   // started and joined by the sender's owner
};
