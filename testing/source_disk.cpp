/*
 * Builds a two-partition MBR test disk from a fresh NTFS image holding three patterned files and a
 * FAT32 image with patterned data sectors, attaches it to the machine, then finds both volumes by
 * file-system name. The result holds the image paths, the volume paths and the FAT32 device path.
 * SameVolumeBytes and NtfsClusterBytes let tests compare a cloned volume with its source up to the
 * whole-cluster length of an NTFS image.
 */
#include "source_disk.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "disk_device.h"
#include "disk_images.h"
#include "temp_dir.h"
#include "volume_list.h"
#include "volume_naming.h"

namespace clonetest {

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kNtfsBytes = 32 * kMiB;
constexpr uint64_t kFatBytes = 16 * kMiB;
constexpr uint64_t kFirstSector = 2048;

// Deterministic bytes: each step advances a linear congruential state and keeps bits 16 to 23, so
// the same seed always gives the same content.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((x >> 16) & 0xFF);
  }
  return bytes;
}

// Empty when the volume information cannot be read.
std::string FileSystemOf(const std::string& volume) {
  char name[32] = {};
  if (!GetVolumeInformationA(volume.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, sizeof(name))) return {};
  return name;
}

}  // namespace

SourceDisk MakeSourceDisk(MachineFixture& machine, unsigned number) {
  SourceDisk source;
  const std::string base = machine.dir().File("source" + std::to_string(number));
  source.ntfsImage = base + "-ntfs.img";
  source.fatImage = base + "-fat.img";
  source.disk = base + "-disk.img";

  NtfsOptions ntfs;
  ntfs.sizeBytes = kNtfsBytes;
  // Matches the partition's first sector, so the boot sector agrees with where the volume is
  // placed.
  ntfs.hiddenSectors = kFirstSector;
  MakeNtfsImage(source.ntfsImage, ntfs);
  source.bigFile = Pattern(3 * kMiB + 12345, number);
  NtfsAddFile(source.ntfsImage, "/big.bin", source.bigFile);
  NtfsAddFile(source.ntfsImage, "/small.txt", "hello from the source");
  NtfsAddFile(source.ntfsImage, "/medium.bin", Pattern(300000, number + 7));

  Fat32Options fat;
  fat.sizeBytes = kFatBytes;
  fat.sectorsPerCluster = 1;
  // The FAT32 volume starts right after NTFS: 2048 + 65536 = 67584 sectors.
  fat.hiddenSectors = kFirstSector + kNtfsBytes / 512;
  MakeFat32Image(source.fatImage, fat);
  // Patterned sectors in the data area stand for files.
  {
    std::fstream f(source.fatImage, std::ios::in | std::ios::out | std::ios::binary);
    const std::string data = Pattern(2 * kMiB, number + 3);
    // 2 MiB of pattern written at 9 MiB, ending at 11 MiB, inside the 16 MiB image.
    f.seekp(static_cast<std::streamoff>(9 * kMiB));
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  // 1 MiB before the first partition, 32 + 16 MiB of volumes and 1 MiB spare: 50 MiB in all.
  MakePartitionedDisk(source.disk, kFirstSector * 512 + kNtfsBytes + kFatBytes + kMiB, PartitionTable::Mbr,
                      {PartitionPlan{kFirstSector, kNtfsBytes / 512, "7"},
                       PartitionPlan{kFirstSector + kNtfsBytes / 512, kFatBytes / 512, "c"}});
  PlaceVolume(source.disk, source.ntfsImage, kFirstSector * 512);
  PlaceVolume(source.disk, source.fatImage, kFirstSector * 512 + kNtfsBytes);
  machine.AddDisk(number, source.disk);

  // When several volumes share a file system, the last one listed wins.
  for (const std::string& volume : ListVolumes()) {
    const std::string fs = FileSystemOf(volume);
    if (fs == "NTFS") source.ntfsPath = volume;
    if (fs == "FAT32") source.fatPath = volume;
  }
  if (source.ntfsPath.empty() || source.fatPath.empty()) throw std::runtime_error("source volumes do not show");
  const platform::DeviceTarget fatDevice = platform::ResolveDeviceName(source.fatPath);
  if (!fatDevice.volume) throw std::runtime_error("the FAT32 volume has no device number");
  // Volume number 3, for example, gives \\?\HarddiskVolume3\.
  source.fatDevicePath = "\\\\?\\HarddiskVolume" + std::to_string(fatDevice.volume->number) + "\\";
  return source;
}

// why must point to a string; it is set on each false return.
bool SameVolumeBytes(const std::string& source, const std::string& target, uint64_t length, std::string* why) {
  // Compared piece by piece: the images are large and mostly alike.
  std::ifstream a(source, std::ios::binary | std::ios::ate), b(target, std::ios::binary);
  // Opened at its end, so tellg gives the source's size.
  if (!a || static_cast<uint64_t>(std::max<std::streamoff>(a.tellg(), 0)) < length) {
    *why = "source shorter than the compared length";
    return false;
  }
  a.seekg(0);
  constexpr size_t kPiece = 1 << 20;
  std::vector<char> pa(kPiece), pb(kPiece);
  for (uint64_t at = 0; at < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - at));
    a.read(pa.data(), static_cast<std::streamsize>(want));
    if (static_cast<size_t>(a.gcount()) != want) {
      *why = "source shorter than the compared length";
      return false;
    }
    // A target shorter than the length reads as zeros past its end.
    b.read(pb.data(), static_cast<std::streamsize>(want));
    std::fill(pb.begin() + b.gcount(), pb.begin() + static_cast<std::ptrdiff_t>(want), '\0');
    if (std::memcmp(pa.data(), pb.data(), want) != 0) {
      size_t first = 0;
      while (pa[first] == pb[first]) ++first;
      *why = "first difference at byte " + std::to_string(at + first);
      return false;
    }
    at += want;
  }
  return true;
}

// Bytes in whole clusters of the NTFS volume, 0 on a short read or zero sectors per cluster. 65535
// sectors at 8 per cluster give 8191 clusters, 33550336 bytes.
uint64_t NtfsClusterBytes(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  uint8_t boot[512] = {};
  if (!in.read(reinterpret_cast<char*>(boot), sizeof(boot))) return 0;
  const uint64_t bytesPerSector = boot[0x0B] | (boot[0x0C] << 8);
  const uint64_t sectorsPerCluster = boot[0x0D];
  uint64_t totalSectors = 0;
  for (int i = 7; i >= 0; --i) totalSectors = (totalSectors << 8) | boot[0x28 + i];
  if (sectorsPerCluster == 0) return 0;
  return totalSectors / sectorsPerCluster * sectorsPerCluster * bytesPerSector;
}

}  // namespace clonetest
