// A migration between disks of 4096-byte logical sectors: an NTFS volume
// made with 4096-byte sectors on such a source disk arrives in a larger
// partition of such a target disk, through the engine and the receiver
// program. The target is judged by outside tools (ntfscat, ntfsresize).
#include <filesystem>

#include "disk_images.h"
#include "migration_fixture.h"
#include "volume_list.h"
#include "volume_naming.h"

namespace {

using namespace migrationtest;

// Serves as both the disks' logical sector size and the NTFS volumes' sector size, so every offset
// below in sectors counts 4096-byte units.
constexpr uint32_t kLargeSector = 4096;
// 1 MiB / 4096 = 256 sectors: both the partition's first sector and the hidden-sector count
// written into each boot sector.
constexpr uint64_t kStartSector = kMiB / kLargeSector;  // partitions begin at 1 MiB
constexpr uint64_t kSourceBytes = 32 * kMiB;
// 16 MiB more than the source, so the copied volume must be grown to fill its partition.
constexpr uint64_t kTargetBytes = 48 * kMiB;
// Fills the last field of the target's VOLUME_INFO_E line.
constexpr int kNtfsCode = 1;

// Returns the first listed volume whose file system GetVolumeInformationA names "NTFS", or an
// empty string when none shows; SetUp asserts that it found one.
std::string NtfsVolumeOf() {
  for (const std::string& volume : clonetest::ListVolumes()) {
    char name[32] = {};
    if (GetVolumeInformationA(volume.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, sizeof(name)) &&
        std::string(name) == "NTFS")
      return volume;
  }
  return {};
}

class LargeSectorMigrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clonetest::EnterPrivateNetwork(); }

  // A disk of 4096-byte sectors in `machine` with one NTFS partition of
  // `bytes` at 1 MiB holding `volume`.
  static std::string MakeDisk(clonetest::MachineFixture& machine, const std::string& volume, uint64_t bytes) {
    const std::string disk = machine.dir().File("disk0.img");
    // The disk holds 1 MiB before the partition, the partition, and 1 MiB after it: for the source
    // 1 + 32 + 1 = 34 MiB, with one type "7" entry starting at sector 256 and 32 MiB / 4096 = 8192
    // sectors long.
    clonetest::MakePartitionedDisk(disk, kMiB + bytes + kMiB, clonetest::PartitionTable::Mbr,
                                   {{kStartSector, bytes / kLargeSector, "7"}}, 0x5EC70123, kLargeSector);
    // The image goes at byte 1 MiB, the same place as sector 256 of 4096 bytes.
    clonetest::PlaceVolume(disk, volume, kMiB);
    machine.AddDisk(0, disk);
    machine.SetSectorSize(0, kLargeSector);
    return disk;
  }

  void SetUp() override {
    targetMachine_ = std::make_unique<clonetest::MachineFixture>();
    sourceMachine_ = std::make_unique<clonetest::MachineFixture>();  // made last: the process's own machine
    // hiddenSectors counts 4096-byte sectors here, so the boot sector agrees with the partition
    // entry at sector 256.
    const clonetest::NtfsOptions large{.sizeBytes = kSourceBytes, .sectorSize = kLargeSector,
                                       .hiddenSectors = kStartSector};
    sourceImage_ = sourceMachine_->dir().File("source-ntfs.img");
    clonetest::MakeNtfsImage(sourceImage_, large);
    // 3 MiB + 12345 bytes is not a whole number of 4096-byte clusters, so the file ends partway
    // into its last cluster.
    clonetest::NtfsAddFile(sourceImage_, "/big.bin", std::string(3 * kMiB + 12345, 'b'));
    clonetest::NtfsAddFile(sourceImage_, "/small.txt", "hello from a disk of large sectors");
    MakeDisk(*sourceMachine_, sourceImage_, kSourceBytes);
    // Runs after MakeDisk has added the source disk, so the listing can show its volume.
    sourceVolume_ = NtfsVolumeOf();
    ASSERT_FALSE(sourceVolume_.empty()) << "the source volume does not show";

    // The target partition as the agent leaves it: formatted alike.
    const std::string formatted = targetMachine_->dir().File("format-ntfs.img");
    clonetest::MakeNtfsImage(formatted, {.sizeBytes = kTargetBytes, .sectorSize = kLargeSector,
                                         .hiddenSectors = kStartSector});
    targetDisk_ = MakeDisk(*targetMachine_, formatted, kTargetBytes);
    // Reads the 8-byte little-endian total-sector count at 0x28 of the formatted NTFS boot sector;
    // the first 512 bytes are enough because the field ends at 0x30.
    const uint64_t totalSectors = LittleEndianAt(clonetest::ReadFileBytes(formatted).substr(0, 512), 0x28, 8);
    // For example "VOLUME_INFO_E=0 1048576 51380224 1 <total> 256 63 1": the partition's first and
    // end byte, the formatted volume's sector count and its first sector.
    const std::string line = "VOLUME_INFO_E=0 " + std::to_string(kMiB) + " " + std::to_string(kMiB + kTargetBytes) +
                             " 1 " + std::to_string(totalSectors) + " " + std::to_string(kStartSector) + " 63 " +
                             std::to_string(kNtfsCode);

    receiverDir_ = targetMachine_->dir().File("receiver");
    fs::create_directories(receiverDir_ + "/Logs");
    fs::copy_file(VELKORD_BINARY, receiverDir_ + "/velkord.exe");
    clonetest::WriteStreamConfig(receiverDir_ + "/config", true);
    // The outcome starts as "no" and the test later expects "yes".
    clonetest::WriteFileBytes(receiverDir_ + "/conf.ini",
                              "ipv6=False\n" + line + "\nRECONF_RESTORE_INFOR_NOTICE=no\nSNAP_COMPLETE_NOTICE=yes\n");
    driverDir_ = sourceMachine_->dir().File("driver");
    fs::create_directories(driverDir_);
    fs::copy_file(CLONE_DRIVER_FILE, driverDir_ + "/clone-driver");
    // The driver's library is copied from the driver's own folder into the same folder as the
    // driver.
    fs::copy_file(fs::path(CLONE_DRIVER_FILE).parent_path() / "libVelkasp.so", driverDir_ + "/libVelkasp.so");
    clonetest::WriteStreamConfig(driverDir_ + "/config", false);
  }

  std::unique_ptr<clonetest::MachineFixture> targetMachine_;
  std::unique_ptr<clonetest::MachineFixture> sourceMachine_;
  std::string sourceImage_;
  std::string sourceVolume_;
  std::string targetDisk_;
  std::string receiverDir_;
  std::string driverDir_;
};

TEST_F(LargeSectorMigrationTest, NtfsArrivesWholeAndGrown) {
  clonetest::BackgroundProgram receiver({receiverDir_ + "/velkord.exe", "-p"},
                                        {{"CLONE_MACHINE", targetMachine_->DescriptionPath()},
                                         {"VELKORD_TEST_TIMINGS", "short"}},
                                        "", targetMachine_->dir().File("receiver.out"));
  // The driver is started only once the receiver listens, so its first connection finds it.
  ASSERT_TRUE(WaitForListening(receiver)) << clonetest::ReadFileBytes(targetMachine_->dir().File("receiver.out"));
  const std::string out = sourceMachine_->dir().File("driver.out");
  // The volume is mapped to letter E to match the VOLUME_INFO_E line; the pass phrase goes on
  // standard input.
  clonetest::BackgroundProgram driver({driverDir_ + "/clone-driver", "--receiver", "127.0.0.1", "--volume",
                                       sourceVolume_ + "=E", "--interval-ms", "20", "--compress"},
                                      {{"CLONE_MACHINE", sourceMachine_->DescriptionPath()}},
                                      clonetest::SharedCertificates().passPhrase + "\n", out);
  EXPECT_EQ(driver.Wait(kRunLimitMs), std::optional<int>(0)) << clonetest::ReadFileBytes(out);
  EXPECT_NE(clonetest::ReadFileBytes(out).find("migrate pass: completed, 100%"), std::string::npos)
      << clonetest::ReadFileBytes(out);
  EXPECT_EQ(receiver.Wait(kRunLimitMs), std::optional<int>(0))
      << clonetest::ReadFileBytes(targetMachine_->dir().File("receiver.out"));
  const std::string conf = clonetest::ReadFileBytes(receiverDir_ + "/conf.ini");
  std::string log;
  // The logs are gathered only to explain a failure.
  for (const auto& entry : fs::directory_iterator(receiverDir_ + "/Logs")) log += clonetest::ReadFileBytes(entry.path());
  EXPECT_NE(conf.find("RECONF_RESTORE_INFOR_NOTICE=yes"), std::string::npos) << conf << log;

  const std::string cut = targetMachine_->dir().File("cut-ntfs.img");
  // Extracts the 48 MiB partition at byte 1 MiB into a separate image that ntfscat and ntfsresize
  // can open.
  clonetest::CutVolume(targetDisk_, kMiB, kTargetBytes, cut);
  for (const char* file : {"/big.bin", "/small.txt"}) {
    const auto copied = clonetest::RunCommand({"ntfscat", cut, file});
    const auto original = clonetest::RunCommand({"ntfscat", sourceImage_, file});
    EXPECT_EQ(copied.exitCode, 0) << file << ": " << copied.output.substr(0, 200);
    // Each file read back from the copy must equal the same file read from the source image, byte
    // for byte.
    EXPECT_TRUE(copied.output == original.output) << file << " differs";
  }
  // -i only reports on the volume, -f forces it; "Cluster size" in the output shows the grown
  // volume was parsed.
  const auto resize = clonetest::RunCommand({"ntfsresize", "-i", "-f", cut});
  EXPECT_EQ(resize.exitCode, 0) << resize.output;
  EXPECT_NE(resize.output.find("Cluster size"), std::string::npos) << resize.output;
}

}  // namespace
