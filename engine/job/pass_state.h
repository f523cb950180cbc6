// The state of a clone job's pass, in one place. The pass's thread moves it
// through a pass; StopCloneJob asks for a stop from another thread; the
// reader, the sender, the status receiver and the teardown ask it. One lock
// guards the state; every transition, stops and resets included, goes through
// the table below and is logged. A transition the table does not allow is
// refused (an error line, state unchanged); when the pass's own thread asked
// for it, that is a fault and debug builds assert. Calls from the job's face
// that the current state refuses (a second pass, a connect while a pass
// runs) are answered false and logged, not asserted.
//
//   idle        -> connecting, begin, stopping
//   connecting  -> idle, stopping
//   begin       -> data, verdict, repairing, stopping, done, failed
//   data        -> verdict, repairing, stopping, failed
//   repairing   -> begin, data, verdict, stopping, failed
//   verdict     -> data, repairing, stopping, done, failed
//   stopping    -> failed (the stop finished), idle (re-initialised after the pass left)
//   done        -> idle, connecting, begin, stopping
//   failed      -> idle, connecting, begin, stopping
//
// "begin" covers the begin messages and the preparation of the run lists,
// "data" the reader and sender threads, "verdict" END_CLONE and the wait for
// the receiver's answer, "repairing" a reconnection with the begin messages
// sent again. A pass is running from Begin until Leave, and then the state is
// one of its phases (begin, data, repairing, verdict) or stopping; outside a
// pass it is none of those phases. A connect (InitSocketStream) runs from
// Connecting until LeaveConnect, and then the state is connecting or, once a
// stop was asked for, stopping; it never overlaps a pass.
#pragma once

#include <cstdint>
#include <mutex>

class ClonePassState {
 public:
  enum class State { kIdle, kConnecting, kBegin, kData, kRepairing, kVerdict, kStopping, kDone, kFailed };

  ClonePassState() = default;
  ClonePassState(const ClonePassState&) = delete;
  ClonePassState& operator=(const ClonePassState&) = delete;

  // The pass's thread: a pass starts (begin). False, changing nothing, while
  // another pass runs or a stop is pending.
  bool Begin();
  // The pass's thread: the next phase of the running pass. False when the
  // table refuses it (a stop came first: the state stays stopping).
  bool Enter(State next);
  // The pass's thread: the pass leaves, done or failed (done only from where
  // the table allows it; otherwise the refusal is logged and the pass ends
  // failed). After a stop request the state stays stopping until the stop
  // finished (Enter(kFailed)).
  void Leave(bool done);
  // Any thread: asks the job to stop (stopping), whether a pass or a
  // connect runs or not.
  void RequestStop();
  // InitCloneSrc: back to idle, clearing a stop or an outcome. False,
  // changing nothing, while a pass or a connect runs.
  bool Reset();
  // InitSocketStream: around the whole connect. Connecting is refused
  // (false, logged) while a pass or a connect runs or a stop is pending.
  // LeaveConnect ends the connect: connecting becomes idle and the answer is
  // true; after a stop the state stays stopping (the stop finishes it) and
  // the answer is false. It changes nothing after a refused Connecting.
  bool Connecting();
  bool LeaveConnect();
  // DestroyCloneSrc: a teardown begins; until TeardownEnds no connect or
  // pass begins (Connecting and Begin answer false). A connect or a pass
  // that runs is asked to stop (stopping); the answer is whether one runs.
  bool TeardownBegins();
  void TeardownEnds();

  State Get() const;
  bool Stopping() const;
  bool PassRunning() const;
  bool ConnectRunning() const;
  static const char* Name(State state);

 private:
  // Whether a refused transition is a fault of the code that asked for it
  // (asserted in debug builds) or an answer to a call that raced another.
  enum class Refusal { kFault, kAnswer };

  static bool Allowed(State from, State to);
  // The one place the state changes, with lock_ held: moves to `next` when
  // the table allows it (a move to the current state is no transition).
  // False when refused: logged, nothing changed.
  bool Move(State next, Refusal refusal);
  // Asserts, in debug builds, that the running flags and the state agree.
  void AssertConsistent() const;

  mutable std::mutex lock_;
  State state_ = State::kIdle;   // guarded by lock_
  bool passRunning_ = false;     // guarded by lock_
  bool connectRunning_ = false;  // guarded by lock_
  bool tearingDown_ = false;     // guarded by lock_
};
