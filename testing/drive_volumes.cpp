/*
 * Builds an MBR disk image with one NTFS and one FAT32 partition. Each volume is formatted as its
 * own sparse image, with its partition start as hidden sectors, and then placed into the disk. The
 * disk is attached to the machine, and each volume gets a drive letter by finding it in the
 * platform's volume list. CutLetteredVolume copies a volume's byte range back out.
 */
#include "drive_volumes.h"

#include <stdexcept>

#include "disk_device.h"
#include "disk_images.h"
#include "volume_naming.h"

namespace clonetest {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSector = 512;
constexpr uint64_t kFatMiB = 36;  // mkfs.fat's smallest FAT32 with one sector per cluster is about 33 MiB

// Mounts the listed volume with this disk and partition number at the letter's root. It throws if
// no such volume is listed or if mounting fails.
void Letter(unsigned disk, uint32_t partition, char letter) {
  for (const auto& v : platform::ListVolumes()) {
    if (v.diskNumber != disk || v.partition.number != partition) continue;
    const std::string root = std::string(1, letter) + ":\\";
    if (!SetVolumeMountPointA(root.c_str(), v.GuidPath().c_str()))
      throw std::runtime_error("cannot letter the volume " + v.GuidPath());
    return;
  }
  throw std::runtime_error("no volume " + std::to_string(partition) + " on disk " + std::to_string(disk));
}

}  // namespace

LetteredDisk AddLetteredDisk(MachineFixture& machine, unsigned number, char ntfsLetter, char fatLetter,
                             uint64_t ntfsMiB, VolumeOrder order) {
  LetteredDisk disk;
  const std::string tag = std::to_string(number);
  disk.image = machine.dir().File("lettered" + tag + ".img");
  const bool fatFirst = order == VolumeOrder::kFatFirst;
  // Both layouts start at 1 MiB. With the default 8 MiB NTFS first, NTFS spans 1 to 9 MiB and
  // FAT32 spans 9 to 45 MiB, in a disk of 2 + 8 + 36 = 46 MiB.
  disk.ntfs = {kMiB, ntfsMiB * kMiB};
  disk.fat = {kMiB + ntfsMiB * kMiB, kFatMiB * kMiB};
  if (fatFirst) {
    disk.fat.offset = kMiB;
    disk.ntfs.offset = kMiB + kFatMiB * kMiB;
  }
  PartitionPlan ntfsPlan{disk.ntfs.offset / kSector, disk.ntfs.length / kSector, "7"};
  PartitionPlan fatPlan{disk.fat.offset / kSector, disk.fat.length / kSector, "c"};
  // 0x1000 + number gives each disk number a different MBR disk id.
  MakePartitionedDisk(disk.image, (2 + ntfsMiB + kFatMiB) * kMiB, PartitionTable::Mbr,
                      fatFirst ? std::vector<PartitionPlan>{fatPlan, ntfsPlan} : std::vector<PartitionPlan>{ntfsPlan, fatPlan},
                      0x1000 + number);
  const std::string ntfs = machine.dir().File("ntfs" + tag + ".img");
  const std::string fat = machine.dir().File("fat" + tag + ".img");
  // The hidden sectors are the partition's start sector, so each boot sector matches where its
  // volume sits on the disk.
  MakeNtfsImage(ntfs, {.sizeBytes = disk.ntfs.length, .hiddenSectors = disk.ntfs.offset / kSector});
  MakeFat32Image(fat, {.sizeBytes = disk.fat.length, .sectorsPerCluster = 1, .hiddenSectors = disk.fat.offset / kSector});
  PlaceVolume(disk.image, ntfs, disk.ntfs.offset);
  PlaceVolume(disk.image, fat, disk.fat.offset);
  machine.AddDisk(number, disk.image);
  // Partition numbers follow table order, so with FAT32 first the NTFS volume is partition 2.
  Letter(number, fatFirst ? 2 : 1, ntfsLetter);
  Letter(number, fatFirst ? 1 : 2, fatLetter);
  return disk;
}

void CutLetteredVolume(const LetteredDisk& disk, const VolumePlace& place, const std::string& out) {
  CutVolume(disk.image, place.offset, place.length, out);
}

}  // namespace clonetest
