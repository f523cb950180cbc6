// The decode stage: bodies handed over are worked on in order, on the
// stage's thread, while the next one is written into the other buffer; the
// last body taken is recognised when it comes again; a stop ends a work
// that waits.
#include "decode_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kBufferSize = 4096;

// Body i: its number, then bytes that depend on it.
uint32_t FillBody(uint8_t* buffer, uint32_t i) {
  const uint32_t size = 8 + (i * 37) % 2000;
  std::memcpy(buffer, &i, sizeof i);
  for (uint32_t k = sizeof i; k < size; ++k) buffer[k] = static_cast<uint8_t>(i * 31 + k);
  return size;
}

bool BodyIntact(const uint8_t* body, uint32_t size, uint32_t* number) {
  std::memcpy(number, body, sizeof *number);
  std::vector<uint8_t> expected(kBufferSize);
  return FillBody(expected.data(), *number) == size && std::memcmp(body, expected.data(), size) == 0;
}

TEST(DecodeStageThreadTest, BodiesAreWorkedOnInOrderWhileTheNextIsWritten) {
  DecodeStage stage(kBufferSize);
  ASSERT_TRUE(stage.Init());
  std::mutex lock;
  std::vector<uint32_t> seen;
  bool allIntact = true;
  ASSERT_TRUE(stage.Start([&](const uint8_t* body, uint32_t size) {
    uint32_t number = 0;
    const bool before = BodyIntact(body, size, &number);
    // Slow enough that the receiving side writes the next body meanwhile.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    uint32_t again = 0;
    const bool after = BodyIntact(body, size, &again);
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(number);
    allIntact = allIntact && before && after && again == number;
    return true;
  }));
  constexpr uint32_t kBodies = 200;
  for (uint32_t i = 0; i < kBodies; ++i) {
    const uint32_t size = FillBody(stage.Buffer(), i);
    ASSERT_TRUE(stage.Hand(size));
  }
  stage.WaitIdle();
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(seen.size(), kBodies);
    for (uint32_t i = 0; i < kBodies; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(allIntact) << "a body changed while it was worked on";
  }
  stage.Stop();
}

TEST(DecodeStageThreadTest, TheLastBodyTakenIsRecognisedWhenItComesAgain) {
  DecodeStage stage(kBufferSize);
  ASSERT_TRUE(stage.Init());
  std::atomic<bool> take{true};
  ASSERT_TRUE(stage.Start([&](const uint8_t*, uint32_t) { return take.load(); }));
  std::vector<uint8_t> copy(kBufferSize);
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t size = FillBody(stage.Buffer(), i);
    ASSERT_TRUE(stage.Hand(size));
  }
  stage.WaitIdle();
  // Body 2 comes again in the buffer the next body is read into.
  uint32_t size = FillBody(stage.Buffer(), 2);
  EXPECT_TRUE(stage.RepeatsLast(stage.Buffer(), size));
  size = FillBody(stage.Buffer(), 1);
  EXPECT_FALSE(stage.RepeatsLast(stage.Buffer(), size)) << "only the last body taken counts";
  // A body that was not taken (dropped or failed) is never a repeat, and
  // the one before it may be gone.
  take = false;
  size = FillBody(stage.Buffer(), 3);
  ASSERT_TRUE(stage.Hand(size));
  stage.WaitIdle();
  for (uint32_t i = 2; i <= 3; ++i) {
    size = FillBody(stage.Buffer(), i);
    EXPECT_FALSE(stage.RepeatsLast(stage.Buffer(), size)) << i;
  }
  stage.Stop();
}

TEST(DecodeStageThreadTest, StopEndsAWaitingWorkAndRefusesMoreBodies) {
  DecodeStage stage(kBufferSize);
  ASSERT_TRUE(stage.Init());
  std::atomic<bool> waiting{false};
  ASSERT_TRUE(stage.Start([&](const uint8_t*, uint32_t) {
    waiting = true;
    while (!stage.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }));
  ASSERT_TRUE(stage.Hand(FillBody(stage.Buffer(), 0)));
  // The next hand-over waits for the first body; the stop releases both.
  std::thread receiving([&] { EXPECT_FALSE(stage.Hand(FillBody(stage.Buffer(), 1))); });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stage.Stop();
  receiving.join();
  stage.WaitIdle();
  EXPECT_FALSE(stage.Hand(8));
}

TEST(DecodeStageThreadTest, AStartAfterAStopTakesBodiesAgainAndForgetsTheLast) {
  DecodeStage stage(kBufferSize);
  ASSERT_TRUE(stage.Init());
  std::atomic<uint32_t> worked{0};
  const auto work = [&](const uint8_t*, uint32_t) {
    ++worked;
    return true;
  };
  ASSERT_TRUE(stage.Start(work));
  ASSERT_TRUE(stage.Hand(FillBody(stage.Buffer(), 5)));
  stage.WaitIdle();
  stage.Stop();
  EXPECT_TRUE(stage.Stopping());
  EXPECT_EQ(stage.state(), DecodeStage::State::kStopped);
  EXPECT_FALSE(stage.Hand(8)) << "a stopped stage takes no body";

  ASSERT_TRUE(stage.Start(work));
  EXPECT_FALSE(stage.Stopping());
  uint32_t size = FillBody(stage.Buffer(), 5);
  EXPECT_FALSE(stage.RepeatsLast(stage.Buffer(), size)) << "a body of the run before is no repeat";
  for (uint32_t i = 6; i < 9; ++i) ASSERT_TRUE(stage.Hand(FillBody(stage.Buffer(), i)));
  stage.WaitIdle();
  EXPECT_EQ(worked.load(), 4u);
  size = FillBody(stage.Buffer(), 8);
  EXPECT_TRUE(stage.RepeatsLast(stage.Buffer(), size));
  stage.Stop();
}

}  // namespace
