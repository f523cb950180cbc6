// The machine's disks and volumes as the layer presents them: each disk of
// the machine description (an image file or a block device), its partition
// table read with libfdisk, and one volume per partition.
//
// Partition numbering, used everywhere alike: on MBR the primary slots in
// order, then the logical partitions; the extended container is no volume.
// On GPT the used entries in order. Numbers start at 1; 0 is the whole disk.
// A disk whose sector 0 lacks the 0x55 0xAA signature has no partitions.
//
// Volume GUIDs derive from the disk's number, its label identity and the
// partition's start, so they are the same in every process and survive
// hiding and restoring the signature. HarddiskVolume numbers are handed out
// once per GUID and kept in the layer's state, so they are stable across
// processes. Partition tables are read afresh on every query (a rescan is
// implicit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guid_text.h"
#include "ioctl.h"
#include "machine.h"
#include "win_types.h"

namespace platform {

constexpr uint32_t kDiskSectorSize = 512;  // a disk's logical sector size unless it says otherwise
constexpr uint32_t kTracksPerCylinder = 255;
constexpr uint32_t kSectorsPerTrack = 63;

struct PartitionEntry {
  uint32_t number = 0;  // 1-based, as above; 0 for the extended container
  uint32_t slot = 0;    // index in the table (MBR: 0-3 primary, 4 on logical)
  uint64_t startByte = 0;
  uint64_t lengthBytes = 0;
  uint8_t mbrType = 0;  // MBR only
  bool bootable = false;
  GUID gptType{};  // GPT only
  GUID gptId{};
  uint64_t gptAttributes = 0;
  std::u16string gptName;
};

struct DiskLayout {
  unsigned diskNumber = 0;
  std::string path;  // image file or block device
  bool blockDevice = false;
  uint64_t sizeBytes = 0;
  // Bytes per logical sector: a block device's own, an image's from the
  // machine description (kDiskSectorSize by default). Table entries count in
  // these sectors.
  uint32_t sectorBytes = kDiskSectorSize;
  PARTITION_STYLE style = PARTITION_STYLE_RAW;
  uint32_t mbrSignature = 0;
  GUID gptDiskId{};
  std::string identity;  // label identity text as libfdisk gives it; empty when raw
  std::vector<PartitionEntry> partitions;  // the volumes, by number
  std::vector<PartitionEntry> containers;  // MBR extended containers
};

struct VolumeRef {
  unsigned diskNumber = 0;
  std::string diskPath;                    // the disk's image file or block device
  uint32_t sectorBytes = kDiskSectorSize;  // the disk's logical sector size
  PartitionEntry partition;
  std::string guid;       // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case
  unsigned number = 0;    // HarddiskVolume number
  std::string GuidPath() const { return "\\\\?\\Volume" + guid + "\\"; }
  std::string DevicePath() const { return "\\Device\\HarddiskVolume" + std::to_string(number); }
};

// Disk numbers of the machine, ascending.
std::vector<unsigned> MachineDiskNumbers();
// Reads disk `number`'s size and partition table. False (last error
// ERROR_FILE_NOT_FOUND) when the machine has no such disk or it cannot be
// opened.
bool ReadDiskLayout(unsigned number, DiskLayout* layout);
// Disk sizes and partition tables read by ReadDiskLayout in this process so
// far (tests and benchmarks count the reads of an operation with it).
uint64_t DiskLayoutsRead();
// Every volume of the machine, by disk number then partition number; volumes
// held back by the test switches (volume_arrival.h) are left out.
std::vector<VolumeRef> ListVolumes();
// The volumes of the machine for one operation: listed on first use, then
// reused, so an operation that resolves several names reads each disk's
// table at most once. Keep one only for the length of one operation: other
// processes may change partitions and letters between two.
class VolumeListing {
 public:
  const std::vector<VolumeRef>& Volumes();

 private:
  std::optional<std::vector<VolumeRef>> volumes_;
};
// The GUID text ("{...}") of a partition's volume.
std::string VolumeGuidOf(const DiskLayout& disk, const PartitionEntry& part);

// What a device name ("\\.\PhysicalDrive1", "\\?\Volume{...}\",
// "\Device\HarddiskVolume3", "\\.\X:", "Harddisk0Partition2", ...) names.
struct DeviceTarget {
  enum class Kind { None, Disk, Volume, Letter, DynamicVolume };
  Kind kind = Kind::None;
  unsigned diskNumber = 0;
  std::optional<VolumeRef> volume;
  std::optional<DynamicVolume> dynamicVolume;  // Kind::DynamicVolume: one of the description's
  char letter = 0;  // Kind::Letter: a drive letter whose target is a folder or nothing
};
// Resolves a name, following drive letters and DOS device definitions to the
// device they name. Kind::None when the name names no disk or volume.
// Volumes are looked up in `listing` when given (see VolumeListing), else
// listed afresh.
DeviceTarget ResolveDeviceName(const std::string& name, VolumeListing* listing = nullptr);

}  // namespace platform
