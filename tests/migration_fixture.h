// The shared set-up of the migration tests: a source machine (a disk with an
// NTFS and a FAT32 volume), a target machine (a larger disk with both
// partitions formatted, as the agent leaves them), the receiver program in a
// folder of its own with conf.ini and its certificates, and the checks of the
// target by outside tools.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "background_program.h"
#include "certificates.h"
#include "clone_exports.h"
#include "clone_records.h"
#include "clone_settings.h"
#include "command.h"
#include "fake_receiver.h"
#include "machine_fixture.h"
#include "private_network.h"
#include "protocol.h"
#include "source_disk.h"
#include "target_fixture.h"
#include "temp_dir.h"

namespace migrationtest {

namespace fs = std::filesystem;
using receivertest::kMiB;
using receivertest::kSector;

constexpr uint32_t kRunLimitMs = 120000;
constexpr uint64_t kFirstSector = 2048;
constexpr uint64_t kTargetNtfsBytes = 48 * kMiB;
constexpr uint64_t kTargetFatBytes = 32 * kMiB;
constexpr size_t kPassBlock = 512;
constexpr uint32_t kRepairPauseMs = 100;
constexpr uint32_t kFirstStatusWaitMs = 3000;
constexpr const char* kSourceFiles[] = {"/big.bin", "/small.txt", "/medium.bin"};

inline uint64_t LittleEndianAt(const std::string& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{static_cast<uint8_t>(bytes.at(at + i))} << (8 * i);
  return value;
}

// True once something listens on the clone port (read from /proc, so no
// connection is made to the receiver).
inline bool ClonePortListening() {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(":22C4 ") != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
    }
  }
  return false;
}

inline bool WaitForListening(clonetest::BackgroundProgram& receiver) {
  for (int i = 0; i < 1000; ++i) {
    if (ClonePortListening()) return true;
    if (receiver.Wait(10)) return false;
  }
  return false;
}

struct Pass {
  const char* name;
  bool tls;
  bool compress;
};

// What every migration test needs: a target machine and a source machine
// (the source made last, so that its description stays the test process's
// own and an engine run in the process uses it), the receiver program in a
// folder of its own with conf.ini and its certificates, the source-side
// driver program, and passes of the engine run in this process.
class MigrationHarness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clonetest::EnterPrivateNetwork(); }

  void MakeMachines() {
    targetMachine_ = std::make_unique<clonetest::MachineFixture>();
    sourceMachine_ = std::make_unique<clonetest::MachineFixture>();
  }

  // The receiver's folder with `conf` as its conf.ini; the driver's folder.
  void PrepareReceiverAndDriver(const std::string& conf) {
    receiverDir_ = targetMachine_->dir().File("receiver");
    fs::create_directories(receiverDir_ + "/Logs");
    fs::copy_file(VELKORD_BINARY, receiverDir_ + "/velkord.exe");
    clonetest::WriteStreamConfig(receiverDir_ + "/config", true);
    clonetest::WriteFileBytes(receiverDir_ + "/conf.ini", conf);

    driverDir_ = sourceMachine_->dir().File("driver");
    fs::create_directories(driverDir_);
    fs::copy_file(CLONE_DRIVER_FILE, driverDir_ + "/clone-driver");
    fs::copy_file(fs::path(CLONE_DRIVER_FILE).parent_path() / "libVelkasp.so", driverDir_ + "/libVelkasp.so");
    clonetest::WriteStreamConfig(driverDir_ + "/config", false);
  }

  // An NTFS partition of the target disk as the agent leaves it: formatted.
  // Returns the partition's conf.ini line for `letter`.
  std::string FormatNtfsTarget(const receivertest::TargetDisk& disk, unsigned number, char letter) {
    const auto& p = disk.partition(number);
    const std::string image = targetMachine_->dir().File("format-ntfs" + std::to_string(number) + ".img");
    clonetest::MakeNtfsImage(image, {.sizeBytes = p.sizeSectors * kSector, .hiddenSectors = p.startSector});
    disk.Place(number, image);
    const std::string boot = clonetest::ReadFileBytes(image).substr(0, kSector);
    return disk.Line(letter, number, LittleEndianAt(boot, 0x28, 8), 1);
  }

  std::unique_ptr<clonetest::BackgroundProgram> StartReceiver(bool tls) {
    std::string input;
    if (tls) {
      input = clonetest::SharedCertificates().passPhrase;
      input.resize(kPassBlock, '\0');
    }
    auto receiver = std::make_unique<clonetest::BackgroundProgram>(
        std::vector<std::string>{receiverDir_ + "/velkord.exe", tls ? "-e" : "-p"},
        std::map<std::string, std::string>{{"CLONE_MACHINE", targetMachine_->DescriptionPath()},
                                           {"VELKORD_TEST_TIMINGS", "short"}},
        input, targetMachine_->dir().File("receiver.out"));
    EXPECT_TRUE(WaitForListening(*receiver)) << clonetest::ReadFileBytes(targetMachine_->dir().File("receiver.out"));
    return receiver;
  }

  // Runs the driver over `volumes` ("PATH=LETTER") to its end, with `extra`
  // arguments; its exit code and output.
  std::pair<int, std::string> RunDriverOver(const std::vector<std::string>& volumes, const Pass& pass,
                                            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {driverDir_ + "/clone-driver", "--receiver", "127.0.0.1", "--interval-ms", "20"};
    for (const std::string& v : volumes) args.insert(args.end(), {"--volume", v});
    if (pass.compress) args.push_back("--compress");
    if (pass.tls) args.insert(args.end(), {"--encrypt", "--pass-stdin"});
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string out = sourceMachine_->dir().File("driver.out");
    clonetest::BackgroundProgram driver(args, {{"CLONE_MACHINE", sourceMachine_->DescriptionPath()}},
                                        clonetest::SharedCertificates().passPhrase + "\n", out);
    const std::optional<int> code = driver.Wait(kRunLimitMs);
    return {code.value_or(-1), clonetest::ReadFileBytes(out)};
  }

  std::string ReceiverLog() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(receiverDir_ + "/Logs")) text += clonetest::ReadFileBytes(entry.path());
    return text;
  }

  // The receiver ended its run with 0 and reported a restore that succeeded.
  void ExpectReceiverDone(clonetest::BackgroundProgram& receiver) {
    EXPECT_EQ(receiver.Wait(kRunLimitMs), std::optional<int>(0))
        << clonetest::ReadFileBytes(targetMachine_->dir().File("receiver.out"));
    const std::string conf = clonetest::ReadFileBytes(receiverDir_ + "/conf.ini");
    EXPECT_NE(conf.find("\nRECONF_RESTORE_INFOR_NOTICE=yes"), std::string::npos) << conf;
  }

  // Engine passes in this process, through the exports (plain TCP,
  // compressed unless compress_ is cleared), to the clone port `port` (a
  // proxy's); the job is kept for a rerun or a sync pass.
  void UseVolumes(const std::vector<std::pair<std::string, char>>& volumes) {
    volumes_.clear();
    for (const auto& [path, letter] : volumes) {
      tagstCloneVolInfo v{};
      std::strncpy(v.srcVolName, path.c_str(), sizeof(v.srcVolName) - 1);
      v.dstPathName = letter;
      volumes_.push_back(v);
    }
  }
  // A migration pass (a rerun when `rerun`), with write monitoring when
  // `monitor`; true when it completed.
  bool RunPass(int port, bool rerun, bool monitor = false) {
    Settings().port = port;
    if (nt_clone_job_new(&job_, rerun) != 0) return false;
    if (nt_clone_connect("127.0.0.1", "", false, job_) != 0) {
      nt_clone_job_free(false, false, job_);
      return false;
    }
    const int result =
        nt_clone_start(volumes_.data(), static_cast<int>(volumes_.size()), monitor, false, compress_, rerun, job_);
    return EndPass(result);
  }
  // A synchronisation pass of the monitored volumes; true when it completed.
  bool RunSyncPass(int port) {
    Settings().port = port;
    if (nt_clone_job_new(&job_, true) != 0) return false;
    if (nt_clone_connect("127.0.0.1", "", false, job_) != 0) {
      nt_clone_job_free(false, false, job_);
      return false;
    }
    return EndPass(nt_clone_sync(volumes_.data(), static_cast<int>(volumes_.size()), true, compress_, false, job_));
  }
  bool EndPass(int result) {
    stCloneStatus status{};
    nt_clone_get_status(&status, job_);
    // The size queries count every unit as 4 KiB.
    passUnits_ = nt_get_total_size(job_) / 4096;
    sentUnits_ = nt_get_replicate_size(job_) / 4096;
    nt_clone_job_free(false, false, job_);
    return result == 0 && status.ProcType == VLKC_STATUS_COMPLETED;
  }
  // The engine's repair pauses and first status wait, shortened for tests
  // (TearDown puts every timing back).
  void ShortenEngineTimings() {
    Settings().repairPauseMs = kRepairPauseMs;
    Settings().statusRetryMs = kRepairPauseMs;
    Settings().firstStatusWaitMs = kFirstStatusWaitMs;
  }
  void TearDown() override {
    if (job_ != nullptr) nt_clone_job_free(true, true, job_);
    job_ = nullptr;
    Settings().port = CLONE_PORT;
    Settings().repairPauseMs = 10000;
    Settings().statusRetryMs = 5000;
    Settings().firstStatusWaitMs = 30000;
    Settings().stopWakeMs = 2000;
    Settings().stopWaitMs = 30000;
  }

  std::unique_ptr<clonetest::MachineFixture> targetMachine_;
  std::unique_ptr<clonetest::MachineFixture> sourceMachine_;  // destroyed first
  std::string receiverDir_;
  std::string driverDir_;
  std::vector<tagstCloneVolInfo> volumes_;
  CNTFSCloneSrc* job_ = nullptr;
  bool compress_ = true;
  // The last pass's units (clusters, sectors) to send and units sent.
  uint64_t passUnits_ = 0;
  uint64_t sentUnits_ = 0;
};

// The basic source: a disk with an NTFS and a FAT32 volume, into a larger
// target disk with both partitions formatted.
class MigrationFixture : public MigrationHarness {
 protected:
  void SetUp() override {
    MakeMachines();
    source_ = clonetest::MakeSourceDisk(*sourceMachine_, 0);
    const uint64_t fatStart = kFirstSector + kTargetNtfsBytes / kSector;
    target_ = std::make_unique<receivertest::TargetDisk>(
        *targetMachine_, 0, (kFirstSector * kSector) + kTargetNtfsBytes + kTargetFatBytes + kMiB,
        std::vector<receivertest::TargetPartition>{{kFirstSector, kTargetNtfsBytes / kSector, "7"},
                                                   {fatStart, kTargetFatBytes / kSector, "c"}});
    // The agent formats the target partitions before the pass.
    const std::string ntfsLine = FormatNtfsTarget(*target_, 1, 'E');
    const std::string fat = targetMachine_->dir().File("format-fat.img");
    clonetest::MakeFat32Image(fat, {.sizeBytes = kTargetFatBytes, .sectorsPerCluster = 1, .hiddenSectors = fatStart});
    target_->Place(2, fat);
    const std::string fatBoot = clonetest::ReadFileBytes(fat).substr(0, kSector);
    formattedFatBoot_ = fatBoot;
    conf_ = "ipv6=False\n" + ntfsLine + "\n" + target_->Line('F', 2, LittleEndianAt(fatBoot, 0x20, 4), 2) +
            "\nRECONF_RESTORE_INFOR_NOTICE=no\nSNAP_COMPLETE_NOTICE=yes\n";
    PrepareReceiverAndDriver(conf_);
    UseVolumes({{source_.ntfsPath, 'E'}, {source_.fatPath, 'F'}});
  }

  std::pair<int, std::string> RunDriver(const Pass& pass) {
    return RunDriverOver({source_.ntfsPath + "=E", source_.fatPath + "=F"}, pass);
  }

  // Every source file reads back from the target's NTFS partition.
  bool NtfsFilesArrived() {
    const std::string ntfs = target_->Cut(1, targetMachine_->dir().File("cut-ntfs.img"));
    for (const char* file : kSourceFiles) {
      const auto copied = clonetest::RunCommand({"ntfscat", ntfs, file});
      const auto original = clonetest::RunCommand({"ntfscat", source_.ntfsImage, file});
      if (copied.exitCode != 0 || copied.output != original.output) return false;
    }
    return true;
  }

  void ExpectTargetMigrated() {
    const std::string disk = clonetest::ReadFileBytes(target_->path()).substr(0, kSector);
    EXPECT_EQ(static_cast<uint8_t>(disk[510]), 0x55);
    EXPECT_EQ(static_cast<uint8_t>(disk[511]), 0xAA);
    const std::string ntfs = target_->Cut(1, targetMachine_->dir().File("cut-ntfs.img"));
    for (const char* file : kSourceFiles) {
      const auto copied = clonetest::RunCommand({"ntfscat", ntfs, file});
      const auto original = clonetest::RunCommand({"ntfscat", source_.ntfsImage, file});
      EXPECT_EQ(copied.exitCode, 0) << file << ": " << copied.output.substr(0, 200);
      EXPECT_TRUE(copied.output == original.output) << file << " differs";
    }
    const auto resize = clonetest::RunCommand({"ntfsresize", "-i", "-f", ntfs});
    EXPECT_EQ(resize.exitCode, 0) << resize.output;
    const std::string fat = target_->Cut(2, targetMachine_->dir().File("cut-fat.img"));
    // Past the boot sector and FSInfo (which carry the target's geometry and
    // free count) the FAT32 volume arrives byte for byte.
    const std::string sent = clonetest::ReadFileBytes(source_.fatImage);
    const std::string arrived = clonetest::ReadFileBytes(fat);
    ASSERT_GE(arrived.size(), sent.size());
    EXPECT_TRUE(sent.compare(2 * kSector, std::string::npos, arrived, 2 * kSector, sent.size() - 2 * kSector) == 0);
    const auto fsck = clonetest::RunCommand({"fsck.fat", "-n", fat});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  }

  clonetest::SourceDisk source_;
  std::unique_ptr<receivertest::TargetDisk> target_;
  std::string conf_;
  std::string formattedFatBoot_;  // the target FAT32 partition's boot sector before the pass
};

}  // namespace migrationtest
