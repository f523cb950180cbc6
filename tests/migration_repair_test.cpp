// Broken migrations: the engine runs in this process (its repair pause
// shortened) and reaches the receiver program through a proxy that cuts or
// holds the connection. A cut within the data phase is repaired by the
// engine and the receiver accepts again with its state kept; a receiver
// killed within a volume is replaced by a fresh one, and a rerun completes
// the target.
#include <future>

#include "cutting_proxy.h"
#include "migration_fixture.h"

namespace {

using namespace migrationtest;

constexpr uint32_t kHoldWaitMs = 60000;
constexpr uint32_t kSettleMs = 1500;

class MigrationRepairTest : public MigrationFixture {
 protected:
  void SetUp() override {
    MigrationFixture::SetUp();
    ShortenEngineTimings();
  }
};

TEST_F(MigrationRepairTest, CutsInTheDataPhaseAreRepaired) {
  auto receiver = StartReceiver(false);
  // Two cuts: inside the NTFS volume's data and inside the FAT32 volume's.
  clonetest::CuttingProxy proxy({.upstreamPort = CLONE_PORT, .cutAfterBytes = {300 * 1024, 3 * kMiB}});
  EXPECT_TRUE(RunPass(proxy.port(), false));
  EXPECT_EQ(proxy.Cuts(), 2u);
  EXPECT_GE(proxy.Connections(), 3u);
  ExpectReceiverDone(*receiver);
  ExpectTargetMigrated();
}

// A stop while the stream is held inside a volume: the engine shuts the
// stalled stream, says the stop on a new connection, and the receiver, which
// takes the newest connection, reads it, answers 2 and ends its run.
TEST_F(MigrationRepairTest, AStopOnAStalledStreamReachesTheReceiverOnANewConnection) {
  auto receiver = StartReceiver(false);
  clonetest::CuttingProxy proxy({.upstreamPort = CLONE_PORT, .holdAfterBytes = 400 * 1024});
  Settings().port = proxy.port();
  Settings().stopWakeMs = 500;
  Settings().stopWaitMs = 5000;
  ASSERT_EQ(nt_clone_job_new(&job_, false), 0);
  ASSERT_EQ(nt_clone_connect("127.0.0.1", "", false, job_), 0);
  auto pass = std::async(std::launch::async, [&] {
    return nt_clone_start(volumes_.data(), static_cast<int>(volumes_.size()), false, false, true, false, job_);
  });
  ASSERT_TRUE(proxy.WaitHeld(kHoldWaitMs));
  EXPECT_EQ(nt_clone_stop(job_), 0);
  ASSERT_EQ(pass.wait_for(std::chrono::milliseconds(kRunLimitMs)), std::future_status::ready) << "the pass hangs";
  EXPECT_EQ(pass.get(), VLKC_STOPPED);
  stCloneStatus status{};
  EXPECT_EQ(nt_clone_get_status(&status, job_), 0);
  EXPECT_EQ(status.ErrCode, VLKC_STOPPED);
  EXPECT_GE(proxy.Connections(), 2u);
  EXPECT_TRUE(receiver->Wait(kRunLimitMs).has_value()) << "the receiver did not end its run";
  const std::string log = ReceiverLog();
  EXPECT_NE(log.find("StopCloneWork"), std::string::npos) << log;
  const std::string conf = clonetest::ReadFileBytes(receiverDir_ + "/conf.ini");
  EXPECT_EQ(conf.find("RECONF_RESTORE_INFOR_NOTICE=yes"), std::string::npos) << conf;
}

// The receiver is killed while the proxy holds the stream inside a volume;
// the pass fails, a fresh receiver starts and the rerun resumes.
struct Kill {
  const char* name;
  uint64_t holdAfterBytes;  // engine bytes before the receiver is killed
  bool inLastVolume;        // the last volume was begun before the kill
};

class MigrationKillTest : public MigrationRepairTest, public ::testing::WithParamInterface<Kill> {};

TEST_P(MigrationKillTest, AKilledReceiverIsReplacedAndTheRerunCompletes) {
  {
    auto receiver = StartReceiver(false);
    auto proxy = std::make_unique<clonetest::CuttingProxy>(
        clonetest::CuttingProxyOptions{.upstreamPort = CLONE_PORT, .holdAfterBytes = GetParam().holdAfterBytes});
    const int port = proxy->port();
    std::thread pass([&] { EXPECT_FALSE(RunPass(port, false)); });
    EXPECT_TRUE(proxy->WaitHeld(kHoldWaitMs));
    // The receiver writes what reached it (this only decides which volume
    // the kill falls in; the outcome is checked below either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    receiver->Kill();
    // The held connection goes with the proxy; the engine's repairs find no
    // receiver and the pass fails.
    proxy.reset();
    pass.join();
    // Killed in the last volume: the first one had arrived whole (its
    // files read back), the last one not (still the formatted boot sector).
    EXPECT_EQ(NtfsFilesArrived(), GetParam().inLastVolume);
    const std::string fatBoot = clonetest::ReadFileBytes(target_->path())
                                    .substr(target_->partition(2).startSector * kSector, kSector);
    EXPECT_TRUE(fatBoot == formattedFatBoot_);
  }
  auto receiver = StartReceiver(false);
  clonetest::CuttingProxy proxy({.upstreamPort = CLONE_PORT});
  EXPECT_TRUE(RunPass(proxy.port(), true));
  ExpectReceiverDone(*receiver);
  ExpectTargetMigrated();
}

INSTANTIATE_TEST_SUITE_P(Volumes, MigrationKillTest,
                         ::testing::Values(Kill{"FirstVolume", 400 * 1024, false}, Kill{"LastVolume", 5 * kMiB, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
