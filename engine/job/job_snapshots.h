// JobSnapshots: a clone job's snapshot sets: the snapshot manager (made at
// the job's initialisation, deleted at a teardown that asks for it), the set
// held for a rerun or a resumed synchronisation, and the snapshot devices
// the pass reads its NTFS volumes from. The pass's thread and the teardown
// use it, never at the same time.
#pragma once

#include <atomic>

#include "source_volumes.h"

class CSnapshotMgnt;

class JobSnapshots {
 public:
  JobSnapshots() = default;
  ~JobSnapshots() { DeleteManager(); }
  JobSnapshots(const JobSnapshots&) = delete;
  JobSnapshots& operator=(const JobSnapshots&) = delete;

  // Makes the manager when there is none; false when it cannot be made.
  bool CreateManager();
  // Deletes the held set and the manager.
  void DeleteManager();
  // Hands the pass's volumes to the manager; true without a manager.
  bool Prepare(const SourceVolumes& volumes);
  // A new set of the NTFS volumes (a held one is deleted first).
  bool Create();
  // Each NTFS volume's snapshot device into its record.
  bool FillDevices(SourceVolumes& volumes);
  // Deletes the set; nothing is held afterwards.
  void DeleteSet();

  // A set is held for the next pass that may use it.
  bool Held() const { return m_held.load() != 0; }
  void SetHeld() { m_held = 1; }

 private:
  CSnapshotMgnt* m_manager = nullptr;  // owned
  std::atomic<int> m_held{0};
};
