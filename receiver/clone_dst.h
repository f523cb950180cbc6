// CNTFSCloneDst: the receive job of the clone receiver. This part holds the
// target side of a pass: the table of target volumes and disks built from
// conf.ini's VOLUME_INFO_ lines, the hiding of the target disks while data
// arrives, the reconfiguration of every copied volume for its target
// partition and the restore of boot signatures and drive letters.
//
// All of it runs on one thread at a time (the disk writer during the pass,
// the main thread at its end); no locking.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "clone_volume.h"
#include "hard_disk.h"
#include "receiver_limits.h"

// One target volume as the agent records it in a VOLUME_INFO_ line.
struct VolumeInfor {
  char letter = 0;
  uint32_t diskNumber = 0;
  uint64_t partitionBegin = 0;  // bytes
  uint64_t partitionEnd = 0;    // bytes, just past the partition
  uint32_t partitionNumber = 0;
  uint64_t totalSectors = 0;
  uint32_t hiddenSectors = 0;
  uint16_t sectorsPerTrack = 0;
  int fileSystem = 0;  // 1 NTFS, 2 FAT32
};

// The target partition's geometry saved when a volume's copy begins; written
// into the copied boot sector at the end of the pass.
struct OriData {
  uint16_t sectorsPerTrack = 0;
  uint32_t hiddenSectors = 0;
  uint64_t totalSectors = 0;
};

class CNTFSCloneDst {
 public:
  static constexpr int kLetters = 26;

  // `confPath`: the receiver's conf.ini (program folder + "conf.ini").
  explicit CNTFSCloneDst(std::string confPath);
  ~CNTFSCloneDst();
  CNTFSCloneDst(const CNTFSCloneDst&) = delete;
  CNTFSCloneDst& operator=(const CNTFSCloneDst&) = delete;

  // Builds mpVolumes and m_diskMap from the VOLUME_INFO_ lines. False (the
  // job answers 2012) for a line that is malformed, names another file
  // system, or does not match a partition entry stored on its disk; false
  // with m_status 2013 when a disk cannot be opened.
  bool GetVolumeInfoFromConf();
  // One line: "VOLUME_INFO_<letter>=" and eight decimal numbers. False for
  // anything else (a letter outside A-Z, a number that is not all digits or
  // does not fit its field, a missing or extra field).
  bool ParseConfVolInfo(const char* line, VolumeInfor& out);
  bool BackupConfVolInfo(VolumeInfor& in);

  // Clears the boot signature of every target disk and rescans it: 0 or
  // 2014.
  int HideVolumeStatus();
  // Reconfigures every bound volume, gives the disks their signatures back,
  // waits for the target volumes to return and gives them their letters:
  // 0, 2003, 2015, 2016 or 2017.
  int RestoreVolumeStatus();

  // Adapts the copied volume at `index` (letter - 'A') to its target
  // partition: the NTFS bitmap first, then the boot sector.
  bool ReconfigDstVolume(char letter, uint32_t index);
  bool ReconfigBootSector(uint32_t index);
  bool ReconfigBitmapFileRecord(char letter, uint32_t index);

  // Binds the volume of `letter` for this pass (what a begin-volume message
  // does): m_pVolumeList and m_stOriData get its entry. False for a letter
  // without a volume.
  bool BindVolume(char letter);

  // The timings and limits of the restore (tests shorten them).
  ReceiverTimings& timings() { return m_timings; }

  std::map<char, std::shared_ptr<CloneVolume>> mpVolumes;
  std::map<uint32_t, std::shared_ptr<CHardDisk>> m_diskMap;
  std::array<std::shared_ptr<CloneVolume>, kLetters> m_pVolumeList;
  std::array<OriData, kLetters> m_stOriData{};
  uint32_t m_status = 0;

 private:
  // A polled volume: its GUID path and where it lies.
  struct PolledVolume {
    std::string guidPath;  // "\\?\Volume{...}\"
    std::string letterRoot;  // "X:\" or empty
    uint32_t diskNumber = 0;
    uint32_t partitionNumber = 0;
    uint8_t fileSystem = CloneVolume::kFsNone;
  };
  bool PollPartition(std::map<std::string, PolledVolume>& polled);
  bool RestoreVolume(std::map<std::string, PolledVolume>& polled);
  // True when every target volume (disk, partition number) is among the
  // polled volumes.
  bool AllTargetsReturned(const std::map<std::string, PolledVolume>& polled) const;

  std::string m_confPath;
  ReceiverTimings m_timings;
};
