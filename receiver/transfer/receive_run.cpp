/*
 * Holds one run's state and counters under one mutex. Each public method takes m_lock and changes
 * the state only through To, which logs the move, bumps m_generation and notifies m_changed.
 * WaitForChange compares the generation it saw with the current one, so a transition, a Connected
 * that makes none, or a Notify wakes the waiters.
 */
#include "receive_run.h"

#include "log_writer.h"

void ReceiveRun::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Allowed holds listening from every state, so this To never fails; the counters are cleared
  // under the same lock, so no waiter sees listening with the old counts.
  To(State::kListening);
  m_connections = 0;
  m_volumesBegun = 0;
  m_endClone = false;
  m_doneReported = false;
  ++m_generation;
  m_changed.notify_all();
}

ReceiveRun::State ReceiveRun::state() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_state;
}

const char* ReceiveRun::Name(State state) {
  switch (state) {
    case State::kListening: return "listening";
    case State::kConnected: return "connected";
    case State::kReconnect: return "reconnect";
    case State::kDone: return "done, waiting for the notice";
    case State::kErrorSent: return "error sent";
    case State::kStopped: return "stopped";
    case State::kRestoring: return "restoring";
    case State::kEndOfPass: return "end of pass";
  }
  return "?";
}

bool ReceiveRun::Allowed(State from, State to) {
  if (to == State::kListening) return true;  // Reset
  switch (from) {
    case State::kListening: return to == State::kConnected || to == State::kDone || to == State::kStopped;
    case State::kConnected:
      return to == State::kConnected || to == State::kReconnect || to == State::kDone || to == State::kErrorSent ||
             to == State::kStopped;
    case State::kReconnect: return to == State::kConnected || to == State::kDone || to == State::kStopped;
    case State::kErrorSent: return to == State::kStopped;
    case State::kDone: return to == State::kRestoring;
    case State::kRestoring:
    // Restoring and stopped share their case: both may only end the pass, so a stop during a
    // restore is refused.
    case State::kStopped: return to == State::kEndOfPass;
    case State::kEndOfPass: return false;
  }
  return false;
}

bool ReceiveRun::To(State next) {
  // A move to the current state skips the table: Stop while already stopped passes here although
  // Allowed(kStopped, kStopped) is false, and only wakes the waiters.
  if (next != m_state && !Allowed(m_state, next)) {
    LOG_ERROR("Receive run: %s -> %s refused", Name(m_state), Name(next));
    return false;
  }
  if (next != m_state || next == State::kConnected) {
    LOG_INFO("Receive run: %s -> %s", Name(m_state), Name(next));
  }
  m_state = next;
  ++m_generation;
  m_changed.notify_all();
  return true;
}

uint32_t ReceiveRun::Connected() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_connections;
  LOG_INFO("Receive run: connection %u", m_connections);
  // Example: in done, Allowed(kDone, kConnected) is false, so the count still rises and the
  // waiters wake, but the state stays done.
  if (Allowed(m_state, State::kConnected)) {
    To(State::kConnected);
  } else {  // served while done or after an error was sent: no transition
    ++m_generation;
    m_changed.notify_all();
  }
  return m_connections;
}

void ReceiveRun::ConnectionEnded(bool errorStands) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Without an error only connected moves to reconnect; with one only connected, reconnect or
  // errorSent stop, so in done or listening nothing changes.
  if (errorStands && (m_state == State::kConnected || m_state == State::kReconnect || m_state == State::kErrorSent)) {
    To(State::kStopped);
  } else if (m_state == State::kConnected) {
    To(State::kReconnect);
  }
}

void ReceiveRun::ErrorSent() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (Allowed(m_state, State::kErrorSent)) To(State::kErrorSent);
}

void ReceiveRun::BeginVolume() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_volumesBegun;
}

void ReceiveRun::EndClone() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!Allowed(m_state, State::kDone)) return;  // after an error or a stop
  m_endClone = true;
  To(State::kDone);
}

void ReceiveRun::Stop() {
  std::lock_guard<std::mutex> guard(m_lock);
  // A repeated stop passes as a no-change move; from done, restoring or end of pass it returns
  // without the refusal line.
  if (m_state != State::kStopped && !Allowed(m_state, State::kStopped)) return;  // once done, or later
  To(State::kStopped);
}

void ReceiveRun::DoneReported() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_doneReported = true;
}

bool ReceiveRun::IsDoneReported() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_doneReported;
}

bool ReceiveRun::StartRestoring() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Allowed is checked first, so a call outside done returns false without the error line To would
  // write.
  return Allowed(m_state, State::kRestoring) && To(State::kRestoring);
}

bool ReceiveRun::EndOfPass() {
  std::lock_guard<std::mutex> guard(m_lock);
  return To(State::kEndOfPass);
}

bool ReceiveRun::Receiving() const {
  std::lock_guard<std::mutex> guard(m_lock);
  // Done is missing: after END_CLONE nothing more is taken, though a connection may still be
  // served.
  return m_state == State::kListening || m_state == State::kConnected || m_state == State::kReconnect ||
         m_state == State::kErrorSent;
}

bool ReceiveRun::Over() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_state == State::kStopped || m_state == State::kRestoring || m_state == State::kEndOfPass;
}

bool ReceiveRun::WorthRestoring() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_endClone && m_volumesBegun > 0;
}

void ReceiveRun::WaitForChange(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_lock);
  // Captured under the lock, so a change made after the lock is taken ends the wait, while a
  // spurious wake-up with the count unchanged waits on.
  const uint64_t seen = m_generation;
  m_changed.wait_for(lock, timeout, [&] { return m_generation != seen; });
}

void ReceiveRun::Notify() const {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_generation;
  m_changed.notify_all();
}
