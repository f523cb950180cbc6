// Test support for the receiver: a target disk image in a machine
// description, volume images placed in its partitions, conf.ini lines for
// them, and the oracles' views of a partition.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>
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

// Whether the image file holds exactly `bytes`, read in pieces into one
// buffer (no copy of the whole image per check).
inline bool ImageEquals(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<char> piece(kMiB);
  size_t at = 0;
  bool same = true;
  while (same) {
    const size_t got = std::fread(piece.data(), 1, piece.size(), f);
    if (got == 0) break;
    same = at + got <= bytes.size() && std::memcmp(piece.data(), bytes.data() + at, got) == 0;
    at += got;
  }
  std::fclose(f);
  return same && at == bytes.size();
}

// A fingerprint of an image's bytes: the hash of every 1 MiB piece that is
// not all zeros, by position. Holes are skipped unread (a hole and written
// zeros read the same), so comparing two states of a large sparse image
// costs only its data.
inline std::vector<std::pair<uint64_t, size_t>> ImageDigest(const std::string& path) {
  std::vector<std::pair<uint64_t, size_t>> digest;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return digest;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string piece(kMiB, '\0');
  uint64_t next = 0;  // first piece not yet read
  for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0 && data < size; data = ::lseek(fd, data, SEEK_DATA)) {
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    for (uint64_t at = std::max<uint64_t>(next, static_cast<uint64_t>(data) / kMiB); at * kMiB < static_cast<uint64_t>(hole); ++at) {
      const ssize_t got = ::pread(fd, piece.data(), kMiB, static_cast<off_t>(at * kMiB));
      if (got <= 0) break;
      const std::string_view bytes(piece.data(), static_cast<size_t>(got));
      if (bytes.find_first_not_of('\0') != std::string_view::npos) digest.emplace_back(at, std::hash<std::string_view>{}(bytes));
      next = at + 1;
    }
    if (hole <= data) break;
    data = hole;
  }
  digest.emplace_back(UINT64_MAX, static_cast<size_t>(size));
  ::close(fd);
  return digest;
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
