// A machine description in a temporary folder, named by CLONE_MACHINE for
// as long as the object lives (the variable's previous value comes back
// afterwards).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include <vector>

#include "temp_dir.h"

namespace clonetest {

struct DynamicExtent {
  unsigned disk = 0;
  uint64_t offset = 0;  // bytes on the disk
  uint64_t length = 0;  // bytes
};

class MachineFixture {
 public:
  MachineFixture();
  ~MachineFixture();

  const TempDir& dir() const { return dir_; }
  // Maps a disk number to an image file.
  void AddDisk(unsigned number, const std::string& image);
  // Creates a sparse, unpartitioned image "diskN.img" of sizeBytes in the
  // folder, maps disk `number` to it and returns its path.
  std::string AddBlankDisk(unsigned number, uint64_t sizeBytes);
  // Gives the image of disk `number` logical sectors of `bytes`.
  void SetSectorSize(unsigned number, uint32_t bytes) {
    sectorSizes_[number] = bytes;
    Write();
  }
  // Creates (when needed) a folder and maps the drive letter to it; returns
  // the folder.
  std::string AddDrive(char letter, const std::string& folder = "");
  // Puts a driver file into the system drivers folder of the default system
  // root (C:\Windows\system32\drivers, drive C created when missing);
  // returns that folder.
  std::string AddSystemDriver(const std::string& fileName);
  // Lists a volume of dynamic disks (GUID text without braces) with its
  // extents and, unless 0, its drive letter; the layer serves it from the
  // dynamic-disk database on the disks.
  void AddDynamicVolume(const std::string& guid, const std::vector<DynamicExtent>& extents, char letter = 0);
  void SetSystemHive(const std::string& path) { systemHive_ = path; }
  void SetToolsFolder(const std::string& path) { toolsFolder_ = path; }
  // bcdedit's default store (a Windows path such as "C:\\Boot\\BCD").
  void SetBootStore(const std::string& path) {
    bootStore_ = path;
    Write();
  }
  // Test switches of the layer (volume_arrival.h): returning volumes get the
  // first free drive letter; partition `partition` of disk `disk` returns
  // only `rescans` rescans later than the others.
  void SetAutomountLetters(bool on) {
    automountLetters_ = on;
    Write();
  }
  void DelayReturn(unsigned disk, unsigned partition, unsigned rescans);
  // Test switch of the layer (held_writes.h): writes through disk and volume
  // handles not yet flushed are lost on platform::SimulatePowerLoss().
  void SetHoldUnflushedWrites(bool on) {
    holdUnflushedWrites_ = on;
    Write();
  }
  // The interfaces of the packet scheduler (an empty list: no scheduler).
  void SetTrafficInterfaces(const std::vector<std::string>& names) {
    trafficInterfaces_ = names;
    hasTrafficInterfaces_ = true;
    Write();
  }
  std::string StateFolder() const { return dir_.File("state"); }
  // Writes the description file; called by every change above.
  void Write();
  std::string DescriptionPath() const { return dir_.File("machine.json"); }

 private:
  TempDir dir_;
  std::map<unsigned, std::string> disks_;
  std::map<unsigned, uint32_t> sectorSizes_;
  std::map<char, std::string> drives_;
  std::map<std::string, std::vector<DynamicExtent>> dynamicVolumes_;
  std::map<std::string, char> dynamicLetters_;
  std::string systemHive_;
  std::string toolsFolder_;
  std::string bootStore_;
  bool automountLetters_ = false;
  bool holdUnflushedWrites_ = false;
  struct Delay {
    unsigned disk, partition, rescans;
  };
  std::vector<Delay> delays_;
  std::vector<std::string> trafficInterfaces_;
  bool hasTrafficInterfaces_ = false;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace clonetest
