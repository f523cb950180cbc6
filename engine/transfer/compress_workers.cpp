/*
 * A pool of threads and the waiting sender share one FIFO of tickets under lock_. Take hands out a
 * ticket's groups one at a time and Done counts them back, and each group is compressed with the
 * lock released. changed_ is notified after every queue or count change. Wait lets the sender
 * compress its own ticket's groups while that ticket is at the front. Cancel drops the groups not
 * yet handed out and waits until none runs, and Stop then ends and joins the threads.
 */
#include "compress_workers.h"

#include <chrono>

CompressWorkers::~CompressWorkers() { Stop(); }

bool CompressWorkers::Start(uint32_t threads) {
  // Any earlier threads are stopped first, so Start can be called once per phase.
  Stop();
  try {
    // A thread that cannot be created throws, and those already started are joined by Stop.
    for (uint32_t i = 0; i < threads; ++i) threads_.emplace_back(&CompressWorkers::Run, this);
  } catch (...) {
    Stop();
    return false;
  }
  return true;
}

void CompressWorkers::Submit(CompressTicket* ticket) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ticket->next = 0;
    ticket->running = 0;
    ticket->done = 0;
    ticket->failed = false;
    // A message with no groups is never queued: done already equals GroupCount (0), so Wait
    // returns at once.
    if (ticket->message.GroupCount() > 0) queue_.push_back(ticket);
  }
  changed_.notify_all();
}

bool CompressWorkers::Take(CompressTicket** ticket, uint32_t* group) {
  if (queue_.empty()) return false;
  CompressTicket* t = queue_.front();
  *ticket = t;
  *group = t->next++;
  ++t->running;
  ++running_;
  // The ticket leaves the queue once its last group is handed out, even while groups still run;
  // `done` tracks completion.
  if (t->next == t->message.GroupCount()) queue_.pop_front();
  return true;
}

void CompressWorkers::Done(CompressTicket* ticket, bool ok) {
  --ticket->running;
  --running_;
  ++ticket->done;
  if (!ok) ticket->failed = true;
}

void CompressWorkers::Run() {
  KzpEncoderWorker worker;
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    // After this wait the queue is non-empty under the lock, so Take always yields a group.
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    CompressTicket* ticket = nullptr;
    uint32_t group = 0;
    Take(&ticket, &group);
    lock.unlock();
    const bool ok = ticket->message.CompressGroup(group, &worker);
    lock.lock();
    Done(ticket, ok);
    changed_.notify_all();
  }
}

CompressWorkers::Outcome CompressWorkers::Wait(CompressTicket* ticket, KzpEncoderWorker* own,
                                               const std::function<bool()>& keepWaiting, uint32_t pollMs) {
  std::unique_lock<std::mutex> lock(lock_);
  while (ticket->done < ticket->message.GroupCount()) {
    if (!keepWaiting()) return Outcome::kGaveUp;
    // Taking only when its own ticket is at the front makes Take hand the sender a group of that
    // ticket, never of a later block.
    if (ticket->next < ticket->message.GroupCount() && !queue_.empty() && queue_.front() == ticket) {
      CompressTicket* taken = nullptr;
      uint32_t group = 0;
      Take(&taken, &group);
      lock.unlock();
      const bool ok = taken->message.CompressGroup(group, own);
      lock.lock();
      Done(taken, ok);
      changed_.notify_all();
      continue;
    }
    // Waking at least every pollMs (1 ms when 0) lets a false keepWaiting be seen without a
    // notification.
    changed_.wait_for(lock, std::chrono::milliseconds(pollMs == 0 ? 1 : pollMs));
  }
  return ticket->failed ? Outcome::kFailed : Outcome::kCompressed;
}

void CompressWorkers::Cancel() {
  std::unique_lock<std::mutex> lock(lock_);
  for (CompressTicket* ticket : queue_) {
    // For example, 5 groups with next at 2 add 3 to done now. The 2 groups handed out add theirs
    // when they finish.
    const uint32_t left = ticket->message.GroupCount() - ticket->next;
    ticket->next = ticket->message.GroupCount();
    ticket->done += left;
    ticket->failed = true;
  }
  queue_.clear();
  // Waits for groups taken before the cancel, including any the sender itself took.
  changed_.wait(lock, [&] { return running_ == 0; });
}

void CompressWorkers::Stop() {
  Cancel();
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  std::lock_guard<std::mutex> guard(lock_);
  // Cleared so a later Start's threads do not exit at once.
  stop_ = false;
}
