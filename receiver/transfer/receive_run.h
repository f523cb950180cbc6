// ReceiveRun: the state of one receiver run and what decides its end. The
// accept loop, the receiving, status and disk-writer threads ask it instead
// of keeping flags of their own; one mutex guards it. Every transition goes
// through the table below and is logged; one the table does not hold is
// refused (an error line, nothing changes). Every change wakes the threads
// that wait on it.
//
// The transitions (Allowed):
//   listening  -> connected     the first connection is accepted
//   connected  -> connected     a newer connection replaces the current one
//   connected  -> reconnect     the connection ended; the run goes on
//   reconnect  -> connected     the next connection is accepted
//   listening, connected, reconnect -> done
//                               END_CLONE was handled: status 2001, waiting
//                               for the snapshot-complete notice
//   connected  -> errorSent     an error status reached the engine
//   listening, connected, reconnect, errorSent -> stopped
//                               STOP_CLONE, or the connection ended while an
//                               error status stood
//   done       -> restoring     the notice said yes: the volumes are restored
//   restoring, stopped -> endOfPass
//                               the only states that may end a pass
//   any        -> listening     Reset, the start of a run (a run that failed
//                               to start its threads never reached the end)
// An event that has no transition in the current state changes nothing: in
// done a new connection is still served (the engine may reconnect to read
// 2001 again) and the state stays done; END_CLONE after an error, or a stop
// once done, are ignored.
//
// The outcome may be "yes" only when END_CLONE arrived after at least one
// BEGIN_VOLUME (WorthRestoring); the restore's own result decides the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class ReceiveRun {
 public:
  enum class State { kListening, kConnected, kReconnect, kDone, kErrorSent, kStopped, kRestoring, kEndOfPass };

  ReceiveRun() = default;
  ReceiveRun(const ReceiveRun&) = delete;
  ReceiveRun& operator=(const ReceiveRun&) = delete;

  // Back to listening, nothing received (the start of StartCloneWork).
  void Reset();

  State state() const;
  // The state's name as the log writes it.
  static const char* Name(State state);

  // A connection was accepted (listening, connected, reconnect) or served
  // while done or after an error was sent. Returns the connection's number,
  // from 1.
  uint32_t Connected();
  // The current connection ended by itself (not replaced). With
  // `errorStands` (an error status is set) the run stops; otherwise a
  // connected run waits for the next connection.
  void ConnectionEnded(bool errorStands);
  // An error status was written to the engine.
  void ErrorSent();
  // The disk writer handled BEGIN_VOLUME / END_CLONE / STOP_CLONE.
  void BeginVolume();
  void EndClone();
  void Stop();
  // The status thread wrote 2001 to the engine.
  void DoneReported();
  bool IsDoneReported() const;
  // The notice was seen: done -> restoring. False in any other state.
  bool StartRestoring();
  // The run's end: restoring or stopped -> endOfPass. False (logged,
  // nothing changes) in any other state.
  bool EndOfPass();

  // Whether messages may still be taken and written: not after END_CLONE or
  // a stop.
  bool Receiving() const;
  // The run is over for its threads: stopped, restoring or end of pass.
  bool Over() const;
  // END_CLONE came after at least one BEGIN_VOLUME.
  bool WorthRestoring() const;

  // Waits up to `timeout` for any change of the run.
  void WaitForChange(std::chrono::milliseconds timeout) const;
  // Wakes every waiter (a thread changed something the others poll).
  void Notify() const;

  // Whether the table holds the transition `from` -> `to`.
  static bool Allowed(State from, State to);

 private:
  // The one place the state changes, under m_lock: moves to `next` when the
  // table holds it, logs it and wakes the waiters (a move to the current
  // state is no transition: it only wakes them). False when refused (logged,
  // nothing changes).
  bool To(State next);

  mutable std::mutex m_lock;  // guards everything below
  mutable std::condition_variable m_changed;
  mutable uint64_t m_generation = 0;  // counts changes and wake-ups, for WaitForChange
  State m_state = State::kListening;
  uint32_t m_connections = 0;
  uint32_t m_volumesBegun = 0;
  bool m_endClone = false;
  bool m_doneReported = false;
};
