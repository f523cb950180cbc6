// CTargetWriter: the disk-writer thread, one for the whole run. It takes the
// queued messages in order and executes each on the target (CMessageProc);
// its result becomes the status. After an error nothing more is written, and
// blocks go straight back so that no taker waits for one.
#pragma once

#include <atomic>
#include <thread>

#include "message_proc.h"
#include "message_queue.h"
#include "receive_run.h"
#include "receiver_limits.h"
#include "status_latch.h"

class CTargetWriter {
 public:
  CTargetWriter(CMessageQueue& queue, CMessageProc& messages, StatusLatch& status, const ReceiveRun& run,
              const ReceiverTimings& timings)
      : m_queue(queue), m_messages(messages), m_status(status), m_run(run), m_timings(timings) {}
  ~CTargetWriter() { Stop(); }
  CTargetWriter(const CTargetWriter&) = delete;
  CTargetWriter& operator=(const CTargetWriter&) = delete;

  // Starts the thread; false when the system refuses one. The run's thread.
  bool Start();
  // Ends the thread (queued messages are dropped) and joins it. The run's
  // thread; harmless when it does not run.
  void Stop();

 private:
  void ReadBufferThreadEntry();

  CMessageQueue& m_queue;
  CMessageProc& m_messages;
  StatusLatch& m_status;
  const ReceiveRun& m_run;
  const ReceiverTimings& m_timings;
  std::atomic<bool> m_writerRuns{false};  // the thread goes on while set
  std::thread m_writerThread;
};
