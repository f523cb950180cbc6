// StatusReader: the thread that reads the receiver's statuses from a clone
// job's connection, from the job's connect until status 2001, an error
// status, a stop or the teardown. It keeps two positions the receiver
// reported: the first of each connection generation (where a repair resumes)
// and the last one reported (where a rerun resumes and what kept change
// lists were confirmed up to). A read that fails marks its generation broken
// and is retried after a pause until the reader is stopped.
//
// What a status means for the job is the job's: `done` is called on 2001,
// `failed` with an error status; the reader ends after either. Threads:
// Start, Stop and Join run on the job's calling threads, never two at once
// (the job's state orders them: a stop or a teardown touches the reader only
// after a connect or a pass has left); StopReading and the queries may come
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "clone_connection.h"
#include "position.h"
#include "protocol.h"

class StatusReader {
 public:
  struct Events {
    std::function<void()> done;
    std::function<void(uint32_t code)> failed;
  };

  StatusReader(CloneConnection& connection, Events events);
  ~StatusReader();  // stops and joins
  StatusReader(const StatusReader&) = delete;
  StatusReader& operator=(const StatusReader&) = delete;

  // Starts the thread on the connected connection; false when it cannot be made.
  bool Start();
  // Ends the reader: shuts the connection so a blocked read returns, joins.
  void Stop();
  // Joins a reader that was told to end.
  void Join();
  bool Joinable() const { return m_thread.joinable(); }
  // Tells the reader to end at its next step, without waiting for it.
  void StopReading() { m_running = 0; }
  bool Running() const { return m_running.load() != 0; }

  // The generation of the last status read, and the one whose read failed (0: none).
  uint64_t StatusGeneration() const { return m_statusGeneration.load(); }
  uint64_t BrokenGeneration() const { return m_brokenGeneration.load(); }
  void ClearBroken() { m_brokenGeneration = 0; }
  // The first position reported on the newest generation that reported.
  Position FirstPosition() const { return m_first.Load(); }
  // The last position reported; no position before any.
  Position LastPosition() const { return m_last.Load(); }
  void ClearLastPosition() { m_last.Clear(); }

 private:
  void Run();
  void Handle(const stCloneHead& status, uint64_t generation);

  CloneConnection& m_connection;
  const Events m_events;
  std::thread m_thread;
  std::atomic<int> m_running{0};
  std::atomic<uint64_t> m_statusGeneration{0};
  std::atomic<uint64_t> m_brokenGeneration{0};
  PositionLatch m_first;
  PositionLatch m_last;
};
