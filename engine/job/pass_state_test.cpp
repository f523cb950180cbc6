// The pass's state machine: the transitions it allows, what it refuses, and
// how a stop and a running pass shape what the other threads may do.
#include "pass_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using State = ClonePassState::State;

// One call on the state, as the job makes it.
struct Call {
  // Each value maps to one ClonePassState call in Make; kLeaveDone and kLeaveFailed are the two
  // answers of Leave.
  enum Op { kBegin, kEnter, kLeaveDone, kLeaveFailed, kStop, kReset, kConnecting, kLeaveConnect } op;
  // Read only for kEnter; other calls ignore it.
  State to = State::kIdle;  // of kEnter
};

// The call's answer; calls that answer nothing count as true.
bool Make(ClonePassState& state, const Call& call) {
  // Leave and RequestStop return nothing, so Make reports true for them. A path of setup steps can
  // then be checked uniformly with ASSERT_TRUE.
  switch (call.op) {
    case Call::kBegin: return state.Begin();
    case Call::kEnter: return state.Enter(call.to);
    case Call::kLeaveDone: state.Leave(true); return true;
    case Call::kLeaveFailed: state.Leave(false); return true;
    case Call::kStop: state.RequestStop(); return true;
    case Call::kReset: return state.Reset();
    case Call::kConnecting: return state.Connecting();
    case Call::kLeaveConnect: return state.LeaveConnect();
  }
  // Reached only for an op value outside the enum.
  return false;
}

// Each case begins a pass and enters its phases in order. It checks that Reset and a second Begin
// are refused mid-pass, leaves with `done`, checks the end state, and begins again. "repaired
// twice" walks begin, repairing, begin, data, repairing, data, verdict, repairing, verdict, data,
// verdict, and the table allows each step.
TEST(ClonePassStateTest, APassMovesThroughItsPhases) {
  struct Case {
    const char* name;
    std::vector<State> phases;
    bool done;
    State end;
  } cases[] = {
      {"migration", {State::kData, State::kVerdict}, true, State::kDone},
      {"repaired twice", {State::kRepairing, State::kBegin, State::kData, State::kRepairing, State::kData, State::kVerdict,
                          State::kRepairing, State::kVerdict, State::kData, State::kVerdict}, true, State::kDone},
      {"sync without data", {State::kVerdict}, true, State::kDone},
      {"receiver error", {State::kData}, false, State::kFailed},
  };
  for (const auto& c : cases) {
    ClonePassState state;
    ASSERT_TRUE(state.Begin()) << c.name;
    EXPECT_TRUE(state.PassRunning());
    for (State phase : c.phases) EXPECT_TRUE(state.Enter(phase)) << c.name << ": " << ClonePassState::Name(phase);
    // Reset refuses because passRunning_ is still set.
    EXPECT_FALSE(state.Reset()) << c.name;  // not while the pass runs
    EXPECT_FALSE(state.Begin()) << c.name;  // one pass at a time
    state.Leave(c.done);
    EXPECT_EQ(state.Get(), c.end) << c.name;
    EXPECT_FALSE(state.PassRunning());
    // The table allows begin from both done and failed, so every case can start a next pass.
    EXPECT_TRUE(state.Begin()) << c.name;   // the next pass
  }
}

// In every case below the refusal is an answer, not an assertion. Begin checks its flags before
// moving. Enter from idle runs outside a pass. Enter from stopping returns false before Move.
TEST(ClonePassStateTest, RefusedTransitionsChangeNothing) {
  struct Case {
    std::vector<State> path;
    State refused;
  } cases[] = {
      {{}, State::kData},                                  // idle: no data before the begin messages
      {{State::kConnecting}, State::kBegin},               // no pass while connecting
      {{State::kBegin, State::kData}, State::kBegin},      // begin messages again only through a repair
      {{State::kBegin, State::kStopping}, State::kData},   // a stop is final for the pass
      {{State::kBegin, State::kStopping}, State::kDone},
  };
  for (const auto& c : cases) {
    ClonePassState state;
    for (State step : c.path) {
      // Begin and Connecting also set their running flags, so they are called directly and not
      // through Enter.
      if (step == State::kBegin) {
        ASSERT_TRUE(state.Begin());
      } else if (step == State::kStopping) {
        state.RequestStop();
      } else if (step == State::kConnecting) {
        ASSERT_TRUE(state.Connecting());
      } else {
        ASSERT_TRUE(state.Enter(step));
      }
    }
    const State before = state.Get();
    EXPECT_FALSE(c.refused == State::kBegin ? state.Begin() : state.Enter(c.refused))
        << ClonePassState::Name(before) << " -> " << ClonePassState::Name(c.refused);
    EXPECT_EQ(state.Get(), before);
  }
}

// A stop during data. Leave(true) skips its move while stopping, so the state stays stopping, and
// Begin is refused until Enter(kFailed) finishes the stop. Then Reset reaches idle.
TEST(ClonePassStateTest, AStopOutlivesThePassUntilItFinishes) {
  ClonePassState state;
  ASSERT_TRUE(state.Begin());
  ASSERT_TRUE(state.Enter(State::kData));
  state.RequestStop();
  EXPECT_TRUE(state.Stopping());
  EXPECT_FALSE(state.Reset());
  // Leave clears passRunning_, so the later Enter(kFailed) happens outside a pass; a refusal there
  // would be an answer, not a fault.
  state.Leave(true);  // a stopped pass is never done
  EXPECT_TRUE(state.Stopping());
  EXPECT_FALSE(state.Begin());
  EXPECT_TRUE(state.Enter(State::kFailed));  // the stop finished
  EXPECT_TRUE(state.Reset());
  EXPECT_EQ(state.Get(), State::kIdle);
}

TEST(ClonePassStateTest, AStopEndsAConnectAndOutlivesIt) {
  ClonePassState state;
  ASSERT_TRUE(state.Connecting());
  state.RequestStop();
  EXPECT_TRUE(state.Stopping());
  EXPECT_TRUE(state.ConnectRunning());
  // Reset refuses because connectRunning_ is still set.
  EXPECT_FALSE(state.Reset());  // the connect still uses the stream
  // False because the state is stopping, not connecting; the flag is cleared anyway.
  EXPECT_FALSE(state.LeaveConnect());  // the connect answers: stopped
  EXPECT_FALSE(state.ConnectRunning());
  EXPECT_TRUE(state.Stopping());
  EXPECT_FALSE(state.Begin());
  EXPECT_TRUE(state.Enter(State::kFailed));  // the stop finished
  EXPECT_TRUE(state.Reset());
  EXPECT_EQ(state.Get(), State::kIdle);
}

// Every kind of call from every state it meets: the moves the table allows,
// the refusals that answer a call of the job's face, and the moves of the
// pass's own thread that the table forbids (a fault: asserted in debug
// builds, refused in the others).
TEST(ClonePassStateTest, EveryCallGoesThroughTheTable) {
  // Calls as values; `enter` builds an Enter call to a given phase.
  const Call begin{Call::kBegin}, stop{Call::kStop}, reset{Call::kReset}, connecting{Call::kConnecting},
      leaveConnect{Call::kLeaveConnect}, leaveDone{Call::kLeaveDone}, leaveFailed{Call::kLeaveFailed};
  auto enter = [](State to) { return Call{Call::kEnter, to}; };
  // Prebuilt paths. inData and inRepair end with the pass running; stoppedPass ends stopping with
  // the pass still running. done and failed end after Leave.
  const std::vector<Call> inData = {begin, enter(State::kData)};
  const std::vector<Call> inVerdict = {begin, enter(State::kData), enter(State::kVerdict)};
  const std::vector<Call> inRepair = {begin, enter(State::kData), enter(State::kRepairing)};
  const std::vector<Call> stoppedPass = {begin, enter(State::kData), stop};
  const std::vector<Call> done = {begin, enter(State::kVerdict), leaveDone};
  const std::vector<Call> failed = {begin, leaveFailed};
  // kAllowed means the call acts. kAnswer means it is refused quietly with a false answer. kFault
  // means the table refuses a move of the pass's own thread, which asserts in debug builds.
  enum Outcome { kAllowed, kAnswer, kFault };
  struct Case {
    const char* name;
    std::vector<Call> path;
    Call call;
    Outcome outcome;
    bool answer;
    State end;
    // "leaving done in the middle of the data" ends failed and not running: Move(kDone) is
    // refused, and Leave falls back to failed. Leave returns nothing, so its answer counts as
    // true.
    bool running;  // afterwards
    bool connectRuns = false;  // afterwards
  } cases[] = {
      {"a stop while idle", {}, stop, kAllowed, true, State::kStopping, false},
      {"a stop while connecting", {connecting}, stop, kAllowed, true, State::kStopping, false, true},
      {"connected", {connecting}, leaveConnect, kAllowed, true, State::kIdle, false},
      {"a stopped connect leaves stopping", {connecting, stop}, leaveConnect, kAllowed, false, State::kStopping, false},
      {"a reset while connecting", {connecting}, reset, kAnswer, false, State::kConnecting, false, true},
      {"a second connect", {connecting}, connecting, kAnswer, false, State::kConnecting, false, true},
      {"a pass while a stopped connect runs", {connecting, stop}, begin, kAnswer, false, State::kStopping, false, true},
      {"a stop during data", inData, stop, kAllowed, true, State::kStopping, true},
      {"a stop after the pass", done, stop, kAllowed, true, State::kStopping, false},
      {"the stop finished", {stop}, enter(State::kFailed), kAllowed, true, State::kFailed, false},
      {"a reset clears a stop", {stop}, reset, kAllowed, true, State::kIdle, false},
      {"a reset after a pass", failed, reset, kAllowed, true, State::kIdle, false},
      {"a pass after a pass", done, begin, kAllowed, true, State::kBegin, true},
      {"a connect after a pass", failed, connecting, kAllowed, true, State::kConnecting, false, true},
      {"nothing to send: done at once", {begin}, leaveDone, kAllowed, true, State::kDone, false},
      {"a failure in data", inData, leaveFailed, kAllowed, true, State::kFailed, false},
      {"a failed repair", inRepair, leaveFailed, kAllowed, true, State::kFailed, false},
      {"done after the verdict", inVerdict, leaveDone, kAllowed, true, State::kDone, false},
      {"a stopped pass leaves stopping", stoppedPass, leaveDone, kAllowed, true, State::kStopping, false},
      {"a second pass", inData, begin, kAnswer, false, State::kData, true},
      {"a pass while a stop is pending", {stop}, begin, kAnswer, false, State::kStopping, false},
      {"a reset while a pass runs", inData, reset, kAnswer, false, State::kData, true},
      {"a connect while a pass runs", inData, connecting, kAnswer, false, State::kData, true},
      {"a connect while stopping", {stop}, connecting, kAnswer, false, State::kStopping, false},
      {"connected after a refused connect", {stop}, leaveConnect, kAnswer, true, State::kStopping, false},
      {"a phase after the stop", stoppedPass, enter(State::kVerdict), kAnswer, false, State::kStopping, true},
      {"a stop that finished where none was asked", {}, enter(State::kFailed), kAnswer, false, State::kIdle, false},
      {"done without the verdict", inData, enter(State::kDone), kFault, false, State::kData, true},
      {"the begin messages again without a repair", inVerdict, enter(State::kBegin), kFault, false, State::kVerdict, true},
      {"a connect inside the pass", inData, enter(State::kConnecting), kFault, false, State::kData, true},
      {"leaving done in the middle of the data", inData, leaveDone, kFault, true, State::kFailed, false},
      {"leaving done in the middle of a repair", inRepair, leaveDone, kFault, true, State::kFailed, false},
  };
  // "connected after a refused connect": after only a stop, connectRunning_ is false, so
  // LeaveConnect answers true and the state stays stopping.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClonePassState state;
    // Every setup step must succeed, or the case is abandoned.
    for (const Call& step : c.path) ASSERT_TRUE(Make(state, step));
    // Starts as the opposite of the expected answer, so the check below fails if the call never
    // set it.
    bool answer = !c.answer;
    if (c.outcome == kFault) {
      EXPECT_DEBUG_DEATH(answer = Make(state, c.call), "does not allow");
#ifndef NDEBUG
      // In debug builds the faulting call ran in the death test's child. This process's state and
      // answer are untouched, so the checks below would not hold.
      continue;  // the process that made the call is gone
#endif
    } else {
      answer = Make(state, c.call);
    }
    // In release builds kFault cases also reach here, carrying the refused call's result.
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(state.Get(), c.end) << ClonePassState::Name(state.Get());
    EXPECT_EQ(state.PassRunning(), c.running);
    EXPECT_EQ(state.ConnectRunning(), c.connectRuns);
  }
}

}  // namespace
