// The clone job's snapshot and write-monitor steps: snapshot sets for a
// pass, monitoring for later synchronisation passes and the change lists.
#include "clone_job.h"

#include <new>

#include "clone_settings.h"
#include "log_writer.h"
#include "snapshot_mgnt.h"
#include "sync_runs.h"

bool CNTFSCloneSrc::MonitorRunning() const { return false; }

bool CNTFSCloneSrc::StartMonitorVolumes() {
  LOG_ERROR("m_pZqMonitorVol->Start error: write monitoring is not available in this build");
  return false;
}

void CNTFSCloneSrc::StopMonitor() {}

// Reuses the held snapshot set and only reads its device paths again; without one, a new set is
// created. A failed read records VLKC_SRC_SNAPSHOT_ERROR and returns it.
int CNTFSCloneSrc::GetVolumeSnapshot() {
  if (m_snapshotHeld) {
    LOG_INFO("breakTransport open m_psnapshotmgnt");
    if (!GetSnapshotVolName()) {
      SetErrCode(VLKC_SRC_SNAPSHOT_ERROR);
      return VLKC_SRC_SNAPSHOT_ERROR;
    }
    return VLKC_OK;
  }
  return CreateVolumeSnapshot();
}

// A missing manager counts as a failed creation; after creating, each NTFS record's snapVolName is
// filled.
int CNTFSCloneSrc::CreateVolumeSnapshot() {
  if (m_psnapshotmgnt == nullptr || !m_psnapshotmgnt->CreateSnapshotAndStorageArea()) {
    LOG_ERROR("CreateSnapshotAndStorageArea error");
    SetErrCode(VLKC_SRC_SNAPSHOT_ERROR);
    return VLKC_SRC_SNAPSHOT_ERROR;
  }
  if (!GetSnapshotVolName()) {
    LOG_ERROR("GetSnapshotInfo error");
    SetErrCode(VLKC_SRC_SNAPSHOT_ERROR);
    return VLKC_SRC_SNAPSHOT_ERROR;
  }
  return VLKC_OK;
}

bool CNTFSCloneSrc::GetSnapshotVolName() {
  if (m_psnapshotmgnt == nullptr) return false;
  // The manager is asked by the record's index in m_pstCloneVolInfo, so skipped non-NTFS records
  // leave gaps in the indices it sees. The first failure ends the loop; zero volumes give true.
  for (uint32_t i = 0; i < m_dwTotalCloneVolNum; ++i) {
    stCloneVolRecord& record = m_pstCloneVolInfo[i];
    if (record.fileSystem != FS_NTFS) continue;
    if (!m_psnapshotmgnt->GetSnapshotInfo(i, record.snapVolName)) return false;
  }
  return true;
}

bool CNTFSCloneSrc::WaitSnapshotCompleted() {
  LOG_ERROR("Wait sync data fail");
  return false;
}

bool CNTFSCloneSrc::GetSyncData() { return false; }

void CNTFSCloneSrc::DeleteSnapshotSet() {
  if (m_psnapshotmgnt) m_psnapshotmgnt->DeleteSnapshotAndStorageArea();
  // Cleared even without a manager, so the next GetVolumeSnapshot creates a new set.
  m_snapshotHeld = 0;
}

bool CNTFSCloneSrc::CreateSnapshotManager() {
  // An existing manager is kept; nothrow new reports an allocation failure as false instead of
  // throwing.
  if (m_psnapshotmgnt == nullptr) m_psnapshotmgnt = new (std::nothrow) CSnapshotMgnt();
  if (m_psnapshotmgnt == nullptr) LOG_ERROR("New SnapshotMgnt NULL");
  return m_psnapshotmgnt != nullptr;
}

void CNTFSCloneSrc::DeleteSnapshotManager() {
  // The set goes first, through the manager, while the manager still exists.
  DeleteSnapshotSet();
  delete m_psnapshotmgnt;
  m_psnapshotmgnt = nullptr;
}

bool CNTFSCloneSrc::CheckStartMonitorVolumes(tagstCloneVolInfo* volbs, int n) {
  // Prepares the records, opens the source volumes, then starts monitoring; the first failing step
  // returns false.
  if (!PrepareCloneJob(volbs, n, false, false)) return false;
  if (OpenSrcVolumes(false) != VLKC_OK) {
    LOG_ERROR("OpenSrcVolumes Error");
    return false;
  }
  return StartMonitorVolumes();
}

bool CNTFSCloneSrc::AnyMonitorRunning() { return false; }
