// CSnapshotMgnt: one shadow-copy snapshot set per pass for the NTFS volumes
// of a clone job (FAT32 volumes are read live and never put into the set).
//
// The clone job hands over its volume records with InitializeSnapshotMgnt;
// the manager copies the paths and file systems it needs, so the job may free
// or rebuild its array afterwards. Snapshots are kept by volume path: a
// lookup by index finds the snapshot of the volume now at that index, or
// fails when that volume is not in the held set.
//
// Used from the thread that runs the pass and from the one that tears the job
// down, never at the same time; no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clone_vol_record.h"
#include "vss.h"
#include "vsbackup.h"

class CSnapshotMgnt {
 public:
  static constexpr int kMaxVolumes = 26;
  static constexpr size_t kSnapshotPathLength = 260;  // wide characters of GetSnapshotInfo's out

  CSnapshotMgnt();
  ~CSnapshotMgnt();  // releases a held set (which deletes its snapshots)

  // Copies the records' paths and file systems; false (nothing kept) when
  // count is outside 0..26 or records is null with a count, or COM fails.
  bool InitializeSnapshotMgnt(const stCloneVolRecord* records, int count);
  // Creates the set of the NTFS volumes; a held set is deleted first. False
  // when any step, or any asynchronous step's status, fails.
  bool CreateSnapshotAndStorageArea();
  // The snapshot device path of the volume at `index` (at most 259
  // characters and the terminator) into out[260].
  bool GetSnapshotInfo(uint32_t index, WCHAR out[kSnapshotPathLength]);
  // Deletes the set; false when there was none. The set is forgotten either
  // way.
  bool DeleteSnapshotAndStorageArea();

  CSnapshotMgnt(const CSnapshotMgnt&) = delete;
  CSnapshotMgnt& operator=(const CSnapshotMgnt&) = delete;

 private:
  struct Volume {
    std::wstring volnameBS;
    uint8_t fileSystem = 0;
  };
  struct Snapshot {
    std::wstring volnameBS;
    VSS_ID id{};
  };

  HRESULT CreateVolumeSnapshot();
  HRESULT DeleteVolumeSnapshot();
  // Waits for an operation and takes its status; the wait's failure or the
  // operation's own failure is returned.
  HRESULT WaitAndQuery(IVssAsync* async, const char* what);
  void ReleaseBackup();

  std::vector<Volume> volumes_;  // the records of the pass, copied
  int m_VolNum = 0;
  IVssBackupComponents* m_pBackup = nullptr;
  IVssAsync* metadataAsync_ = nullptr;
  IVssAsync* prepareAsync_ = nullptr;
  VSS_ID snapshotSetId_{};
  std::vector<Snapshot> snapshots_;  // of the held set, by volume path
};
