// The status reader against a receiver played by a plain socket: the
// positions it keeps, its end at 2001 and at an error status, a broken read
// and its retry, and a stop that wakes a read the receiver never answers.
#include "status_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "clone_settings.h"
#include "machine_fixture.h"

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// Waits up to kBound for `done`; true when it held.
template <class Predicate>
bool WaitFor(Predicate done) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class StatusReaderThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRetry_ = Settings().statusRetryMs.load();
    Settings().statusRetryMs = 20;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_TRUE(connection_.Create(false, ""));
    ASSERT_EQ(connection_.Connect("127.0.0.1", "", ntohs(address.sin_port)), 0);
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    reader_.Stop();
    if (peer_ >= 0) close(peer_);
    if (listener_ >= 0) close(listener_);
    Settings().statusRetryMs = savedRetry_;
  }
  // The receiver writes one status.
  void Send(uint32_t status, VolumeLetter letter, uint64_t lastLcn) {
    uint8_t bytes[kCloneHeadSize];
    EncodeCloneHead(MakeStatusHead(status, letter, lastLcn), bytes);
    ASSERT_EQ(write(peer_, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  }
  // Sends `status` and a good status after it, then waits until the reader
  // stored the latter: the statuses before it were handled.
  void SendAndSettle(uint32_t status, VolumeLetter letter, uint64_t lastLcn) {
    Send(status, letter, lastLcn);
    Send(VLKC_OK, 'Y', ++marker_);
    ASSERT_TRUE(WaitFor([&] { return reader_.LastPosition() == Position{'Y', marker_}; }));
  }

  clonetest::MachineFixture machine_;
  uint32_t savedRetry_ = 0;
  int listener_ = -1;
  int peer_ = -1;
  CloneConnection connection_;
  std::atomic<int> done_{0};
  std::vector<uint32_t> failures_;  // written by the reader's thread, read after it ended
  StatusReader reader_{connection_, StatusReader::Events{[this] { ++done_; },
                                                         [this](uint32_t code) { failures_.push_back(code); }}};
  uint64_t marker_ = 0;
};

TEST_F(StatusReaderThreadTest, KeepsTheFirstAndTheLastPositionAndEndsAtDone) {
  ASSERT_TRUE(reader_.Start());
  Send(VLKC_OK, 'E', 10);
  ASSERT_TRUE(WaitFor([&] { return reader_.StatusGeneration() == connection_.Generation(); }));
  EXPECT_EQ(reader_.FirstPosition(), (Position{'E', 10}));
  SendAndSettle(VLKC_DST_BUFFER_FULL, 'E', 20);
  SendAndSettle(VLKC_OK, 'F', 30);
  EXPECT_EQ(reader_.FirstPosition(), (Position{'E', 10})) << "only a connection's first status is where a repair resumes";
  // A status without a position (nothing written, or a RESET) leaves the
  // last one standing.
  Send(VLKC_OK, kNoPositionLetter, 0);
  Send(VLKC_DST_CLONE_DONE, kNoPositionLetter, 0);
  ASSERT_TRUE(WaitFor([&] { return !reader_.Running(); }));
  reader_.Join();
  EXPECT_EQ(reader_.LastPosition(), (Position{'Y', marker_}));
  EXPECT_EQ(done_.load(), 1);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(StatusReaderThreadTest, AnErrorStatusIsReportedOnceAndEndsTheReader) {
  ASSERT_TRUE(reader_.Start());
  SendAndSettle(VLKC_OK, 'E', 10);
  Send(VLKC_DST_WRITE_ERROR, 'E', 20);
  Send(VLKC_DST_CLONE_DONE, 'E', 30);
  ASSERT_TRUE(WaitFor([&] { return !reader_.Running(); }));
  reader_.Join();
  EXPECT_EQ(failures_, std::vector<uint32_t>{VLKC_DST_WRITE_ERROR});
  EXPECT_EQ(done_.load(), 0);
  EXPECT_EQ(reader_.LastPosition(), (Position{'Y', marker_})) << "an error status carries no position";
}

TEST_F(StatusReaderThreadTest, ABrokenReadMarksItsGenerationAndAStopEndsTheRetries) {
  ASSERT_TRUE(reader_.Start());
  SendAndSettle(VLKC_OK, 'E', 10);
  close(peer_);
  peer_ = -1;
  ASSERT_TRUE(WaitFor([&] { return reader_.BrokenGeneration() == connection_.Generation(); }));
  // The reader pauses and reads again until it is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(reader_.Running());
  auto stop = std::async(std::launch::async, [&] { reader_.Stop(); });
  EXPECT_EQ(stop.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(reader_.Running());
  EXPECT_EQ(done_.load(), 0);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(StatusReaderThreadTest, AStopWakesAReadTheReceiverNeverAnswers) {
  ASSERT_TRUE(reader_.Start());
  SendAndSettle(VLKC_OK, 'E', 10);
  // The receiver keeps the connection open and silent.
  auto stop = std::async(std::launch::async, [&] { reader_.Stop(); });
  ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready) << "the stop did not end the blocked read";
  EXPECT_FALSE(reader_.Running());
  EXPECT_EQ(reader_.BrokenGeneration(), 0u) << "a stop is no broken connection";
  EXPECT_EQ(done_.load(), 0);
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
