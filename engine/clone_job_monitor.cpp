// The clone job's snapshot and write-monitor steps: snapshot sets for a
// pass, monitoring for later synchronisation passes and the change lists.
#include "clone_job.h"
#include "clone_settings.h"
#include "log_writer.h"
#include "sync_runs.h"

bool CNTFSCloneSrc::MonitorRunning() const { return false; }

bool CNTFSCloneSrc::StartMonitorVolumes() {
  LOG_ERROR("m_pZqMonitorVol->Start error: write monitoring is not available in this build");
  return false;
}

void CNTFSCloneSrc::StopMonitor() {}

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

int CNTFSCloneSrc::CreateVolumeSnapshot() {
  LOG_ERROR("CreateSnapshotAndStorageArea error: snapshots are not available in this build");
  SetErrCode(VLKC_SRC_SNAPSHOT_ERROR);
  return VLKC_SRC_SNAPSHOT_ERROR;
}

bool CNTFSCloneSrc::GetSnapshotVolName() { return false; }

bool CNTFSCloneSrc::WaitSnapshotCompleted() {
  LOG_ERROR("Wait sync data fail");
  return false;
}

bool CNTFSCloneSrc::GetSyncData() { return false; }

void CNTFSCloneSrc::DeleteSnapshotSet() { m_snapshotHeld = 0; }

bool CNTFSCloneSrc::CheckStartMonitorVolumes(tagstCloneVolInfo* volbs, int n) {
  if (!PrepareCloneJob(volbs, n, false, false)) return false;
  if (OpenSrcVolumes(false) != VLKC_OK) {
    LOG_ERROR("OpenSrcVolumes Error");
    return false;
  }
  return StartMonitorVolumes();
}

bool CNTFSCloneSrc::AnyMonitorRunning() { return false; }
