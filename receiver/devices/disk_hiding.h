// CDiskHiding: hiding the target disks from the system while data arrives
// (their boot signature cleared) and giving them back unchanged when a pass
// ends without having written into any partition.
//
// Threads: the disk writer hides the disks during the pass; the run's thread
// gives them back after the writer was joined.
#pragma once

#include <memory>
#include <vector>

#include "hard_disk.h"
#include "volume_table.h"

class CDiskHiding {
 public:
  explicit CDiskHiding(CVolumeTable& table) : m_table(table) {}
  CDiskHiding(const CDiskHiding&) = delete;
  CDiskHiding& operator=(const CDiskHiding&) = delete;

  // Forgets the disks hidden by an earlier run.
  void Reset();
  // Clears the boot signature of every target disk and rescans it: 0 or
  // 2014. The disks that had the signature are noted for
  // UnhideUnwrittenDisks.
  int HideVolumeStatus();
  // Whether HideVolumeStatus succeeded in this run.
  bool Hidden() const { return m_disksHidden; }
  // For a pass that ends without restoring and without having written into
  // any partition: every disk HideVolumeStatus took the signature from gets
  // it back, flushed, and is rescanned, so the disks are as they were. False
  // (logged) when a disk cannot be given it back.
  bool UnhideUnwrittenDisks();
  // A run that ends without restoring (after its threads were joined): when
  // no byte went into a partition (`partitionWritten` false), the disks it
  // hid get their signatures back; otherwise they stay hidden.
  void EndUnrestored(bool partitionWritten);

 private:
  CVolumeTable& m_table;
  bool m_disksHidden = false;
  // The disks whose signature HideVolumeStatus cleared.
  std::vector<std::shared_ptr<CHardDisk>> m_hiddenDisks;
};
