// Test support for the receiver: a target disk image in a machine
// description, volume images placed in its partitions, conf.ini lines for
// them, and the oracles' views of a partition.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "disk_images.h"
#include "machine_fixture.h"
#include "temp_dir.h"

namespace receivertest {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSector = 512;

// A whole (large, sparse) image file in one read.
inline std::string ReadImage(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  std::fseek(f, 0, SEEK_END);
  bytes.resize(static_cast<size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  bytes.resize(got);
  return bytes;
}

struct TargetPartition {
  uint64_t startSector;
  uint64_t sizeSectors;
  std::string type;  // sfdisk type
};

// A VOLUME_INFO_ line for the partition `number` (from 1) of `p`.
inline std::string VolumeInfoLine(char letter, unsigned disk, unsigned number, const TargetPartition& p,
                                  uint64_t totalSectors, int fileSystem, unsigned sectorsPerTrack = 63) {
  const uint64_t begin = p.startSector * kSector;
  return std::string("VOLUME_INFO_") + letter + "=" + std::to_string(disk) + " " + std::to_string(begin) + " " +
         std::to_string(begin + p.sizeSectors * kSector) + " " + std::to_string(number) + " " +
         std::to_string(totalSectors) + " " + std::to_string(p.startSector) + " " + std::to_string(sectorsPerTrack) +
         " " + std::to_string(fileSystem);
}

// One partitioned disk image as disk `number` of a machine description.
class TargetDisk {
 public:
  TargetDisk(clonetest::MachineFixture& machine, unsigned number, uint64_t sizeBytes,
             std::vector<TargetPartition> partitions, clonetest::PartitionTable table = clonetest::PartitionTable::Mbr)
      : number_(number), partitions_(std::move(partitions)) {
    path_ = machine.dir().File("disk" + std::to_string(number) + ".img");
    std::vector<clonetest::PartitionPlan> plans;
    for (const auto& p : partitions_) plans.push_back({p.startSector, p.sizeSectors, p.type});
    clonetest::MakePartitionedDisk(path_, sizeBytes, table, plans);
    machine.AddDisk(number, path_);
  }
  const std::string& path() const { return path_; }
  const TargetPartition& partition(unsigned number) const { return partitions_.at(number - 1); }
  void Place(unsigned number, const std::string& volumeImage) const {
    clonetest::PlaceVolume(path_, volumeImage, partition(number).startSector * kSector);
  }
  // The partition cut out into a file of its own, for the oracles.
  std::string Cut(unsigned number, const std::string& out) const {
    clonetest::CutVolume(path_, partition(number).startSector * kSector, partition(number).sizeSectors * kSector, out);
    return out;
  }
  std::string Line(char letter, unsigned number, uint64_t totalSectors, int fileSystem) const {
    return VolumeInfoLine(letter, number_, number, partition(number), totalSectors, fileSystem);
  }

 private:
  unsigned number_;
  std::vector<TargetPartition> partitions_;
  std::string path_;
};

}  // namespace receivertest
