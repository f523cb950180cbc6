// Passes of the clone job through the exported functions, against the fake
// receiver: message order, rebuilt volumes, scripted statuses, reruns,
// repairs of a cut connection and a stop.
#include "clone_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "clone_exports.h"
#include "clone_settings.h"
#include "certificates.h"
#include "command.h"
#include "disk_device.h"
#include "disk_images.h"
#include "drive_files.h"
#include "fake_receiver.h"
#include "log_writer.h"
#include "machine_fixture.h"
#include "memory_pool.h"
#include "ntfs_records.h"
#include "send_queue.h"
#include "service_control.h"
#include "source_disk.h"
#include "temp_dir.h"
#include "volume_list.h"
#include "volume_naming.h"

namespace {

using clonetest::FakeReceiver;
using clonetest::FakeReceiverOptions;
using clonetest::RecordedMessage;

constexpr char kNtfsLetter = 'E';
constexpr char kFatLetter = 'F';
constexpr uint32_t kWaitMs = 60000;

// Options with a few fields set.
template <class Set>
FakeReceiverOptions With(Set set) {
  FakeReceiverOptions options;
  set(options);
  return options;
}

tagstCloneVolInfo Volume(const std::string& path, char letter) {
  tagstCloneVolInfo v{};
  std::strncpy(v.srcVolName, path.c_str(), sizeof(v.srcVolName) - 1);
  v.dstPathName = letter;
  return v;
}

// The first cluster of a file's first run on an NTFS image, as ntfsinfo
// reports it.
uint64_t FirstClusterOf(const std::string& image, const std::string& file) {
  std::istringstream info(clonetest::RunChecked({"ntfsinfo", "-F", file, "-v", image}));
  for (std::string line; std::getline(info, line);) {
    if (line.find("Runlist:") == std::string::npos) continue;
    std::getline(info, line);
    return std::stoull(line.substr(line.find("0x", line.find("0x") + 1)), nullptr, 16);
  }
  throw std::runtime_error("no run list for " + file);
}

// Every cluster (LCN) of a file's data runs on an NTFS image, from ntfsinfo.
std::set<uint64_t> ClustersOf(const std::string& image, const std::string& file) {
  std::istringstream info(clonetest::RunChecked({"ntfsinfo", "-F", file, "-v", image}));
  std::set<uint64_t> clusters;
  bool runs = false;
  for (std::string line; std::getline(info, line);) {
    if (line.find("Runlist:") != std::string::npos) {
      runs = true;
      continue;
    }
    std::istringstream fields(line);
    std::string vcn, lcn, length;
    if (!runs || !(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) {
      runs = false;
      continue;
    }
    const uint64_t first = std::stoull(lcn, nullptr, 16);
    for (uint64_t c = first; c < first + std::stoull(length, nullptr, 16); ++c) clusters.insert(c);
  }
  return clusters;
}

// The clusters in which two volume images differ.
std::set<uint64_t> ChangedClusters(const std::string& before, const std::string& after, uint32_t cluster) {
  const std::string a = clonetest::ReadFileBytes(before);
  const std::string b = clonetest::ReadFileBytes(after);
  std::set<uint64_t> changed;
  for (size_t at = 0; at < std::min(a.size(), b.size()); at += cluster)
    if (a.compare(at, cluster, b, at, cluster) != 0) changed.insert(at / cluster);
  return changed;
}

class CloneJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(machine_.dir().File("Logs"));
    // A new file in this test's folder: the writer may still hold one of an
    // earlier test of the process.
    CLogWriter::SetLogFilePath((machine_.dir().File("Logs") + "/").c_str(), true);
    CLogWriter::OpenLogFile();
    CLogWriter::GetInstance()->SetLogLevel(5);
    Settings().repairPauseMs = 50;
    Settings().statusRetryMs = 50;
    Settings().firstStatusWaitMs = 10000;
    Settings().stopWakeMs = 500;
    Settings().stopWaitMs = 20000;
    source_ = clonetest::MakeSourceDisk(machine_, 0);
    ntfsTarget_ = machine_.dir().File("targetE.img");
    fatTarget_ = machine_.dir().File("targetF.img");
    std::filesystem::resize_file(source_.ntfsImage, std::filesystem::file_size(source_.ntfsImage));
    for (const auto& [image, from] : {std::pair{ntfsTarget_, source_.ntfsImage}, std::pair{fatTarget_, source_.fatImage}}) {
      clonetest::WriteFileBytes(image, "");
      std::filesystem::resize_file(image, std::filesystem::file_size(from));
    }
  }
  void TearDown() override {
    if (job_) {
      nt_clone_job_free(true, true, job_);
      delete job_;
    }
  }

  std::map<char, clonetest::FakeTarget> Targets() const {
    return {{kNtfsLetter, {ntfsTarget_, source_.ntfsCluster}}, {kFatLetter, {fatTarget_, source_.fatSector}}};
  }
  std::unique_ptr<FakeReceiver> StartReceiver(FakeReceiverOptions options = {}) {
    auto receiver = std::make_unique<FakeReceiver>(std::move(options), Targets());
    Settings().port = receiver->port();
    return receiver;
  }
  std::vector<tagstCloneVolInfo> Volumes(bool fatFirst = false) const {
    std::vector<tagstCloneVolInfo> v = {Volume(source_.ntfsPath, 'e'), Volume(source_.fatPath, 'F')};
    if (fatFirst) std::reverse(v.begin(), v.end());
    return v;
  }
  void NewJob(bool again = false) { ASSERT_EQ(nt_clone_job_new(&job_, again), 0); }

  // Starts a migration pass of `volumes` (both) on a thread of its own and
  // returns once `receiver` holds the NTFS volume's first data message, or
  // after 10 s; the caller checks which.
  std::future<int> StartPassUntilData(FakeReceiver& receiver, std::vector<tagstCloneVolInfo>& volumes, bool compress) {
    auto pass = std::async(std::launch::async, [this, &volumes, compress] {
      return nt_clone_start(volumes.data(), 2, false, false, compress, false, job_);
    });
    for (int i = 0; i < 2000 && DataOf(receiver.Messages(), kNtfsLetter).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pass;
  }

  // A migration pass that the receiver fails with a write error after two
  // data blocks; the job is freed without teardown so that a rerun can
  // follow, and the two blocks stay written on the target.
  void FailPassAfterTwoBlocks(bool snapshot) {
    auto receiver = StartReceiver(With([](auto& o) { o.errorAfterData = 2, o.errorStatus = VLKC_DST_WRITE_ERROR; }));
    NewJob();
    Connect();
    auto volumes = Volumes();
    EXPECT_EQ(nt_clone_start(volumes.data(), 2, false, snapshot, true, false, job_), 1);
    EXPECT_EQ(Status().ErrCode, 2007);
    EXPECT_EQ(nt_clone_job_free(false, false, job_), 0);
  }
  void Connect(bool tls = false) {
    if (tls) {
      clonetest::WriteStreamConfig(machine_.dir().File("client-config"), false);
      job_->SetConfigDir(machine_.dir().File("client-config") + "/");
    }
    ASSERT_EQ(nt_clone_connect("127.0.0.1", clonetest::SharedCertificates().passPhrase.c_str(), tls, job_), 0);
  }
  stCloneStatus Status() {
    stCloneStatus status{};
    EXPECT_EQ(nt_clone_get_status(&status, job_), 0);
    return status;
  }
  void ExpectRebuilt() {
    std::string why;
    EXPECT_TRUE(clonetest::SameVolumeBytes(source_.ntfsImage, ntfsTarget_, clonetest::NtfsClusterBytes(source_.ntfsImage), &why)) << why;
    EXPECT_TRUE(clonetest::SameVolumeBytes(source_.fatImage, fatTarget_, std::filesystem::file_size(source_.fatImage), &why)) << why;
    // Outside oracles: ntfs-3g reads the copied file, fsck.fat accepts the copy.
    EXPECT_EQ(clonetest::RunCommand({"ntfscat", ntfsTarget_, "/big.bin"}).output, source_.bigFile);
    EXPECT_EQ(clonetest::RunCommand({"fsck.fat", "-n", fatTarget_}).exitCode, 0);
  }
  // Writes `c` over cluster `cluster` of the source NTFS volume, through the
  // layer (so the write monitor sees it) and into the image the checks read.
  void WriteSourceCluster(uint64_t cluster, char c) {
    const uint32_t size = source_.ntfsCluster;
    const std::string bytes(size, c);
    ASSERT_TRUE(clonetest::WriteVolumeBytes(source_.ntfsPath, cluster * size, bytes));
    const uint64_t first = FirstClusterOf(source_.ntfsImage, "/big.bin");
    if (cluster >= first && (cluster - first) * size < source_.bigFile.size()) {
      source_.bigFile.replace((cluster - first) * size, size, bytes);
    }
    std::fstream image(source_.ntfsImage, std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(static_cast<std::streamoff>(cluster * size));
    image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void BlankTargets() {
    for (const auto& t : {ntfsTarget_, fatTarget_}) {
      const auto size = std::filesystem::file_size(t);
      std::filesystem::resize_file(t, 0);
      std::filesystem::resize_file(t, size);
    }
  }
  void FreeJob() {
    nt_clone_job_free(true, true, job_);
    delete job_;
    job_ = nullptr;
  }
  // Every log file of the test (a released writer opens a new one).
  std::string AllLogs() const {
    CLogWriter::ReleaseInstance();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(machine_.dir().File("Logs"))) {
      text += clonetest::ReadFileBytes(entry.path());
    }
    return text;
  }
  static std::vector<RecordedMessage> DataOf(const std::vector<RecordedMessage>& messages, char letter) {
    std::vector<RecordedMessage> data;
    for (const auto& m : messages) {
      if (m.msgType == MSG_TYPE_DATA && m.letter == letter) data.push_back(m);
    }
    return data;
  }

  clonetest::MachineFixture machine_;
  clonetest::SourceDisk source_;
  std::string ntfsTarget_, fatTarget_;
  CNTFSCloneSrc* job_ = nullptr;
};

TEST_F(CloneJobTest, MigrationPassSendsTheVolumesInOrderAndRebuildsThem) {
  struct Case {
    const char* name;
    bool tls, compress, fatByDevicePath;
  } cases[] = {{"plain", false, false, false},
               {"compressed, FAT32 by its harddisk-volume path", false, true, true},
               {"tls compressed", true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReceiverOptions options;
    if (c.tls) {
      clonetest::WriteStreamConfig(machine_.dir().File("server-config"), true);
      options.tls = true;
      options.configDir = machine_.dir().File("server-config") + "/";
      options.passPhrase = clonetest::SharedCertificates().passPhrase;
    }
    for (const auto& t : {ntfsTarget_, fatTarget_}) {
      const auto size = std::filesystem::file_size(t);
      std::filesystem::resize_file(t, 0);
      std::filesystem::resize_file(t, size);
    }
    auto receiver = StartReceiver(options);
    NewJob();
    Connect(c.tls);
    auto volumes = Volumes();
    if (c.fatByDevicePath) volumes[1] = Volume(source_.fatDevicePath, 'F');
    ASSERT_EQ(nt_clone_start(volumes.data(), 2, false, false, c.compress, false, job_), 0);
    const stCloneStatus status = Status();
    EXPECT_EQ(status.ProcType, VLKC_STATUS_COMPLETED);
    EXPECT_EQ(status.Percent, 100);
    EXPECT_EQ(status.ErrCode, 0);
    ASSERT_TRUE(receiver->WaitForEnd(kWaitMs));

    const auto messages = receiver->Messages();
    ASSERT_GE(messages.size(), 5u);
    auto control = [](const RecordedMessage& m, uint32_t value, char letter, uint8_t fs) {
      return m.msgType == MSG_TYPE_CTRL && m.value == value && m.letter == letter && m.fileSystem == fs;
    };
    EXPECT_TRUE(control(messages[0], MSG_CTRL_BEGIN_VOLUME, kNtfsLetter, FS_NTFS));
    EXPECT_TRUE(control(messages[1], MSG_CTRL_BEGIN_VOLUME, kFatLetter, FS_FAT32));
    EXPECT_TRUE(control(messages[2], MSG_CTRL_BEGIN_DATA, 'Z', FS_NONE));
    EXPECT_TRUE(control(messages.back(), MSG_CTRL_END_CLONE, 'Z', FS_NONE));
    // Data: the NTFS volume, then the FAT32 one, each in ascending order.
    uint64_t previousEnd = 0;
    char previousLetter = kNtfsLetter;
    uint64_t ntfsUnits = 0, fatUnits = 0;
    for (size_t i = 3; i + 1 < messages.size(); ++i) {
      const auto& m = messages[i];
      ASSERT_EQ(m.msgType, MSG_TYPE_DATA);
      EXPECT_EQ(m.compressed, c.compress);
      if (m.letter != previousLetter) {
        EXPECT_EQ(m.letter, kFatLetter);
        previousLetter = m.letter;
        previousEnd = 0;
      }
      EXPECT_GE(m.value64, previousEnd);
      previousEnd = m.value64 + m.value;
      const uint32_t unit = m.letter == kNtfsLetter ? source_.ntfsCluster : source_.fatSector;
      EXPECT_LE(uint64_t{m.value} * unit, kMaxDataBytes);
      (m.letter == kNtfsLetter ? ntfsUnits : fatUnits) += m.value;
    }
    EXPECT_EQ(fatUnits, std::filesystem::file_size(source_.fatImage) / source_.fatSector);
    EXPECT_EQ(nt_get_total_size(job_), (ntfsUnits + fatUnits) * 4096);
    EXPECT_EQ(nt_get_replicate_size(job_), nt_get_total_size(job_));
    EXPECT_GE(DataOf(messages, kNtfsLetter).size(), 2u);  // the cut tests below rely on it
    ExpectRebuilt();
    nt_clone_job_free(true, true, job_);
    delete job_;
    job_ = nullptr;
  }
}

TEST_F(CloneJobTest, ScriptedStatusesDecideTheOutcome) {
  struct Case {
    const char* name;
    FakeReceiverOptions options;
    int result;
    int32_t procType, errCode;
  } cases[] = {
      {"buffer full keeps the pass running", With([](auto& o) { o.bufferFull = true; }), 0, VLKC_STATUS_COMPLETED, 0},
      {"error during data", With([](auto& o) { o.errorAfterData = 1, o.errorStatus = VLKC_DST_WRITE_ERROR; }), 1, VLKC_STATUS_ERROR, 2007},
      {"error after END_CLONE", With([](auto& o) { o.endStatus = VLKC_DST_WRITE_ERROR; }), 0, VLKC_STATUS_ERROR, 2007},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receiver = StartReceiver(c.options);
    NewJob();
    Connect();
    auto volumes = Volumes();
    EXPECT_EQ(nt_clone_start(volumes.data(), 2, false, false, true, false, job_), c.result);
    const stCloneStatus status = Status();
    EXPECT_EQ(status.ProcType, c.procType);
    EXPECT_EQ(status.ErrCode, c.errCode);
    nt_clone_job_free(true, true, job_);
    delete job_;
    job_ = nullptr;
  }
}

TEST_F(CloneJobTest, RerunSkipsOnlyWhatTheFailedPassConfirmed) {
  // The failed pass is [E: NTFS, F: FAT32], cut after two E blocks. A rerun
  // in the same order resumes inside E; one in another order still sends the
  // FAT32 volume, which the receiver never confirmed.
  struct Case {
    const char* name;
    bool fatFirst;
  } cases[] = {{"same order", false}, {"FAT32 first", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlankTargets();
    FailPassAfterTwoBlocks(false);
    auto receiver = StartReceiver();
    NewJob(true);
    Connect();
    auto volumes = Volumes(c.fatFirst);
    ASSERT_EQ(nt_clone_start(volumes.data(), 2, false, false, true, true, job_), 0);
    EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
    EXPECT_EQ(Status().ErrCode, 0);
    const auto messages = receiver->Messages();
    const auto ntfs = DataOf(messages, kNtfsLetter);
    ASSERT_FALSE(ntfs.empty());
    EXPECT_GT(ntfs.front().value64, 0u);  // the confirmed blocks are not sent again
    EXPECT_EQ(receiver->UnitsWritten(kFatLetter), std::filesystem::file_size(source_.fatImage) / source_.fatSector);
    EXPECT_EQ(nt_get_replicate_size(job_), nt_get_total_size(job_));
    ExpectRebuilt();
    FreeJob();
  }
}

TEST_F(CloneJobTest, RerunThatStartsMonitoringTakesAFreshSnapshotAndSendsEverything) {
  machine_.AddSystemDriver("RuRazoDuv.sys");
  FailPassAfterTwoBlocks(true);
  // Between the failure and the rerun the source changes below the resume
  // point; the failed pass's snapshot does not have it and no monitor saw it.
  const uint64_t first = FirstClusterOf(source_.ntfsImage, "/big.bin");
  WriteSourceCluster(first, 'w');
  auto receiver = StartReceiver();
  NewJob(true);
  Connect();
  auto volumes = Volumes();
  ASSERT_EQ(nt_clone_start(volumes.data(), 2, true, true, true, true, job_), 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
  EXPECT_TRUE(job_->MonitorRunning());
  EXPECT_EQ(DataOf(receiver->Messages(), kNtfsLetter).front().value64, 0u);
  ExpectRebuilt();
}

TEST_F(CloneJobTest, AMigrationPassEndsAPendingSynchronisation) {
  // Migration with monitoring; a sync pass whose END_CLONE the receiver fails
  // keeps its change lists; a completed migration then makes them moot, and
  // the next sync collects fresh changes.
  machine_.AddSystemDriver("RuRazoDuv.sys");
  auto volumes = Volumes();
  const uint64_t first = FirstClusterOf(source_.ntfsImage, "/big.bin");
  struct Step {
    const char* name;
    bool sync;
    uint32_t endStatus;
    int32_t procType;
  } steps[] = {{"migration", false, VLKC_DST_CLONE_DONE, VLKC_STATUS_COMPLETED},
               {"sync failed after END_CLONE", true, VLKC_DST_WRITE_ERROR, VLKC_STATUS_ERROR},
               {"migration again", false, VLKC_DST_CLONE_DONE, VLKC_STATUS_COMPLETED},
               {"sync", true, VLKC_DST_CLONE_DONE, VLKC_STATUS_COMPLETED}};
  int round = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.sync) WriteSourceCluster(first + 3 + round, static_cast<char>('k' + round));
    auto receiver = StartReceiver(With([&](auto& o) { o.endStatus = step.endStatus; }));
    NewJob(round > 0);
    Connect();
    if (step.sync) {
      EXPECT_EQ(nt_clone_sync(volumes.data(), 2, true, true, true, job_), 0);
    } else {
      EXPECT_EQ(nt_clone_start(volumes.data(), 2, true, true, true, false, job_), 0);
    }
    EXPECT_EQ(Status().ProcType, step.procType);
    EXPECT_EQ(nt_clone_job_free(false, false, job_), 0);
    ++round;
  }
  ExpectRebuilt();
}

TEST_F(CloneJobTest, AResumedSynchronisationFindsItsListsByVolumeInAnyOrder) {
  // A sync pass fails after its first block; the resumed pass lists the
  // volumes in the other order and still sends E:'s kept changes.
  machine_.AddSystemDriver("RuRazoDuv.sys");
  {
    auto receiver = StartReceiver();
    NewJob();
    Connect();
    auto volumes = Volumes();
    ASSERT_EQ(nt_clone_start(volumes.data(), 2, true, true, true, false, job_), 0);
    EXPECT_EQ(nt_clone_job_free(false, false, job_), 0);
  }
  const uint64_t first = FirstClusterOf(source_.ntfsImage, "/big.bin");
  for (uint64_t c : {first + 1, first + 20, first + 40}) WriteSourceCluster(c, 's');
  {
    auto receiver = StartReceiver(With([](auto& o) { o.errorAfterData = 1, o.errorStatus = VLKC_DST_WRITE_ERROR; }));
    NewJob(true);
    Connect();
    auto volumes = Volumes();
    // 1 when the error reached the data phase, 0 when it came after it.
    const int result = nt_clone_sync(volumes.data(), 2, true, true, true, job_);
    EXPECT_TRUE(result == 0 || result == 1) << result;
    EXPECT_EQ(Status().ErrCode, VLKC_DST_WRITE_ERROR);
    EXPECT_EQ(nt_clone_job_free(false, false, job_), 0);
  }
  auto receiver = StartReceiver();
  NewJob(true);
  Connect();
  auto volumes = Volumes(true);
  ASSERT_EQ(nt_clone_sync(volumes.data(), 2, true, true, true, job_), 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
  EXPECT_FALSE(DataOf(receiver->Messages(), kNtfsLetter).empty());
  ExpectRebuilt();
}

TEST_F(CloneJobTest, JobsCompressingConcurrentlyKeepTheirOwnStreams) {
  // Job A stalls at its receiver after one block while a monitor check and a
  // whole second job run their compressed work; then A goes on.
  const std::string otherE = machine_.dir().File("otherE.img"), otherF = machine_.dir().File("otherF.img");
  for (const auto& [image, from] : {std::pair{otherE, source_.ntfsImage}, std::pair{otherF, source_.fatImage}}) {
    clonetest::WriteFileBytes(image, "");
    std::filesystem::resize_file(image, std::filesystem::file_size(from));
  }
  auto receiver = StartReceiver(With([](auto& o) { o.stallAfterData = 1; }));
  NewJob();
  Connect();
  auto volumes = Volumes();
  auto pass = StartPassUntilData(*receiver, volumes, true);
  EXPECT_FALSE(nt_check_monitor(volumes.data(), 2));  // no driver file: it stops at the start
  FakeReceiver other(FakeReceiverOptions{}, {{kNtfsLetter, {otherE, source_.ntfsCluster}}, {kFatLetter, {otherF, source_.fatSector}}});
  Settings().port = other.port();
  CNTFSCloneSrc* second = nullptr;
  ASSERT_EQ(nt_clone_job_new(&second, false), 0);
  ASSERT_EQ(nt_clone_connect("127.0.0.1", "x", false, second), 0);
  auto secondPass = std::async(std::launch::async, [&] {
    return nt_clone_start(volumes.data(), 2, false, false, true, false, second);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  receiver->Release();
  EXPECT_EQ(pass.get(), 0);
  EXPECT_EQ(secondPass.get(), 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
  EXPECT_EQ(Status().ErrCode, 0);
  stCloneStatus status{};
  EXPECT_EQ(nt_clone_get_status(&status, second), 0);
  EXPECT_EQ(status.ProcType, VLKC_STATUS_COMPLETED);
  ExpectRebuilt();
  std::string why;
  EXPECT_TRUE(clonetest::SameVolumeBytes(source_.ntfsImage, otherE, clonetest::NtfsClusterBytes(source_.ntfsImage), &why)) << why;
  EXPECT_TRUE(clonetest::SameVolumeBytes(source_.fatImage, otherF, std::filesystem::file_size(source_.fatImage), &why)) << why;
  nt_clone_job_free(true, true, second);
  delete second;
}

TEST_F(CloneJobTest, AJobWhosePassThreadHasNotLeftIsNeitherFreedNorReinitialised) {
  // Shortened bounds: the stop gives up while the sender is still blocked on
  // a stalled receiver.
  auto receiver = StartReceiver(With([](auto& o) { o.stallAfterData = 1; }));
  NewJob();
  Connect();
  auto volumes = Volumes();
  auto pass = StartPassUntilData(*receiver, volumes, false);
  ASSERT_FALSE(DataOf(receiver->Messages(), kNtfsLetter).empty());
  // The rest of the pass (about 20 MiB) does not fit into the connection's
  // buffers (64 KiB at the stalled receiver, at most 4 MiB at the engine):
  // wait until the sender has filled them and sleeps in a write, which only
  // the stop's wake could end.
  ASSERT_TRUE(clonetest::WaitForBlockedSender(receiver->port(), 1500, 60000));
  Settings().stopWakeMs = 1000000;
  Settings().stopWaitMs = 100;
  EXPECT_EQ(nt_clone_stop(job_), 1);
  const stCloneStatus before = Status();
  EXPECT_EQ(nt_clone_job_free(false, false, job_), 1);
  EXPECT_EQ(nt_clone_job_new(&job_, true), 1);
  const stCloneStatus after = Status();
  EXPECT_EQ(after.ProcType, before.ProcType);
  EXPECT_EQ(after.ErrCode, before.ErrCode);
  // Once the target moves again the pass leaves as stopped; then the job is
  // freed and serves a rerun.
  Settings().stopWakeMs = 500;
  Settings().stopWaitMs = 20000;
  receiver->Release();
  EXPECT_EQ(pass.get(), VLKC_STOPPED);
  EXPECT_EQ(nt_clone_job_free(false, false, job_), 0);
  receiver.reset();
  auto next = StartReceiver();
  NewJob(true);
  Connect();
  ASSERT_EQ(nt_clone_start(volumes.data(), 2, false, false, true, true, job_), 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
  ExpectRebuilt();
}

TEST_F(CloneJobTest, AConnectWhileAPassRunsIsRefusedAndLeavesThePassItsConnection) {
  // The target stalls after the first data message, so the pass is surely
  // still running when the second connect comes.
  auto receiver = StartReceiver(With([](auto& o) { o.stallAfterData = 1; }));
  NewJob();
  Connect();
  auto volumes = Volumes();
  auto pass = StartPassUntilData(*receiver, volumes, false);
  ASSERT_FALSE(DataOf(receiver->Messages(), kNtfsLetter).empty());
  EXPECT_EQ(nt_clone_connect("127.0.0.1", "", false, job_), VLKC_SRC_SOCKET_ERROR);
  receiver->Release();
  EXPECT_EQ(pass.get(), 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
  EXPECT_EQ(receiver->Connections(), 1u) << "the refused connect reached the receiver";
  ExpectRebuilt();
  EXPECT_NE(AllLogs().find("InitSocketStream: refused while a pass runs"), std::string::npos);
}

TEST_F(CloneJobTest, SnapshotPassesReadTheSnapshotAndARerunReusesTheHeldSet) {
  FailPassAfterTwoBlocks(true);
  auto receiver = StartReceiver();
  NewJob(true);
  Connect();
  auto volumes = Volumes();
  ASSERT_EQ(nt_clone_start(volumes.data(), 2, false, true, true, true, job_), 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
  EXPECT_NE(AllLogs().find("breakTransport open m_psnapshotmgnt"), std::string::npos);
  ExpectRebuilt();
}

TEST_F(CloneJobTest, CutConnectionsAreRepairedWithAnIdenticalResult) {
  struct Case {
    const char* name;
    bool fatFirst;
    FakeReceiverOptions options;
  } cases[] = {
      // BEGIN_VOLUME x2, BEGIN_DATA, one NTFS block handled, the next one cut.
      {"inside the NTFS volume", false, With([](auto& o) { o.cutAfterHandled = {4}; })},
      {"inside a FAT32 volume before an NTFS one", true, With([](auto& o) { o.cutAfterHandled = {3}; })},
      {"during END_CLONE", false, With([](auto& o) { o.cutAtEndClone = true; })},
      {"inside the second BEGIN_VOLUME", false, With([](auto& o) { o.cutAfterHandled = {1}; })},
      {"inside BEGIN_DATA", false, With([](auto& o) { o.cutAfterHandled = {2}; })},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& t : {ntfsTarget_, fatTarget_}) {
      const auto size = std::filesystem::file_size(t);
      std::filesystem::resize_file(t, 0);
      std::filesystem::resize_file(t, size);
    }
    auto receiver = StartReceiver(c.options);
    NewJob();
    Connect();
    auto volumes = Volumes(c.fatFirst);
    ASSERT_EQ(nt_clone_start(volumes.data(), 2, false, false, true, false, job_), 0);
    const stCloneStatus status = Status();
    EXPECT_EQ(status.ProcType, VLKC_STATUS_COMPLETED);
    EXPECT_EQ(status.ErrCode, 0);
    EXPECT_EQ(receiver->Cuts(), 1u);
    EXPECT_EQ(receiver->Connections(), 2u);
    const auto messages = receiver->Messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const RecordedMessage& m) {
                return m.msgType == MSG_TYPE_CTRL && m.value == MSG_CTRL_END_CLONE;
              }), 1);
    // The repaired connection starts with the begin messages, uncompressed.
    const auto second = std::find_if(messages.begin(), messages.end(), [](const RecordedMessage& m) { return m.connection == 2; });
    ASSERT_NE(second, messages.end());
    EXPECT_EQ(second->msgType, MSG_TYPE_CTRL);
    EXPECT_EQ(second->value, MSG_CTRL_BEGIN_VOLUME);
    EXPECT_FALSE(second->compressed);
    ExpectRebuilt();
    nt_clone_job_free(true, true, job_);
    delete job_;
    job_ = nullptr;
  }
}

TEST_F(CloneJobTest, TenRepairsAreUsable) {
  // Each connection handles the three begin messages and is cut inside the
  // first data message after them.
  struct Case {
    uint32_t cuts;
    int result;
    int32_t procType, errCode;
  } cases[] = {{10, 0, VLKC_STATUS_COMPLETED, 0}, {11, 1, VLKC_STATUS_ERROR, VLKC_SRC_SEND_DATA_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cuts);
    BlankTargets();
    std::set<uint32_t> cuts;
    for (uint32_t i = 1; i <= c.cuts; ++i) cuts.insert(3 * i);
    auto receiver = StartReceiver(With([&](auto& o) { o.cutAfterHandled = cuts; }));
    NewJob();
    Connect();
    auto volumes = Volumes();
    EXPECT_EQ(nt_clone_start(volumes.data(), 2, false, false, true, false, job_), c.result);
    EXPECT_EQ(Status().ProcType, c.procType);
    EXPECT_EQ(Status().ErrCode, c.errCode);
    EXPECT_EQ(receiver->Cuts(), c.cuts);
    if (c.result == 0) ExpectRebuilt();
    FreeJob();
  }
}

TEST_F(CloneJobTest, ASyncPassWithoutInternalSynchronisationSendsNoData) {
  auto receiver = StartReceiver();
  NewJob();
  Connect();
  auto volumes = Volumes();
  EXPECT_EQ(nt_clone_sync(volumes.data(), 2, false, true, false, job_), 0);
  ASSERT_TRUE(receiver->WaitForEnd(kWaitMs));
  const auto messages = receiver->Messages();
  ASSERT_EQ(messages.size(), 4u);
  const uint32_t expected[] = {MSG_CTRL_BEGIN_VOLUME, MSG_CTRL_BEGIN_VOLUME, MSG_CTRL_BEGIN_DATA, MSG_CTRL_END_CLONE};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(messages[i].msgType, MSG_TYPE_CTRL);
    EXPECT_EQ(messages[i].value, expected[i]);
  }
}

TEST_F(CloneJobTest, ASyncPassNeedsRunningWriteMonitoring) {
  auto receiver = StartReceiver();
  NewJob();
  Connect();
  auto volumes = Volumes();
  EXPECT_EQ(nt_clone_sync(volumes.data(), 2, true, true, false, job_), 1);
  const stCloneStatus status = Status();
  EXPECT_EQ(status.ProcType, VLKC_STATUS_ERROR);
  EXPECT_EQ(status.ErrCode, VLKC_SRC_MONITOR_ERROR);
  EXPECT_EQ(status.Percent, 0);
  // The teardown closes the connection; the receiver has then read everything.
  EXPECT_EQ(nt_clone_job_free(false, false, job_), 0);
  ASSERT_TRUE(receiver->WaitForEnd(kWaitMs));
  const auto messages = receiver->Messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[3].value, MSG_CTRL_RESET);
}

TEST_F(CloneJobTest, SyncPassWithTheMonitorThreadSendsExactlyTheWrittenClusters) {
  machine_.AddSystemDriver("RuRazoDuv.sys");
  auto volumes = Volumes();
  {
    auto receiver = StartReceiver();
    NewJob();
    Connect();
    ASSERT_EQ(nt_clone_start(volumes.data(), 2, true, true, true, false, job_), 0);
    EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
    EXPECT_TRUE(job_->MonitorRunning());
    EXPECT_EQ(nt_clone_job_free(false, false, job_), 0);
  }
  // Three clusters of /big.bin change on the source: two adjacent ones and
  // one further on. The volume image the checks compare with gets the same.
  const uint64_t first = FirstClusterOf(source_.ntfsImage, "/big.bin");
  const uint32_t cluster = source_.ntfsCluster;
  const std::set<uint64_t> changed = {first + 1, first + 2, first + 10};
  for (uint64_t c : changed) {
    const std::string bytes(cluster, static_cast<char>('a' + c % 26));
    ASSERT_TRUE(clonetest::WriteVolumeBytes(source_.ntfsPath, c * cluster, bytes));
    source_.bigFile.replace((c - first) * cluster, cluster, bytes);
    std::fstream image(source_.ntfsImage, std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(static_cast<std::streamoff>(c * cluster));
    image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  auto receiver = StartReceiver();
  NewJob(true);
  Connect();
  ASSERT_EQ(nt_clone_sync(volumes.data(), 2, true, true, true, job_), 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
  EXPECT_EQ(Status().ErrCode, 0);
  ASSERT_TRUE(receiver->WaitForEnd(kWaitMs));
  const auto messages = receiver->Messages();
  std::set<uint64_t> sent;
  for (const auto& m : DataOf(messages, kNtfsLetter)) {
    for (uint64_t c = m.value64; c < m.value64 + m.value; ++c) EXPECT_TRUE(sent.insert(c).second) << "twice: " << c;
  }
  EXPECT_EQ(sent, changed);
  EXPECT_TRUE(DataOf(messages, kFatLetter).empty());
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const RecordedMessage& m) {
    return m.msgType == MSG_TYPE_CTRL && m.value == MSG_CTRL_RESET;
  }));
  ExpectRebuilt();
}

TEST_F(CloneJobTest, SyncPassSendsEveryClusterThatAFileWrittenOnALetterChanged) {
  machine_.AddSystemDriver("RuRazoDuv.sys");
  auto volumes = Volumes();
  {
    auto receiver = StartReceiver();
    NewJob();
    Connect();
    ASSERT_EQ(nt_clone_start(volumes.data(), 2, true, true, true, false, job_), 0);
    EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
    EXPECT_EQ(nt_clone_job_free(false, false, job_), 0);
  }
  // A program of the source machine writes a file through the volume's
  // drive letter while the monitor runs.
  ASSERT_TRUE(SetVolumeMountPointA("S:\\", source_.ntfsPath.c_str()));
  const platform::DeviceTarget place = platform::ResolveDeviceName(source_.ntfsPath);
  ASSERT_TRUE(place.volume);
  const uint64_t offset = place.volume->partition.startByte;
  const uint64_t length = place.volume->partition.lengthBytes;
  const std::string written(256 * 1024 + 777, 'w');
  ASSERT_TRUE(platform::WriteDriveFile("S:\\written.bin", written, false)) << GetLastError();
  const std::string after = machine_.dir().File("source-after.img");
  clonetest::CutVolume(source_.disk, offset, length, after);
  const std::set<uint64_t> changed = ChangedClusters(source_.ntfsImage, after, source_.ntfsCluster);
  const std::set<uint64_t> fileClusters = ClustersOf(after, "/written.bin");
  ASSERT_EQ(fileClusters.size(), (written.size() + source_.ntfsCluster - 1) / source_.ntfsCluster);

  auto receiver = StartReceiver();
  NewJob(true);
  Connect();
  ASSERT_EQ(nt_clone_sync(volumes.data(), 2, true, true, true, job_), 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
  EXPECT_EQ(Status().ErrCode, 0);
  ASSERT_TRUE(receiver->WaitForEnd(kWaitMs));
  std::set<uint64_t> sent;
  for (const auto& m : DataOf(receiver->Messages(), kNtfsLetter))
    for (uint64_t c = m.value64; c < m.value64 + m.value; ++c) sent.insert(c);
  for (uint64_t c : changed) EXPECT_TRUE(sent.count(c)) << "changed cluster " << c << " not sent";
  for (uint64_t c : fileClusters) EXPECT_TRUE(sent.count(c)) << "cluster " << c << " of the file not sent";
  // The target is the source again: byte for byte, to ntfs-3g and ntfsfix.
  std::string why;
  EXPECT_TRUE(clonetest::SameVolumeBytes(after, ntfsTarget_, clonetest::NtfsClusterBytes(after), &why)) << why;
  // The pass copies the cluster area; the alternate boot sector behind it is
  // written by a receiver's restore, which the fake receiver does not do: it
  // is put in place from the source for ntfsfix.
  const std::string checked = machine_.dir().File("target-checked.img");
  std::string target = clonetest::ReadFileBytes(ntfsTarget_);
  const std::string source = clonetest::ReadFileBytes(after);
  const uint64_t area = clonetest::NtfsClusterBytes(after);
  ASSERT_EQ(target.size(), source.size());
  target.replace(area, source.size() - area, source, area, source.size() - area);
  ASSERT_TRUE(clonetest::WriteFileBytes(checked, target));
  const auto fix = clonetest::RunCommand({"ntfsfix", "-n", checked});
  EXPECT_EQ(fix.exitCode, 0) << fix.output;
  struct File {
    const char* name;
    std::string bytes;
  } files[] = {{"/written.bin", written}, {"/big.bin", source_.bigFile}, {"/small.txt", "hello from the source"},
               {"/medium.bin", clonetest::RunChecked({"ntfscat", after, "/medium.bin"})}};
  for (const auto& f : files) EXPECT_TRUE(clonetest::RunCommand({"ntfscat", ntfsTarget_, f.name}).output == f.bytes) << f.name;
}

TEST_F(CloneJobTest, MonitorCheckStartsMonitoringAndIsRefusedWhileAJobMonitors) {
  auto volumes = Volumes();
  // Without the driver file neither the check nor a pass that asks for
  // monitoring can start it.
  EXPECT_FALSE(nt_check_monitor(volumes.data(), 2));
  {
    auto receiver = StartReceiver();
    NewJob();
    Connect();
    EXPECT_EQ(nt_clone_start(volumes.data(), 2, true, false, false, false, job_), VLKC_SRC_MONITOR_ERROR);
    EXPECT_EQ(Status().ErrCode, VLKC_SRC_MONITOR_ERROR);
    nt_clone_job_free(true, true, job_);
    delete job_;
    job_ = nullptr;
  }
  machine_.AddSystemDriver("RuRazoDuv.sys");
  EXPECT_TRUE(nt_check_monitor(volumes.data(), 2));
  EXPECT_FALSE(platform::ServiceRunning("RuRazoDuv"));  // the check stops it again

  auto receiver = StartReceiver();
  NewJob();
  Connect();
  ASSERT_EQ(nt_clone_start(volumes.data(), 2, true, false, false, false, job_), 0);
  EXPECT_TRUE(job_->MonitorRunning());
  EXPECT_FALSE(nt_check_monitor(volumes.data(), 2));
  EXPECT_TRUE(platform::ServiceRunning("RuRazoDuv"));
  EXPECT_TRUE(job_->MonitorRunning());
}

// Sets the compression worker count for one scope.
class CompressWorkersFor {
 public:
  explicit CompressWorkersFor(uint32_t workers) : saved_(Settings().compressWorkers.load()) {
    Settings().compressWorkers = workers;
  }
  ~CompressWorkersFor() { Settings().compressWorkers = saved_; }

 private:
  uint32_t saved_;
};

TEST_F(CloneJobTest, StopThreadDuringDataPhaseEndsEveryThreadAndReturnsTheBlocks) {
  // Uncompressed, and compressed with four workers busy on the next block.
  struct Case {
    bool compress;
    uint32_t workers;
  } cases[] = {{false, 1}, {true, 4}};
  // The pass itself must see the stop and say it to the receiver: the stream
  // is not shut down under it however slow the machine is.
  Settings().stopWakeMs = 15000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compress);
    CompressWorkersFor workers(c.workers);
    // The test holds the pool too, so the job's teardown does not free it and
    // the blocks can be counted afterwards.
    CMTMemoryPool pool;
    ASSERT_TRUE(pool.Init());
    auto receiver = StartReceiver(With([](auto& o) { o.handleDelayMs = 150; }));
    NewJob();
    Connect();
    auto volumes = Volumes();
    auto pass = StartPassUntilData(*receiver, volumes, c.compress);
    ASSERT_FALSE(DataOf(receiver->Messages(), kNtfsLetter).empty());
    EXPECT_EQ(nt_clone_stop(job_), 0);
    EXPECT_EQ(pass.get(), VLKC_STOPPED);
    stCloneStatus now{};
    EXPECT_EQ(nt_clone_get_status(&now, job_), 0);
    EXPECT_EQ(now.ProcType, VLKC_STATUS_ERROR);
    EXPECT_EQ(now.ErrCode, VLKC_STOPPED);
    ASSERT_TRUE(receiver->WaitForEnd(kWaitMs));
    const auto messages = receiver->Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const RecordedMessage& m) {
      return m.msgType == MSG_TYPE_CTRL && m.value == MSG_CTRL_SRC_STOP_CLONE && m.letter == kNtfsLetter;
    }));
    EXPECT_EQ(receiver->Status(), static_cast<uint32_t>(VLKC_STOPPED));
    // Every block came back: all four can be taken again.
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < kPoolBlockCount; ++i) blocks.push_back(pool.MMalloc(MAX_DATA_BUF_SIZE));
    for (void* block : blocks) EXPECT_NE(block, nullptr);
    for (void* block : blocks) pool.MFree(block);
    // A second teardown after the stop's own is harmless.
    EXPECT_EQ(nt_clone_job_free(false, false, job_), 0);
    pool.Release();
    FreeJob();
  }
}

TEST_F(CloneJobTest, CompressionThreadsRebuildAndRepairCompressedPasses) {
  // A compressed pass with one worker (the sender compresses), two and
  // eight: whole; cut while the next block is already compressed (a slow
  // target keeps the sender writing the one before); cut at END_CLONE.
  const auto whole = FakeReceiverOptions{};
  const auto cutInside = With([](auto& o) { o.cutAfterHandled = {4}, o.handleDelayMs = 30; });
  const auto cutAtEnd = With([](auto& o) { o.cutAtEndClone = true; });
  struct Case {
    const char* name;
    uint32_t workers;
    FakeReceiverOptions options;
    uint32_t cuts;
  } cases[] = {
      {"one worker, cut inside the NTFS volume", 1, cutInside, 1},
      {"two workers, whole", 2, whole, 0},
      {"eight workers, cut inside the NTFS volume", 8, cutInside, 1},
      {"eight workers, cut during END_CLONE", 8, cutAtEnd, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompressWorkersFor workers(c.workers);
    BlankTargets();
    auto receiver = StartReceiver(c.options);
    NewJob();
    Connect();
    auto volumes = Volumes();
    ASSERT_EQ(nt_clone_start(volumes.data(), 2, false, false, true, false, job_), 0);
    EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
    EXPECT_EQ(Status().ErrCode, 0);
    EXPECT_EQ(receiver->Cuts(), c.cuts);
    const auto messages = receiver->Messages();
    EXPECT_GT(DataOf(messages, kNtfsLetter).size(), 2u);
    for (const auto& m : messages) {
      if (m.msgType == MSG_TYPE_DATA) {
        EXPECT_TRUE(m.compressed);
      }
    }
    ExpectRebuilt();
    FreeJob();
  }
}

// A pass over a damaged source NTFS volume ends in an error, before the
// receiver is told that the pass ended: never "completed" over a volume
// whose used clusters cannot be known.
TEST_F(CloneJobTest, APassOverADamagedNtfsVolumeFails) {
  const std::string pristine = machine_.dir().File("pristine-ntfs.img");
  std::filesystem::copy_file(source_.ntfsImage, pristine);
  const auto g = clonetest::ReadNtfsGeometry(pristine);
  const uint64_t bitmapClusters = clonetest::NtfsBitmapRun(pristine).second;
  auto le64 = [](uint64_t v) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    return bytes;
  };
  const uint64_t record6 = g.mftOffset + 6 * g.recordSize;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"not an NTFS boot sector", [&](const std::string& i) { clonetest::WriteImageBytes(i, 3, {'X', 'X', 'X', 'X'}); }},
      {"no sectors per cluster", [&](const std::string& i) { clonetest::WriteImageBytes(i, 0x0D, {0}); }},
      {"MFT past the volume", [&](const std::string& i) { clonetest::WriteImageBytes(i, 0x30, le64(g.clusters + 16)); }},
      {"total sectors past the partition",
       [&](const std::string& i) { clonetest::WriteImageBytes(i, 0x28, le64(g.totalSectors + 64)); }},
      {"bitmap record without its signature",
       [&](const std::string& i) { clonetest::WriteImageBytes(i, record6, {'X', 'X', 'X', 'X'}); }},
      {"bitmap record with its attributes past its end",
       [&](const std::string& i) { clonetest::WriteImageBytes(i, record6 + 0x14, {0xF8, 0x03}); }},
      {"bitmap run past the volume",
       [&](const std::string& i) { clonetest::NtfsSetBitmapRuns(i, {{g.clusters + 8, bitmapClusters}}); }},
      {"bitmap run over the boot sector",
       [&](const std::string& i) { clonetest::NtfsSetBitmapRuns(i, {{0, bitmapClusters}}); }},
  };
  ASSERT_GT(bitmapClusters, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = machine_.dir().File("damaged-ntfs.img");
    std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
    c.damage(image);
    clonetest::PlaceVolume(source_.disk, image, 2048 * 512);
    auto receiver = StartReceiver();
    NewJob();
    Connect();
    auto volumes = Volumes();
    EXPECT_NE(nt_clone_start(volumes.data(), 1, false, false, true, false, job_), 0);
    const stCloneStatus status = Status();
    EXPECT_EQ(status.ProcType, VLKC_STATUS_ERROR);
    EXPECT_NE(status.ErrCode, 0);
    for (const auto& m : receiver->Messages()) {
      EXPECT_FALSE(m.msgType == MSG_TYPE_CTRL && m.value == MSG_CTRL_END_CLONE) << "the pass was ended as sent";
    }
    FreeJob();
  }
  // The same pass over the undamaged volume completes.
  clonetest::PlaceVolume(source_.disk, pristine, 2048 * 512);
  auto receiver = StartReceiver();
  NewJob();
  Connect();
  auto volumes = Volumes();
  EXPECT_EQ(nt_clone_start(volumes.data(), 1, false, false, true, false, job_), 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_COMPLETED);
}

TEST_F(CloneJobTest, ErrorsLatchOnceAndPercentFollowsTheRules) {
  NewJob();
  struct Step {
    int code;
    int32_t errCode;
  } steps[] = {{1008, 1008}, {2, 1008}, {1007, 1008}};
  for (const auto& s : steps) {
    EXPECT_TRUE(job_->SetErrCode(s.code));
    const stCloneStatus status = Status();
    EXPECT_EQ(status.ProcType, VLKC_STATUS_ERROR);
    EXPECT_EQ(status.ErrCode, s.errCode);
  }
  // A new initialisation clears the latch.
  nt_clone_job_free(false, false, job_);
  NewJob(true);
  EXPECT_EQ(Status().ErrCode, 0);
  EXPECT_EQ(Status().ProcType, VLKC_STATUS_INIT);

  struct Percent {
    uint64_t read, total;
    bool baseline;
    int32_t running;
  } running[] = {{0, 0, false, 0}, {1, 3, false, 33}, {50, 100, false, 50}, {99, 100, false, 98},
                 {100, 100, false, 98}, {1, 100, true, 98}, {0, 1000, true, 98}};
  for (const auto& p : running) {
    EXPECT_EQ(CNTFSCloneSrc::RunningPercent(p.read, p.total, p.baseline), p.running) << p.read << "/" << p.total;
  }
  struct Sync {
    uint64_t read, units;
    int32_t percent;
  } sync[] = {{0, 0, 0}, {5, 0, 0}, {1, 4, 25}, {4, 4, 98}, {2, 3, 66}};
  for (const auto& s : sync) EXPECT_EQ(CNTFSCloneSrc::SyncPercent(s.read, s.units), s.percent);
}

}  // namespace
