// The clone job's snapshot and write-monitor steps: snapshot sets for a
// pass, monitoring for later synchronisation passes and the change lists.
#include "clone_job.h"

#include <cstdlib>
#include <new>

#include "clone_settings.h"
#include "log_writer.h"
#include "snapshot_mgnt.h"
#include "sync_runs.h"
#include "zq_monitor_vol.h"

namespace {

// Jobs of the process whose monitor was started (driver loaded); a check of
// monitoring would unload the driver under them.
std::atomic<int> g_startedMonitors{0};

// Slice length of WaitSnapshotCompleted's wait; with a bound of 250 ms the slices are 100, 100 and
// 50 ms.
constexpr uint32_t kAckPollMs = 100;

}  // namespace

// Creates the monitor object only once and reuses it on later calls; false only when the
// allocation fails.
bool CNTFSCloneSrc::CreateMonitor() {
  if (m_pZqMonitorVol == nullptr) m_pZqMonitorVol = new (std::nothrow) ZqMonitorVol();
  if (m_pZqMonitorVol == nullptr) LOG_ERROR("new m_pZqMonitorVol NULL");
  return m_pZqMonitorVol != nullptr;
}

bool CNTFSCloneSrc::MonitorRunning() const { return m_pZqMonitorVol != nullptr && m_pZqMonitorVol->IsRunning(); }

bool CNTFSCloneSrc::AnyMonitorRunning() { return g_startedMonitors.load() > 0; }

// The exchange makes the shared count drop at most once per counted start, so StartMonitorVolumes
// and StopMonitor can both call this without decrementing twice.
void CNTFSCloneSrc::ForgetMonitorStart() {
  if (m_monitorStarted.exchange(false)) --g_startedMonitors;
}

// Resets the monitor, adds every NTFS volume of the job and starts it; volumes of other file
// systems are skipped and never monitored.
bool CNTFSCloneSrc::StartMonitorVolumes() {
  if (m_pZqMonitorVol == nullptr) {
    LOG_ERROR("m_pZqMonitorVol->Start error: no monitor");
    return false;
  }
  // Clearing stops a running monitor.
  m_pZqMonitorVol->ClearVolumes();
  ForgetMonitorStart();
  for (uint32_t i = 0; i < m_dwTotalCloneVolNum; ++i) {
    const stCloneVolRecord& record = m_pstCloneVolInfo[i];
    if (record.fileSystem != FS_NTFS) continue;
    // A volume that was not opened is added with cluster size 0.
    const uint32_t clusterSize = m_VolumeList[i] ? m_VolumeList[i]->GetClusterSize() : 0;
    if (m_pZqMonitorVol->AddVol(record.volname, record.pathname, clusterSize) == -1) {
      LOG_ERROR("AddVol error");
      return false;
    }
  }
  bool started = false;
  try {
    started = m_pZqMonitorVol->Start();
  } catch (const std::exception& e) {
    // The dynamic-disk reader reports a damaged database by throwing.
    LOG_ERROR("m_pZqMonitorVol->Start error: %s", e.what());
    // Stopping after a failed start leaves no half-started monitor behind.
    m_pZqMonitorVol->Stop();
    return false;
  }
  if (!started) {
    LOG_ERROR("m_pZqMonitorVol->Start error");
    m_pZqMonitorVol->Stop();
    return false;
  }
  // Only a start that monitors at least one volume counts towards AnyMonitorRunning; a start with
  // no volumes leaves the process-wide count unchanged.
  if (m_pZqMonitorVol->m_monitor_num > 0) {
    m_monitorStarted = true;
    ++g_startedMonitors;
  }
  LOG_INFO("write monitoring started for %d volumes", m_pZqMonitorVol->m_monitor_num);
  return true;
}

// Stops, uncounts and frees the monitor; later calls do nothing until CreateMonitor runs again.
void CNTFSCloneSrc::StopMonitor() {
  if (m_pZqMonitorVol == nullptr) return;
  m_pZqMonitorVol->Stop();
  ForgetMonitorStart();
  delete m_pZqMonitorVol;
  m_pZqMonitorVol = nullptr;
}

// When a snapshot set is still held, its volume names are read again and no new set is made;
// otherwise a new set is created.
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

// The steps run in a fixed order: switch the change bitmaps, create the set, read the snapshot
// names, then request the snapshot-complete signal.
int CNTFSCloneSrc::CreateVolumeSnapshot() {
  // The writes recorded so far belong before the snapshot: a new recording
  // period starts with it.
  if (m_monitorStarted) {
    // The first volume whose bitmap cannot be switched fails the whole snapshot with
    // VLKC_SRC_SNAPSHOT_ERROR.
    for (int i = 0; i < m_pZqMonitorVol->m_monitor_num; ++i) {
      if (!m_pZqMonitorVol->SwitchBitmap(i)) {
        LOG_ERROR("SwitchBitmap error");
        SetErrCode(VLKC_SRC_SNAPSHOT_ERROR);
        return VLKC_SRC_SNAPSHOT_ERROR;
      }
    }
  }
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
  bool anyNtfs = false;
  for (uint32_t i = 0; i < m_dwTotalCloneVolNum; ++i) anyNtfs = anyNtfs || m_pstCloneVolInfo[i].fileSystem == FS_NTFS;
  // With no NTFS volume in the job, the request flag is cleared instead of raising a request.
  if (m_pZqMonitorVol != nullptr) {
    if (anyNtfs)
      m_pZqMonitorVol->RequestSnapComplete();
    else
      m_pZqMonitorVol->m_snapCompleteRequest = 0;
  }
  return VLKC_OK;
}

// Fills snapVolName of each NTFS record by its index; the first failure returns false, and names
// written before it stay in place.
bool CNTFSCloneSrc::GetSnapshotVolName() {
  if (m_psnapshotmgnt == nullptr) return false;
  for (uint32_t i = 0; i < m_dwTotalCloneVolNum; ++i) {
    stCloneVolRecord& record = m_pstCloneVolInfo[i];
    if (record.fileSystem != FS_NTFS) continue;
    if (!m_psnapshotmgnt->GetSnapshotInfo(i, record.snapVolName)) return false;
  }
  return true;
}

// True only when the event is signalled within Settings().snapshotAckMs; it fails early once a
// slice times out and the monitor no longer runs.
bool CNTFSCloneSrc::WaitSnapshotCompleted() {
  if (m_pZqMonitorVol == nullptr || m_pZqMonitorVol->m_snap_completed_event == nullptr) {
    LOG_ERROR("Wait sync data fail");
    return false;
  }
  // Waited in slices so that a drain thread that ended on an error fails the
  // wait at once instead of after the whole bound.
  const uint32_t bound = Settings().snapshotAckMs.load();
  for (uint32_t waited = 0; waited < bound; waited += kAckPollMs) {
    // The last slice is shortened so that the total wait never exceeds the bound.
    const DWORD slice = bound - waited < kAckPollMs ? bound - waited : kAckPollMs;
    const DWORD result = WaitForSingleObject(m_pZqMonitorVol->m_snap_completed_event, slice);
    if (result == WAIT_OBJECT_0) return true;
    if (result != WAIT_TIMEOUT) {
      LOG_ERROR("Wait sync data error:%u", static_cast<unsigned>(GetLastError()));
      LOG_ERROR("Wait sync data fail");
      return false;
    }
    if (!m_pZqMonitorVol->IsRunning()) break;
  }
  LOG_ERROR("Wait sync data fail");
  return false;
}

// Turns each NTFS volume's bitmap into a new run list, replacing the earlier one, and sums the
// cluster counts into the sync units. A volume whose bitmap cannot be read is skipped; the bitmap
// is freed on every path after it was read.
bool CNTFSCloneSrc::GetSyncData() {
  if (m_pZqMonitorVol == nullptr) return false;
  bool anyBitmap = false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < m_dwTotalCloneVolNum; ++i) {
    const stCloneVolRecord& record = m_pstCloneVolInfo[i];
    if (record.fileSystem != FS_NTFS) continue;
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    if (!m_pZqMonitorVol->GetBitmap(record.pathname, &bitmap, &bits)) {
      // The reader fails the pass when it reaches a volume without a list.
      LOG_ERROR("GetBitmap error:[%c]", record.pathname);
      continue;
    }
    delete m_pValidClusterList[i];
    m_pValidClusterList[i] = new (std::nothrow) CSList<tagValid_Cluster>();
    if (m_pValidClusterList[i] == nullptr) {
      LOG_ERROR("new run list failed:[%c]", record.pathname);
      std::free(bitmap);
      return false;
    }
    bool failed = false;
    const uint64_t count = BitmapToRuns(bitmap, bits, m_pValidClusterList[i], &failed);
    std::free(bitmap);
    if (failed) {
      LOG_ERROR("run list of volume %c could not be built", record.pathname);
      return false;
    }
    anyBitmap = true;
    total += count;
    LOG_INFO("The valid data for synchronization of volume %c occupies %llu clusters.", record.pathname,
             static_cast<unsigned long long>(count));
  }
  // This is reached even when no bitmap was read; the stored total is then 0 and the result is
  // false.
  m_listsAreSync = true;
  StoreSyncUnits(total);
  LOG_INFO("The valid data for synchronization occupies %llu clusters.", static_cast<unsigned long long>(total));
  return anyBitmap;
}

// The held flag is cleared even when there is no manager.
void CNTFSCloneSrc::DeleteSnapshotSet() {
  if (m_psnapshotmgnt) m_psnapshotmgnt->DeleteSnapshotAndStorageArea();
  m_snapshotHeld = 0;
}

bool CNTFSCloneSrc::CreateSnapshotManager() {
  if (m_psnapshotmgnt == nullptr) m_psnapshotmgnt = new (std::nothrow) CSnapshotMgnt();
  if (m_psnapshotmgnt == nullptr) LOG_ERROR("New SnapshotMgnt NULL");
  return m_psnapshotmgnt != nullptr;
}

// The set is deleted before its manager, so it is never left behind.
void CNTFSCloneSrc::DeleteSnapshotManager() {
  DeleteSnapshotSet();
  delete m_psnapshotmgnt;
  m_psnapshotmgnt = nullptr;
}

// Prepares the job for the volumes, opens them live and then starts monitoring; it fails at the
// first step that fails.
bool CNTFSCloneSrc::CheckStartMonitorVolumes(tagstCloneVolInfo* volbs, int n) {
  if (!PrepareCloneJob(volbs, n, false, false)) return false;
  if (OpenSrcVolumes(false) != VLKC_OK) {
    LOG_ERROR("OpenSrcVolumes Error");
    return false;
  }
  return StartMonitorVolumes();
}
