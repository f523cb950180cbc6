#include "pass_state.h"

#include "log_writer.h"

using State = ClonePassState::State;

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

bool ClonePassState::Allowed(State from, State to) const {
  switch (from) {
    case State::kIdle: return to == State::kConnecting || to == State::kBegin || to == State::kStopping;
    case State::kConnecting: return to == State::kIdle;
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

void ClonePassState::Move(State next) {
  if (next == state_) return;
  LOG_INFO("pass state: %s -> %s", Name(state_), Name(next));
  state_ = next;
}

bool ClonePassState::Begin() {
  std::lock_guard<std::mutex> guard(lock_);
  if (passRunning_ || !Allowed(state_, State::kBegin)) {
    LOG_ERROR("pass state: a pass cannot begin while %s", Name(state_));
    return false;
  }
  passRunning_ = true;
  Move(State::kBegin);
  return true;
}

bool ClonePassState::Enter(State next) {
  std::lock_guard<std::mutex> guard(lock_);
  if (next == state_) return true;
  if (!Allowed(state_, next)) {
    if (state_ != State::kStopping) LOG_ERROR("pass state: %s -> %s refused", Name(state_), Name(next));
    return false;
  }
  Move(next);
  return true;
}

void ClonePassState::Leave(bool done) {
  std::lock_guard<std::mutex> guard(lock_);
  passRunning_ = false;
  if (state_ == State::kStopping) return;
  Move(done ? State::kDone : State::kFailed);
}

void ClonePassState::RequestStop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_ == State::kConnecting) return;
  Move(State::kStopping);
}

bool ClonePassState::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  if (passRunning_) return false;
  Move(State::kIdle);
  return true;
}

bool ClonePassState::Connecting() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!Allowed(state_, State::kConnecting)) {
    LOG_ERROR("pass state: cannot connect while %s", Name(state_));
    return false;
  }
  Move(State::kConnecting);
  return true;
}

void ClonePassState::Connected() { Enter(State::kIdle); }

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
