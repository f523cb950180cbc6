// The pass's state machine: the transitions it allows, what it refuses, and
// how a stop and a running pass shape what the other threads may do.
#include "pass_state.h"

#include <gtest/gtest.h>

namespace {

using State = ClonePassState::State;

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
    EXPECT_FALSE(state.Reset()) << c.name;  // not while the pass runs
    EXPECT_FALSE(state.Begin()) << c.name;  // one pass at a time
    state.Leave(c.done);
    EXPECT_EQ(state.Get(), c.end) << c.name;
    EXPECT_FALSE(state.PassRunning());
    EXPECT_TRUE(state.Begin()) << c.name;   // the next pass
  }
}

TEST(ClonePassStateTest, RefusedTransitionsChangeNothing) {
  struct Case {
    std::vector<State> path;
    State refused;
  } cases[] = {
      {{}, State::kData},                                  // idle: no data before the begin messages
      {{State::kConnecting}, State::kBegin},               // no pass while connecting
      {{State::kBegin, State::kData}, State::kBegin},      // begin messages again only through a repair
      {{State::kBegin, State::kData}, State::kDone},       // done only after the verdict
      {{State::kBegin, State::kStopping}, State::kData},   // a stop is final for the pass
      {{State::kBegin, State::kStopping}, State::kDone},
  };
  for (const auto& c : cases) {
    ClonePassState state;
    for (State step : c.path) {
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

TEST(ClonePassStateTest, AStopOutlivesThePassUntilItFinishes) {
  ClonePassState state;
  ASSERT_TRUE(state.Begin());
  ASSERT_TRUE(state.Enter(State::kData));
  state.RequestStop();
  EXPECT_TRUE(state.Stopping());
  EXPECT_FALSE(state.Reset());
  state.Leave(true);  // a stopped pass is never done
  EXPECT_TRUE(state.Stopping());
  EXPECT_FALSE(state.Begin());
  EXPECT_TRUE(state.Enter(State::kFailed));  // the stop finished
  EXPECT_TRUE(state.Reset());
  EXPECT_EQ(state.Get(), State::kIdle);
}

}  // namespace
