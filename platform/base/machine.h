// The machine description: which disks, drive folders, hive and folders make
// up the Windows machine that the layer presents. One JSON file, named by the
// environment variable CLONE_MACHINE:
//
//   {
//     "disks":      { "0": "disk0.img", "1": "/dev/sdb" },
//     "sectorSizes": { "0": 4096 },
//     "drives":     { "C": "c-drive", "X": "/srv/pe" },
//     "systemHive": "pe/SYSTEM",
//     "toolsFolder": "/opt/clone/petools",
//     "stateFolder": "state",
//     "bootStore":  "C:\\Boot\\BCD",
//     "systemRoot": "C:\\Windows",
//     "dynamicVolumes": [ { "guid": "a0b1c2d3-e4f5-a6b7-c8d9-eafbacbdcedf", "letter": "E",
//                           "extents": [ { "disk": 0, "offset": 1048576, "length": 8388608 } ] } ],
//     "testSwitches": { "automountLetters": true,
//                       "delayedReturns": [ { "disk": 1, "partition": 2, "rescans": 1 } ],
//                       "holdUnflushedWrites": true },
//     "trafficInterfaces": [ "eth0" ]
//   }
//
// The sector sizes are the logical sector sizes of image disks (512, 1024,
// 2048 or 4096; 512 for an image not named); a block device's own logical
// sector size always counts.
//
// The system root is a Windows path resolved through the drive folders
// (default C:\Windows). Dynamic volumes are volumes on dynamic disks: the
// layer opens them by their GUID path and by their drive letter when one is
// given, answers their disk extents as listed, and serves their data by the
// layout in the dynamic-disk database on the disks (dynamic_volume.h). The
// drive letter of a dynamic volume must not be one of "drives". The traffic interfaces are the network interfaces
// the packet scheduler serves (Traffic Control); without the field, the
// host's; an empty list is a machine without the scheduler.
//
// The test switches imitate how volumes come back when a hidden disk gets its
// boot signature again (volume_arrival.h): returning volumes get the first
// free drive letter, and a volume's return can be held back for a number of
// rescans of its disk. With holdUnflushedWrites, writes through disk and
// volume handles that no flush has yet made durable can be dropped by a
// simulated power loss (held_writes.h). Tests only.
//
// Every field is optional. Relative paths are taken from the description's
// own folder. Without a description the host's disks come from /sys/block in
// name order and there are no drive folders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

constexpr const char* kMachineEnvVar = "CLONE_MACHINE";

// Thrown by LoadMachine for a description that cannot be read or is wrong;
// what() names the file and the field.
class MachineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DynamicVolumeExtent {
  unsigned disk = 0;
  uint64_t offset = 0;  // bytes on the disk
  uint64_t length = 0;  // bytes
};

struct DynamicVolume {
  std::string guid;  // "{...}", lower case
  std::vector<DynamicVolumeExtent> extents;
  char letter = 0;   // upper case; 0 without a drive letter
};

constexpr size_t kMaxDynamicVolumeExtents = 128;

struct DelayedReturn {
  unsigned disk = 0;
  unsigned partition = 0;  // partition number, from 1
  unsigned rescans = 0;    // rescans of the disk that do not yet show it
};

struct TestSwitches {
  bool automountLetters = false;
  std::vector<DelayedReturn> delayedReturns;
  bool holdUnflushedWrites = false;
  // Whether the volume-arrival switches are on.
  bool Any() const { return automountLetters || !delayedReturns.empty(); }
  // The rescans that hold back partition `partition` of disk `disk`.
  unsigned DelayOf(unsigned disk, unsigned partition) const;
};

constexpr size_t kMaxDelayedReturns = 128;
constexpr unsigned kMaxReturnDelay = 1000;

struct Machine {
  std::string sourcePath;                // the description file; empty for the host default
  std::map<unsigned, std::string> disks;  // disk number -> image file or block device
  std::map<unsigned, uint32_t> sectorSizes;  // disk number -> bytes per logical sector of an image
  std::map<char, std::string> drives;     // upper-case letter -> plain folder
  std::string systemHive;                 // the environment's own SYSTEM hive file
  std::string toolsFolder;                // the stand-in tools
  std::string stateFolder;                // state shared by the layer's processes
  std::string bootStore;                  // bcdedit's store without /store: a Windows path, as given
  std::string systemRoot = "C:\\Windows";    // Windows path of the system folder
  std::vector<DynamicVolume> dynamicVolumes;
  TestSwitches testSwitches;
  std::optional<std::vector<std::string>> trafficInterfaces;  // unset: the host's
};

constexpr uint32_t kSectorSizes[] = {512, 1024, 2048, 4096};  // logical sector sizes a disk may have
constexpr size_t kMaxTrafficInterfaces = 64;
constexpr size_t kMaxInterfaceNameLength = 255;

// Reads and validates a description file. Throws MachineError.
Machine LoadMachine(const std::string& path);

// The host's machine when no description is named: /sys/block disks in name
// order, no drive folders, the state folder under /var/lib.
Machine HostMachine();

// The machine of this process: the description named by CLONE_MACHINE, read
// again whenever the variable names another file or the file changes. Returns null (and writes
// the program's name, the file and the reason to standard error once per
// file) when the description cannot be read or is wrong.
std::shared_ptr<const Machine> CurrentMachine();

}  // namespace platform
