// CVolumeRestore: the restore at the end of a pass: the copied volumes are
// reconfigured, the target disks get their boot signatures back, the run
// waits (bounded) until their volumes have returned and gives every target
// volume the letter of its VOLUME_INFO_ line.
//
// Threads: the run's thread, after the disk writer was joined.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "clone_volume.h"
#include "receiver_limits.h"
#include "volume_reconfig.h"
#include "volume_table.h"

class CVolumeRestore {
 public:
  CVolumeRestore(CVolumeTable& table, CVolumeReconfig& reconfig, const ReceiverTimings& timings)
      : m_table(table), m_reconfig(reconfig), m_timings(timings) {}
  CVolumeRestore(const CVolumeRestore&) = delete;
  CVolumeRestore& operator=(const CVolumeRestore&) = delete;

  // Reconfigures every bound volume, gives the disks their signatures back,
  // waits for the target volumes to return and gives them their letters:
  // 0, 2003, 2015, 2016 or 2017.
  int RestoreVolumeStatus();

 private:
  // A polled volume: its GUID path and where it lies.
  struct PolledVolume {
    std::string guidPath;    // "\\?\Volume{...}\"
    std::string letterRoot;  // "X:\" or empty
    uint32_t diskNumber = 0;
    uint32_t partitionNumber = 0;
    uint8_t fileSystem = CloneVolume::kFsNone;
  };
  using Polled = std::map<std::string, PolledVolume>;

  bool PollPartition(Polled& polled);
  bool RestoreVolume(Polled& polled);
  // True when every target volume (disk, partition number) is among the
  // polled volumes.
  bool AllTargetsReturned(const Polled& polled) const;

  CVolumeTable& m_table;
  CVolumeReconfig& m_reconfig;
  const ReceiverTimings& m_timings;
};
