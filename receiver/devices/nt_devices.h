// NTDevices: the system's DOS device names sorted into drive letters
// ("E:"), volume GUID names and partition names ("HarddiskNPartitionM"), each
// with its current target, and the definitions the restore makes on them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class NTDevices {
 public:
  using Entry = std::pair<std::string, std::string>;  // DOS device name, target path

  // Queries every DOS device name and its target. False on a failed query.
  bool GetDevices();
  // "Harddisk<disk>Partition<partition>" and its target.
  bool GetDevNameByPartition(uint32_t disk, uint32_t partition, Entry& out);
  // Removes the definition of entry.first whose target is exactly entry.second.
  bool DeleteLetter(const Entry& entry);
  // Defines "<letter>:" as the raw target path.
  bool DefineLetter(char letter, const std::string& target);

  std::vector<Entry> letters;
  std::vector<Entry> volumeGuids;
  std::vector<Entry> partitions;

 private:
  static bool Target(const std::string& name, std::string* target);
};
