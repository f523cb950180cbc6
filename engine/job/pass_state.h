// The state of a clone job's pass, in one place. The pass's thread moves it
// through a pass; StopCloneJob asks for a stop from another thread; the
// reader, the sender, the status receiver and the teardown ask it. One lock
// guards the state; every transition is logged, and a transition the table
// below does not allow is refused (logged, state unchanged).
//
//   idle        -> connecting, begin, stopping
//   connecting  -> idle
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
// sent again. A pass is running from Begin until Leave, whatever the state.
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
  // The pass's thread: the pass leaves, done or failed; after a stop request
  // the state stays stopping until the stop finished (Enter(kFailed)).
  void Leave(bool done);
  // Any thread: asks the running pass, if any, to stop (stopping).
  void RequestStop();
  // InitCloneSrc / InitSocketStream: back to idle, clearing a stop. False,
  // changing nothing, while a pass runs.
  bool Reset();
  bool Connecting();
  void Connected();

  State Get() const;
  bool Stopping() const;
  bool PassRunning() const;
  static const char* Name(State state);

 private:
  bool Allowed(State from, State to) const;
  void Move(State next);  // with lock_ held

  mutable std::mutex lock_;
  State state_ = State::kIdle;  // guarded by lock_
  bool passRunning_ = false;    // guarded by lock_
};
