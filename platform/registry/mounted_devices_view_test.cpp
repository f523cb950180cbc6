/*
 * Checks that the environment's MountedDevices key is generated from the machine's disks and
 * letters rather than read from the hive. The fixture writes a stale "\DosDevices\Q:" value into
 * the stored hive and attaches an MBR disk with a known signature and a GPT disk. The test lists
 * the three volumes, mounts letters, computes the expected bytes independently (signature and byte
 * offset, or "DMIO:ID:" and the GUID as sfdisk reports it) and compares them with what
 * RegEnumValueA returns. It then moves a letter to show the next read follows it, and checks that
 * writes are refused.
 */
#include "mounted_devices_view.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "command.h"
#include "disk_images.h"
#include "hive_builder.h"
#include "machine_fixture.h"
#include "registry.h"
#include "volume_naming.h"

namespace {

using clonetest::PartitionPlan;
using clonetest::PartitionTable;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kSignature = 0xA1B2C3D4;
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

std::string Le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// The GUID's Windows byte layout, from its text as sfdisk prints it.
std::string GuidBytes(const std::string& text) {
  // Text positions follow the 8-4-4-4-12 layout: digits at 0, 9 and 14, then byte pairs at 19 and
  // 21, and from 24 on.
  auto hex = [&](size_t at, int count) { return std::stoull(text.substr(at, count), nullptr, 16); };
  std::string out = Le(hex(0, 8), 4) + Le(hex(9, 4), 2) + Le(hex(14, 4), 2);
  for (size_t at : {19u, 21u, 24u, 26u, 28u, 30u, 32u, 34u}) out += static_cast<char>(hex(at, 2));
  return out;
}

// Every value of the environment's MountedDevices, read through the registry.
std::map<std::string, std::string> ReadEntries() {
  std::map<std::string, std::string> out;
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_READ, &key), ERROR_SUCCESS);
  for (DWORD i = 0;; ++i) {
    char name[260];
    BYTE data[64];
    DWORD nameSize = sizeof(name);
    DWORD size = sizeof(data);
    DWORD type = 0;
    const LSTATUS status = RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(status, ERROR_SUCCESS);
    // Stops on any other error so the loop cannot run forever.
    if (status != ERROR_SUCCESS) break;
    EXPECT_EQ(type, REG_BINARY) << name;
    out[name] = std::string(reinterpret_cast<char*>(data), size);
  }
  RegCloseKey(key);
  return out;
}

std::string VolumeOfLetter(char letter) {
  char name[64] = {};
  const std::string root = std::string(1, letter) + ":\\";
  EXPECT_TRUE(GetVolumeNameForVolumeMountPointA(root.c_str(), name, sizeof(name))) << root;
  return name;
}

// An MBR disk with two partitions and a GPT disk with one; the environment's
// hive holds a stale stored entry that must never show.
class MountedDevicesView : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string system = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(system, 1, 2);
    clonetest::HiveBuilder(system).SetBinary("MountedDevices", "\\DosDevices\\Q:", {1, 2, 3}).Commit();
    machine_.SetSystemHive(system);
    mbr_ = machine_.dir().File("mbr.img");
    gpt_ = machine_.dir().File("gpt.img");
    // Two MBR partitions, the first starting at sector 2048 with 8 * 2048 sectors and the second
    // at sector 10 * 2048, both of type "7", on a disk with signature kSignature.
    clonetest::MakePartitionedDisk(mbr_, 20 * kMiB, PartitionTable::Mbr,
                                   {PartitionPlan{2048, 8 * 2048, "7"}, PartitionPlan{10 * 2048, 0, "7"}}, kSignature);
    clonetest::MakePartitionedDisk(gpt_, 20 * kMiB, PartitionTable::Gpt, {PartitionPlan{2048, 8 * 2048, kBasicData}});
    machine_.AddDisk(1, mbr_);
    machine_.AddDisk(2, gpt_);
    machine_.Write();
  }
  clonetest::MachineFixture machine_;
  std::string mbr_;
  std::string gpt_;
};

TEST_F(MountedDevicesView, EntriesFollowTheDisksAndLettersOfTheMachine) {
  std::vector<std::string> volumes;
  char name[64];
  HANDLE find = FindFirstVolumeA(name, sizeof(name));
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do volumes.push_back(name);
  while (FindNextVolumeA(find, name, sizeof(name)));
  FindVolumeClose(find);
  // The order is taken as the two MBR volumes, then the GPT one, as the expected data below
  // requires.
  ASSERT_EQ(volumes.size(), 3u);
  ASSERT_TRUE(SetVolumeMountPointA("E:\\", volumes[1].c_str()));
  ASSERT_TRUE(SetVolumeMountPointA("G:\\", volumes[2].c_str()));

  const auto parts = clonetest::ReadPartitions(mbr_);
  // The start sector times 512 gives the byte offset that MountedDeviceData records.
  const std::string second = Le(kSignature, 4) + Le(parts[1].startSector * 512, 8);
  const std::string gptId = clonetest::RunChecked({"sfdisk", "--part-uuid", gpt_, "1"});
  const std::string gptData = "DMIO:ID:" + GuidBytes(gptId);
  ASSERT_EQ(second.size(), 12u);
  ASSERT_EQ(gptData.size(), 24u);

  auto entries = ReadEntries();
  EXPECT_EQ(entries.count("\\DosDevices\\Q:"), 0u) << "stored entries are never shown";
  // Three volume entries plus E: and G:; volumes[0] has no letter yet.
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries["\\DosDevices\\E:"], second);
  EXPECT_EQ(entries["\\DosDevices\\G:"], gptData);
  auto volumeEntry = [](const std::string& path) { return "\\??\\" + path.substr(4, path.size() - 5); };
  EXPECT_EQ(entries[volumeEntry(volumes[0])], Le(kSignature, 4) + Le(parts[0].startSector * 512, 8));
  EXPECT_EQ(entries[volumeEntry(volumes[1])], second);
  EXPECT_EQ(entries[volumeEntry(volumes[2])], gptData);
  EXPECT_EQ(VolumeOfLetter('E'), volumes[1]);

  // A letter moved is seen on the next read; the key takes no writes.
  ASSERT_TRUE(DeleteVolumeMountPointA("E:\\"));
  ASSERT_TRUE(SetVolumeMountPointA("F:\\", volumes[0].c_str()));
  entries = ReadEntries();
  EXPECT_EQ(entries.count("\\DosDevices\\E:"), 0u);
  // F: now shares volumes[0]'s data, since letter and volume entries carry the same bytes.
  EXPECT_EQ(entries["\\DosDevices\\F:"], entries[volumeEntry(volumes[0])]);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const BYTE one = 1;
  EXPECT_EQ(RegSetValueExA(key, "\\DosDevices\\Z:", 0, REG_BINARY, &one, 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(key, "\\DosDevices\\F:"), ERROR_ACCESS_DENIED);
  DWORD type = 0;
  BYTE data[12];
  DWORD size = sizeof(data);
  // A lower-case name still finds the value, and the result is F:'s 12-byte MBR data.
  EXPECT_EQ(RegQueryValueExA(key, "\\dosdevices\\f:", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  RegCloseKey(key);
}

}  // namespace
