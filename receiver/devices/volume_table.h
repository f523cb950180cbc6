// CVolumeTable: the target volumes of a pass, built from conf.ini's
// VOLUME_INFO_ lines, with their disks, the volumes bound by begin-volume
// messages and the target geometry saved when each was bound.
//
// Threads: during a pass only the disk writer builds, binds and reads the
// table; the run's thread reads it after the writer was joined (the restore)
// and tests call it directly. FlushTargets is the exception: any thread may
// call it, and m_targetsLock guards the list it flushes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clone_volume.h"
#include "hard_disk.h"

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

class CVolumeTable {
 public:
  static constexpr int kLetters = 26;
  using Volumes = std::map<char, std::shared_ptr<CloneVolume>>;
  using Disks = std::map<uint32_t, std::shared_ptr<CHardDisk>>;

  // `confPath`: the conf.ini whose VOLUME_INFO_ lines name the targets.
  explicit CVolumeTable(std::string confPath);
  CVolumeTable(const CVolumeTable&) = delete;
  CVolumeTable& operator=(const CVolumeTable&) = delete;

  // Builds the volumes and their disks from the VOLUME_INFO_ lines. False
  // (the job answers 2012) for a line that is malformed, names another file
  // system, or does not match a partition entry stored on its disk; false
  // with TableStatus() 2013 when a disk cannot be opened.
  bool GetVolumeInfoFromConf();
  // One line: "VOLUME_INFO_<letter>=" and eight decimal numbers. False for
  // anything else (a letter outside A-Z, a number that is not all digits or
  // does not fit its field, a missing or extra field).
  static bool ParseConfVolInfo(const char* line, VolumeInfor& out);
  // Adds the volume of one parsed line, opening its disk; false (logged) when
  // it cannot be.
  bool BackupConfVolInfo(VolumeInfor& in);
  // 2013 when the table failed because a disk could not be opened, else 0.
  uint32_t TableStatus() const { return m_tableStatus; }

  // From now on FlushTargets flushes every disk of the table.
  void PublishTargets();
  // Flushes every published disk: true when all were flushed (or there is
  // none yet).
  bool FlushTargets();

  // Binds the volume of `letter` for this pass and saves its target
  // geometry. False for a letter without a volume.
  bool BindVolume(char letter);
  // Forgets the binding at `index` (letter - 'A').
  void Unbind(int index);
  // Forgets every binding and saved geometry (not the table itself).
  void UnbindAll();
  // The volume bound at `index` (letter - 'A'), null when none or out of range.
  const std::shared_ptr<CloneVolume>& Bound(int index) const;
  // The target geometry saved when the volume at `index` was bound.
  const OriData& OriDataOf(int index) const { return m_stOriData[index]; }

  const Volumes& AllVolumes() const { return m_volumes; }
  const Disks& AllDisks() const { return m_disks; }
  bool Empty() const { return m_volumes.empty(); }
  const std::string& ConfPath() const { return m_confPath; }

 private:
  const std::string m_confPath;
  Volumes m_volumes;
  Disks m_disks;
  std::array<std::shared_ptr<CloneVolume>, kLetters> m_pVolumeList;
  std::array<OriData, kLetters> m_stOriData{};
  uint32_t m_tableStatus = 0;

  std::mutex m_targetsLock;  // guards m_targets
  std::vector<std::shared_ptr<CHardDisk>> m_targets;
};
