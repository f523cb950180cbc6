// A stop or a release of the job from another thread while nt_clone_connect
// runs, at several moments of the connect, against receivers that never
// answer: the connect ends at once as stopped, and the job serves the next
// connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "certificates.h"
#include "clone_exports.h"
#include "clone_job.h"
#include "clone_settings.h"
#include "fake_receiver.h"
#include "log_writer.h"
#include "silent_receiver.h"
#include "temp_dir.h"
#include "thread_wait.h"

namespace {

// Far longer than a stop needs; a connect still running after it hangs.
constexpr uint32_t kReturnBoundMs = 20000;
// The receiver's silence outlasts every case that is not about the end of the wait.
constexpr uint32_t kLongStatusWaitMs = 120000;
constexpr uint32_t kShortStatusWaitMs = 200;

class CloneJobConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("Logs"));
    CLogWriter::SetLogFilePath((dir_.File("Logs") + "/").c_str(), true);
    CLogWriter::OpenLogFile();
    clonetest::WriteStreamConfig(dir_.File("client-config"), false);
    savedStatusWaitMs_ = Settings().connectStatusWaitMs.load();
    savedStopWaitMs_ = Settings().stopWaitMs.load();
    savedPort_ = Settings().port.load();
    Settings().stopWaitMs = kReturnBoundMs;
  }
  void TearDown() override {
    Settings().connectStatusWaitMs = savedStatusWaitMs_;
    Settings().stopWaitMs = savedStopWaitMs_;
    Settings().port = savedPort_;
  }

  clonetest::TempDir dir_;
  uint32_t savedStatusWaitMs_ = 0;
  uint32_t savedStopWaitMs_ = 0;
  int savedPort_ = 0;
};

TEST_F(CloneJobConnectTest, AStopOrFreeFromAnotherThreadEndsTheConnectInProgress) {
  enum class Moment {
    kBeforePeer,     // the TCP handshake is not answered
    kHandshake,      // connected; the TLS handshake is not answered
    kFirstStatus,    // connected; the receiver's first status does not come
    kWaitEnding,     // the wait for the first status ends as the call comes
  };
  enum class Call { kStop, kFree };
  struct Case {
    const char* name;
    Moment moment;
    Call call;
  } cases[] = {
      {"stop before the peer answers", Moment::kBeforePeer, Call::kStop},
      {"free before the peer answers", Moment::kBeforePeer, Call::kFree},
      {"stop during the TLS handshake", Moment::kHandshake, Call::kStop},
      {"free during the TLS handshake", Moment::kHandshake, Call::kFree},
      {"stop while the first status is awaited", Moment::kFirstStatus, Call::kStop},
      {"free while the first status is awaited", Moment::kFirstStatus, Call::kFree},
      {"stop as the connect gives up", Moment::kWaitEnding, Call::kStop},
      {"free as the connect gives up", Moment::kWaitEnding, Call::kFree},
  };
  const std::string passPhrase = clonetest::SharedCertificates().passPhrase;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto silent = std::make_unique<clonetest::SilentReceiver>(c.moment != Moment::kBeforePeer);
    Settings().port = silent->port();
    Settings().connectStatusWaitMs = c.moment == Moment::kWaitEnding ? kShortStatusWaitMs : kLongStatusWaitMs;
    CNTFSCloneSrc* job = nullptr;
    ASSERT_EQ(nt_clone_job_new(&job, false), 0);
    const bool tls = c.moment == Moment::kHandshake;
    job->SetConfigDir(dir_.File("client-config") + "/");

    std::atomic<pid_t> tid{0};
    std::atomic<bool> finished{false};
    std::promise<int> connected;
    std::future<int> result = connected.get_future();
    std::thread connecting([&] {
      tid = gettid();
      connected.set_value(nt_clone_connect("127.0.0.1", passPhrase.c_str(), tls, job));
      finished = true;
    });
    if (c.moment != Moment::kBeforePeer) {
      EXPECT_TRUE(silent->Accept(kReturnBoundMs));
    }
    if (c.moment == Moment::kWaitEnding) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kShortStatusWaitMs));
    } else {
      while (tid.load() == 0) std::this_thread::yield();
      clonetest::WaitUntilSleeping(tid.load(), finished);  // inside the wait of its moment
    }
    const int called = c.call == Call::kStop ? nt_clone_stop(job) : nt_clone_job_free(false, false, job);
    const bool returned = result.wait_for(std::chrono::milliseconds(kReturnBoundMs)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the connect did not return";
    if (!returned) silent.reset();  // the connect then fails on its own, and the join below ends
    connecting.join();
    const int code = result.get();
    if (c.moment == Moment::kWaitEnding) {
      // The connect may have given up just before the call came.
      EXPECT_TRUE(code == VLKC_STOPPED || code == VLKC_SRC_SOCKET_ERROR) << code;
    } else {
      EXPECT_EQ(code, VLKC_STOPPED);
    }
    EXPECT_EQ(called, 0);
    if (c.call == Call::kStop) {
      stCloneStatus status{};
      EXPECT_EQ(nt_clone_get_status(&status, job), 0);
      EXPECT_EQ(status.ErrCode, VLKC_STOPPED);
    }

    // The job is initialised again and connects to a receiver that answers.
    clonetest::FakeReceiver answering({}, {});
    Settings().port = answering.port();
    EXPECT_EQ(nt_clone_job_new(&job, true), 0);
    EXPECT_EQ(nt_clone_connect("127.0.0.1", passPhrase.c_str(), false, job), 0);
    EXPECT_EQ(nt_clone_job_free(true, true, job), 0);
    delete job;
  }
}

}  // namespace
