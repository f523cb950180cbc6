// The machine description: which disks, drive folders, hive and folders make
// up the Windows machine that the layer presents. One JSON file, named by the
// environment variable CLONE_MACHINE:
//
//   {
//     "disks":      { "0": "disk0.img", "1": "/dev/sdb" },
//     "drives":     { "C": "c-drive", "X": "/srv/pe" },
//     "systemHive": "pe/SYSTEM",
//     "toolsFolder": "/opt/clone/petools",
//     "stateFolder": "state",
//     "bootStore":  "C:\\Boot\\BCD"
//   }
//
// Every field is optional. Relative paths are taken from the description's
// own folder. Without a description the host's disks come from /sys/block in
// name order and there are no drive folders.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

constexpr const char* kMachineEnvVar = "CLONE_MACHINE";

// Thrown by LoadMachine for a description that cannot be read or is wrong;
// what() names the file and the field.
class MachineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Machine {
  std::string sourcePath;                // the description file; empty for the host default
  std::map<unsigned, std::string> disks;  // disk number -> image file or block device
  std::map<char, std::string> drives;     // upper-case letter -> plain folder
  std::string systemHive;                 // the environment's own SYSTEM hive file
  std::string toolsFolder;                // the stand-in tools
  std::string stateFolder;                // state shared by the layer's processes
  std::string bootStore;                  // bcdedit's store without /store: a Windows path, as given
};

// Reads and validates a description file. Throws MachineError.
Machine LoadMachine(const std::string& path);

// The host's machine when no description is named: /sys/block disks in name
// order, no drive folders, the state folder under /var/lib.
Machine HostMachine();

// The machine of this process: the description named by CLONE_MACHINE, read
// again whenever the variable names another file or the file changes. Returns null (and writes
// the reason to standard error once per file) when the description is wrong.
std::shared_ptr<const Machine> CurrentMachine();

}  // namespace platform
