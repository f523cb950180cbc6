/*
 * Checks how volumes return after a disk loses and regains its boot signature, using the calls a
 * program would use. The fixture builds a two-partition image, edits its signature, asks for a
 * rescan through the disk device and reports each listed partition with its letter. A last test
 * checks which test switches the machine loader rejects.
 */
#include "volume_arrival.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "disk_images.h"
#include "file_api.h"
#include "ioctl.h"
#include "machine_fixture.h"
#include "volume_list.h"
#include "volume_naming.h"

namespace {

using clonetest::InChild;

constexpr uint64_t kMiB = 1ull << 20;
constexpr unsigned kDisk = 1;

// Disk 1 with two partitions; the drive folder C: is taken.
struct ReturningDiskFixture {
  clonetest::MachineFixture machine;
  std::string image = machine.dir().File("disk1.img");

  ReturningDiskFixture() {
    clonetest::MakePartitionedDisk(image, 16 * kMiB, clonetest::PartitionTable::Mbr,
                                   {{2048, 6 * 2048, "7"}, {8 * 2048, 6 * 2048, "c"}});
    machine.AddDisk(kDisk, image);
    // With C: taken, automount's first free letter is D:, which the expected "1D" and "2E" rely
    // on.
    machine.AddDrive('C');
  }

  void SetSignature(bool present) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(510);
    // Offsets 510 and 511 hold the 55 AA signature; zeroing them hides the partition table, so the
    // disk shows no volumes.
    const char bytes[2] = {present ? '\x55' : '\0', present ? '\xAA' : '\0'};
    f.write(bytes, 2);
  }

  bool Rescan() {
    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    // This control is what the layer treats as a rescan of the disk.
    const BOOL ok = DeviceIoControl(h, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(h);
    return ok;
  }

  // "1D" for partition 1 lettered D:, "2-" for partition 2 without a letter,
  // in enumeration order.
  std::string Seen() {
    std::string seen;
    for (const std::string& guid : clonetest::ListVolumes()) {
      const std::string device = guid.substr(0, guid.size() - 1);
      HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return "open failed";
      STORAGE_DEVICE_NUMBER n{};
      DWORD returned = 0;
      DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned, nullptr);
      CloseHandle(h);
      char names[256] = {};
      GetVolumePathNamesForVolumeNameA(guid.c_str(), names, sizeof names, &returned);
      // Only the first character of the first path name is kept, which is the drive letter in
      // these tests.
      seen += std::to_string(n.PartitionNumber) + (names[0] ? names[0] : '-');
    }
    return seen;
  }
};

TEST(VolumeArrivalTest, ReturningVolumesGetAutomountLettersAndADelayedOneComesLater) {
  ReturningDiskFixture d;
  d.machine.SetAutomountLetters(true);
  // Partition 2 of disk 1 comes back one rescan after partition 1.
  d.machine.DelayReturn(kDisk, 2, 1);
  EXPECT_EQ(d.Seen(), "1-2-");  // never hidden: shown as the table says
  ASSERT_TRUE(d.Rescan());
  EXPECT_EQ(d.Seen(), "1-2-");
  d.SetSignature(false);
  ASSERT_TRUE(d.Rescan());
  EXPECT_EQ(d.Seen(), "");
  d.SetSignature(true);
  EXPECT_EQ(d.Seen(), "");  // back on the disk, but no rescan yet
  ASSERT_TRUE(d.Rescan());
  // The first rescan with the table back returns partition 1, which takes D:, while partition 2 is
  // still delayed.
  EXPECT_EQ(d.Seen(), "1D");
  // A child process must see the same listing, as the returns live in the shared layer state.
  EXPECT_EQ(InChild([&] { return d.Seen() == "1D"; }), 0);
  ASSERT_TRUE(d.Rescan());
  // The next rescan releases partition 2, which gets E:.
  EXPECT_EQ(d.Seen(), "1D2E");
  ASSERT_TRUE(d.Rescan());
  EXPECT_EQ(d.Seen(), "1D2E");
}

TEST(VolumeArrivalTest, WithoutSwitchesVolumesReturnWithTheSignatureAndNoLetters) {
  ReturningDiskFixture d;
  d.SetSignature(false);
  ASSERT_TRUE(d.Rescan());
  EXPECT_EQ(d.Seen(), "");
  d.SetSignature(true);
  // Without switches nothing is held back: restoring the signature alone brings the volumes back,
  // without letters.
  EXPECT_EQ(d.Seen(), "1-2-");
  ASSERT_TRUE(d.Rescan());
  EXPECT_EQ(d.Seen(), "1-2-");
}

TEST(VolumeArrivalTest, WrongSwitchesMakeTheDescriptionWrong) {
  clonetest::MachineFixture machine;
  const std::string path = machine.dir().File("m.json");
  // Each case must be rejected: switches that are not an object, a non-boolean automountLetters,
  // partition 0, a rescan count above the accepted range, a missing count and an unknown key.
  const char* cases[] = {
      R"({"testSwitches": 1})",
      R"({"testSwitches": {"automountLetters": "yes"}})",
      R"({"testSwitches": {"delayedReturns": [{"disk": 1, "partition": 0, "rescans": 1}]}})",
      R"({"testSwitches": {"delayedReturns": [{"disk": 1, "partition": 1, "rescans": 1001}]}})",
      R"({"testSwitches": {"delayedReturns": [{"disk": 1, "partition": 1}]}})",
      R"({"testSwitches": {"other": true}})",
  };
  for (const char* text : cases) {
    clonetest::WriteFileBytes(path, text);
    EXPECT_THROW(platform::LoadMachine(path), platform::MachineError) << text;
  }
  clonetest::WriteFileBytes(path, R"({"testSwitches": {"delayedReturns": [{"disk": 1, "partition": 2, "rescans": 3}]}})");
  const platform::Machine m = platform::LoadMachine(path);
  EXPECT_EQ(m.testSwitches.DelayOf(1, 2), 3u);
  // A partition that no delayed return names has a delay of 0.
  EXPECT_EQ(m.testSwitches.DelayOf(1, 1), 0u);
}

}  // namespace
