#include "pass_state.h"

#include <cassert>

#include "log_writer.h"

using State = ClonePassState::State;

namespace {

// The phases of a running pass: the pass's thread moves among them.
[[maybe_unused]] bool Running(State state) {
  return state == State::kBegin || state == State::kData || state == State::kRepairing || state == State::kVerdict;
}

}  // namespace

const char* ClonePassState::Name(State state) {
  switch (state) {
    case State::kIdle: return "idle";
    case State::kConnecting: return "connecting";
    case State::kBegin: return "sending begin messages";
    case State::kData: return "data";
    case State::kRepairing: return "repairing";
    case State::kVerdict: return "waiting for the verdict";
    case State::kStopping: return "stopping";
    case State::kDone: return "done";
    case State::kFailed: return "failed";
  }
  return "?";
}

bool ClonePassState::Allowed(State from, State to) {
  switch (from) {
    case State::kIdle: return to == State::kConnecting || to == State::kBegin || to == State::kStopping;
    case State::kConnecting: return to == State::kIdle || to == State::kStopping;
    case State::kBegin:
      return to == State::kData || to == State::kVerdict || to == State::kRepairing || to == State::kStopping ||
             to == State::kDone || to == State::kFailed;
    case State::kData:
      return to == State::kVerdict || to == State::kRepairing || to == State::kStopping || to == State::kFailed;
    case State::kRepairing:
      return to == State::kBegin || to == State::kData || to == State::kVerdict || to == State::kStopping ||
             to == State::kFailed;
    case State::kVerdict:
      return to == State::kData || to == State::kRepairing || to == State::kStopping || to == State::kDone ||
             to == State::kFailed;
    case State::kStopping: return to == State::kFailed || to == State::kIdle;
    case State::kDone:
    case State::kFailed:
      return to == State::kIdle || to == State::kConnecting || to == State::kBegin || to == State::kStopping;
  }
  return false;
}

void ClonePassState::AssertConsistent() const {
  // A pass runs exactly while the state is one of its phases, or stopping;
  // a connect exactly while it is connecting, or stopping; never both.
  assert(passRunning_ ? Running(state_) || state_ == State::kStopping : !Running(state_));
  assert(connectRunning_ ? state_ == State::kConnecting || state_ == State::kStopping
                         : state_ != State::kConnecting);
  assert(!(passRunning_ && connectRunning_));
}

bool ClonePassState::Move(State next, Refusal refusal) {
  if (next == state_) return true;
  if (!Allowed(state_, next)) {
    LOG_ERROR("pass state: %s -> %s refused", Name(state_), Name(next));
    assert(refusal == Refusal::kAnswer && "a transition the table does not allow");
    (void)refusal;
    return false;
  }
  LOG_INFO("pass state: %s -> %s", Name(state_), Name(next));
  state_ = next;
  return true;
}

bool ClonePassState::Begin() {
  std::lock_guard<std::mutex> guard(lock_);
  AssertConsistent();
  if (passRunning_ || tearingDown_ || !Allowed(state_, State::kBegin)) {
    LOG_ERROR("pass state: a pass cannot begin while %s", tearingDown_ ? "the job is torn down" : Name(state_));
    return false;
  }
  Move(State::kBegin, Refusal::kFault);
  passRunning_ = true;
  AssertConsistent();
  return true;
}

bool ClonePassState::Enter(State next) {
  std::lock_guard<std::mutex> guard(lock_);
  AssertConsistent();
  // A stop that came first ends the pass: the refusal is its answer.
  if (state_ == State::kStopping && !Allowed(state_, next)) return false;
  // While a pass runs only its own thread moves it, by the table; outside a
  // pass the job's face does (a stop that finished), and a refusal is an
  // answer to a call that raced another one.
  const bool moved = Move(next, passRunning_ ? Refusal::kFault : Refusal::kAnswer);
  AssertConsistent();
  return moved;
}

void ClonePassState::Leave(bool done) {
  std::lock_guard<std::mutex> guard(lock_);
  AssertConsistent();
  assert(passRunning_ && "Leave without a running pass");
  if (state_ != State::kStopping) {
    // Done only where the table allows it (after the verdict, or a pass with
    // nothing to send); a pass that cannot end done ends failed.
    if (!done || !Move(State::kDone, Refusal::kFault)) Move(State::kFailed, Refusal::kFault);
  }
  passRunning_ = false;
  AssertConsistent();
}

void ClonePassState::RequestStop() {
  std::lock_guard<std::mutex> guard(lock_);
  AssertConsistent();
  Move(State::kStopping, Refusal::kFault);
  AssertConsistent();
}

bool ClonePassState::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  AssertConsistent();
  if (passRunning_ || connectRunning_) return false;
  const bool moved = Move(State::kIdle, Refusal::kFault);
  AssertConsistent();
  return moved;
}

bool ClonePassState::Connecting() {
  std::lock_guard<std::mutex> guard(lock_);
  AssertConsistent();
  if (tearingDown_ || !Allowed(state_, State::kConnecting)) {
    LOG_ERROR("pass state: cannot connect while %s", tearingDown_ ? "the job is torn down" : Name(state_));
    return false;
  }
  Move(State::kConnecting, Refusal::kFault);
  connectRunning_ = true;
  AssertConsistent();
  return true;
}

bool ClonePassState::LeaveConnect() {
  std::lock_guard<std::mutex> guard(lock_);
  AssertConsistent();
  // Only a connect that entered connecting leaves it; one that was refused
  // changes nothing here.
  if (!connectRunning_) return true;
  connectRunning_ = false;
  const bool stood = state_ == State::kConnecting;
  if (stood) Move(State::kIdle, Refusal::kFault);
  AssertConsistent();
  return stood;
}

bool ClonePassState::TeardownBegins() {
  std::lock_guard<std::mutex> guard(lock_);
  AssertConsistent();
  tearingDown_ = true;
  const bool runs = passRunning_ || connectRunning_;
  if (runs) Move(State::kStopping, Refusal::kFault);
  AssertConsistent();
  return runs;
}

void ClonePassState::TeardownEnds() {
  std::lock_guard<std::mutex> guard(lock_);
  tearingDown_ = false;
}

State ClonePassState::Get() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

bool ClonePassState::Stopping() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_ == State::kStopping;
}

bool ClonePassState::PassRunning() const {
  std::lock_guard<std::mutex> guard(lock_);
  return passRunning_;
}

bool ClonePassState::ConnectRunning() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connectRunning_;
}
