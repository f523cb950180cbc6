// The receiver run's state machine: what each event does in each state it
// meets, and that only a restore or a stop ends a pass.
#include "receive_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using State = ReceiveRun::State;

enum class Event { kReset, kConnected, kEnded, kEndedOnError, kErrorSent, kEndClone, kStop, kRestore, kEndOfPass };

// The event's answer; events that answer nothing count as true.
bool Raise(ReceiveRun& run, Event event) {
  switch (event) {
    case Event::kReset: run.Reset(); return true;
    case Event::kConnected: return run.Connected() > 0;
    case Event::kEnded: run.ConnectionEnded(false); return true;
    case Event::kEndedOnError: run.ConnectionEnded(true); return true;
    case Event::kErrorSent: run.ErrorSent(); return true;
    case Event::kEndClone: run.EndClone(); return true;
    case Event::kStop: run.Stop(); return true;
    case Event::kRestore: return run.StartRestoring();
    case Event::kEndOfPass: return run.EndOfPass();
  }
  return false;
}

// The events that lead from a fresh run to each state.
std::vector<Event> PathTo(State state) {
  switch (state) {
    case State::kListening: return {};
    case State::kConnected: return {Event::kConnected};
    case State::kReconnect: return {Event::kConnected, Event::kEnded};
    case State::kErrorSent: return {Event::kConnected, Event::kErrorSent};
    case State::kDone: return {Event::kConnected, Event::kEndClone};
    case State::kStopped: return {Event::kConnected, Event::kStop};
    case State::kRestoring: return {Event::kConnected, Event::kEndClone, Event::kRestore};
    case State::kEndOfPass: return {Event::kConnected, Event::kStop, Event::kEndOfPass};
  }
  return {};
}

constexpr State kStates[] = {State::kListening, State::kConnected, State::kReconnect, State::kErrorSent,
                             State::kDone,      State::kStopped,   State::kRestoring, State::kEndOfPass};

TEST(ReceiveRunTest, EachEventMovesOnlyWhereTheTableHoldsIt) {
  struct Case {
    State from;
    Event event;
    bool answer;
    State to;
  } cases[] = {
      {State::kConnected, Event::kConnected, true, State::kConnected},  // a newer connection
      {State::kReconnect, Event::kConnected, true, State::kConnected},
      {State::kDone, Event::kConnected, true, State::kDone},             // served to read 2001 again
      {State::kErrorSent, Event::kConnected, true, State::kErrorSent},
      {State::kConnected, Event::kEnded, true, State::kReconnect},
      {State::kConnected, Event::kEndedOnError, true, State::kStopped},
      {State::kReconnect, Event::kEndedOnError, true, State::kStopped},
      {State::kErrorSent, Event::kEndedOnError, true, State::kStopped},
      {State::kDone, Event::kEndedOnError, true, State::kDone},
      {State::kReconnect, Event::kErrorSent, true, State::kReconnect},  // only a connection reports an error
      {State::kListening, Event::kEndClone, true, State::kDone},
      {State::kReconnect, Event::kEndClone, true, State::kDone},
      {State::kErrorSent, Event::kEndClone, true, State::kErrorSent},   // ignored after an error
      {State::kStopped, Event::kEndClone, true, State::kStopped},
      {State::kErrorSent, Event::kStop, true, State::kStopped},
      {State::kDone, Event::kStop, true, State::kDone},                 // ignored once done
      {State::kRestoring, Event::kStop, true, State::kRestoring},
      {State::kDone, Event::kRestore, true, State::kRestoring},
      {State::kStopped, Event::kRestore, false, State::kStopped},
      {State::kConnected, Event::kRestore, false, State::kConnected},
      {State::kEndOfPass, Event::kReset, true, State::kListening},     // the next run
      {State::kConnected, Event::kReset, true, State::kListening},     // after a run that failed to start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ReceiveRun::Name(c.from)) + ", event " + std::to_string(static_cast<int>(c.event)));
    ReceiveRun run;
    for (Event e : PathTo(c.from)) ASSERT_TRUE(Raise(run, e));
    ASSERT_EQ(run.state(), c.from);
    EXPECT_EQ(Raise(run, c.event), c.answer);
    EXPECT_EQ(run.state(), c.to) << ReceiveRun::Name(run.state());
  }
}

TEST(ReceiveRunTest, OnlyARestoreOrAStopEndsAPass) {
  for (State from : kStates) {
    SCOPED_TRACE(ReceiveRun::Name(from));
    ReceiveRun run;
    for (Event e : PathTo(from)) ASSERT_TRUE(Raise(run, e));
    const bool mayEnd = from == State::kRestoring || from == State::kStopped || from == State::kEndOfPass;
    EXPECT_EQ(run.EndOfPass(), mayEnd);
    EXPECT_EQ(run.state(), mayEnd ? State::kEndOfPass : from);
    EXPECT_EQ(run.Over(), mayEnd || from == State::kStopped || from == State::kRestoring);
  }
}

// The table itself: each state's way out, and no way back into a run that
// ended except a reset.
TEST(ReceiveRunTest, TheTableOfTransitions) {
  struct Row {
    State from;
    std::vector<State> to;  // besides listening (a reset), which every state may reach
  } rows[] = {
      {State::kListening, {State::kConnected, State::kDone, State::kStopped}},
      {State::kConnected, {State::kConnected, State::kReconnect, State::kDone, State::kErrorSent, State::kStopped}},
      {State::kReconnect, {State::kConnected, State::kDone, State::kStopped}},
      {State::kErrorSent, {State::kStopped}},
      {State::kDone, {State::kRestoring}},
      {State::kStopped, {State::kEndOfPass}},
      {State::kRestoring, {State::kEndOfPass}},
      {State::kEndOfPass, {}},
  };
  for (const auto& row : rows) {
    for (State to : kStates) {
      const bool listed = to == State::kListening || std::find(row.to.begin(), row.to.end(), to) != row.to.end();
      EXPECT_EQ(ReceiveRun::Allowed(row.from, to), listed)
          << ReceiveRun::Name(row.from) << " -> " << ReceiveRun::Name(to);
    }
  }
}

}  // namespace
