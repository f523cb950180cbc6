/*
 * Wraps a clone job's ZqMonitorVol through one job's life. Create makes it. Start hands it the
 * pass's NTFS volumes with their cluster sizes and starts it. SwitchBitmaps and
 * RequestSnapComplete frame a snapshot, and WaitSnapshotCompleted waits for the monitor's event.
 * ChangeLists turns the monitor's bitmaps into run lists, and Stop deletes it. A process-wide
 * counter is raised once for each job whose started monitor covers at least one volume and lowered
 * only through ForgetStart, which Start and Stop both call, so AnyRunning can report whether any
 * job still relies on the driver.
 */
#include "job_monitor.h"

#include <cstdlib>
#include <new>

#include "clone_settings.h"
#include "handle.h"
#include "log_writer.h"
#include "sync_runs.h"
#include "zq_monitor_vol.h"

namespace {

// Jobs of the process whose monitor was started (driver loaded); a check of
// monitoring would unload the driver under them.
std::atomic<int> g_startedMonitors{0};

// Slice length of WaitSnapshotCompleted. With a 250 ms bound the waits are 100, 100 and 50 ms, so
// the total never passes the bound.
constexpr uint32_t kAckPollMs = 100;

}  // namespace

bool JobMonitor::Create() {
  // Allocates only when there is no monitor yet, so a second Create keeps the existing monitor and
  // its volumes.
  if (m_monitor == nullptr) m_monitor = new (std::nothrow) ZqMonitorVol();
  if (m_monitor == nullptr) LOG_ERROR("new m_pZqMonitorVol NULL");
  return m_monitor != nullptr;
}

bool JobMonitor::Running() const { return m_monitor != nullptr && m_monitor->IsRunning(); }

bool JobMonitor::AnyRunning() { return g_startedMonitors.load() > 0; }

void JobMonitor::ForgetStart() {
  // exchange lets the counter drop only once per start: Start followed by Stop decrements it a
  // single time.
  if (m_started.exchange(false)) --g_startedMonitors;
}

bool JobMonitor::Start(const SourceVolumes& volumes) {
  if (m_monitor == nullptr) {
    LOG_ERROR("m_pZqMonitorVol->Start error: no monitor");
    return false;
  }
  // Clearing stops a running monitor.
  m_monitor->ClearVolumes();
  // ClearVolumes already stopped the monitor, so the job stops counting before the new volumes are
  // added.
  ForgetStart();
  for (uint32_t i = 0; i < volumes.Count(); ++i) {
    const stCloneVolRecord& record = volumes.Record(i);
    if (record.fileSystem != FS_NTFS) continue;
    // A record whose volume is not opened is added with cluster size 0.
    const uint32_t clusterSize = volumes.Volume(i) ? volumes.Volume(i)->GetClusterSize() : 0;
    if (m_monitor->AddVol(record.volname, record.pathname, clusterSize) == -1) {
      LOG_ERROR("AddVol error");
      return false;
    }
  }
  bool started = false;
  try {
    started = m_monitor->Start();
  } catch (const std::exception& e) {
    // The dynamic-disk reader reports a damaged database by throwing.
    LOG_ERROR("m_pZqMonitorVol->Start error: %s", e.what());
    // Stopped on failure, the monitor stays allocated for a later Start, and the job is not
    // counted as started.
    m_monitor->Stop();
    return false;
  }
  if (!started) {
    LOG_ERROR("m_pZqMonitorVol->Start error");
    m_monitor->Stop();
    return false;
  }
  // Counted only when some volume is monitored. A pass without an NTFS volume starts, but
  // AnyRunning does not see it.
  if (m_monitor->m_monitor_num > 0) {
    m_started = true;
    ++g_startedMonitors;
  }
  LOG_INFO("write monitoring started for %d volumes", m_monitor->m_monitor_num);
  return true;
}

void JobMonitor::Stop() {
  if (m_monitor == nullptr) return;
  m_monitor->Stop();
  ForgetStart();
  delete m_monitor;
  m_monitor = nullptr;
}

bool JobMonitor::SwitchBitmaps() {
  // With no started monitor there is nothing to switch, which counts as success.
  if (!m_started) return true;
  // Stops at the first failing index; the bitmaps of lower indices have already been switched.
  for (int i = 0; i < m_monitor->m_monitor_num; ++i) {
    if (!m_monitor->SwitchBitmap(i)) {
      LOG_ERROR("SwitchBitmap error");
      return false;
    }
  }
  return true;
}

void JobMonitor::RequestSnapComplete(bool anyNtfs) {
  if (m_monitor == nullptr) return;
  if (anyNtfs)
    m_monitor->RequestSnapComplete();
  else
    m_monitor->m_snapCompleteRequest = 0;
}

bool JobMonitor::WaitSnapshotCompleted() {
  if (m_monitor == nullptr || m_monitor->m_snap_completed_event == nullptr) {
    LOG_ERROR("Wait sync data fail");
    return false;
  }
  // Waited in slices so that a drain thread that ended on an error fails the
  // wait at once instead of after the whole bound.
  const uint32_t bound = Settings().snapshotAckMs.load();
  for (uint32_t waited = 0; waited < bound; waited += kAckPollMs) {
    const DWORD slice = bound - waited < kAckPollMs ? bound - waited : kAckPollMs;
    const DWORD result = WaitForSingleObject(m_monitor->m_snap_completed_event, slice);
    if (result == WAIT_OBJECT_0) return true;
    if (result != WAIT_TIMEOUT) {
      LOG_ERROR("Wait sync data error:%u", static_cast<unsigned>(GetLastError()));
      LOG_ERROR("Wait sync data fail");
      return false;
    }
    // A monitor that stopped will not signal, so the wait ends as a failure before the bound.
    if (!m_monitor->IsRunning()) break;
  }
  LOG_ERROR("Wait sync data fail");
  return false;
}

bool JobMonitor::ChangeLists(const SourceVolumes& volumes, RunLists& lists, CloneStatusRecord& status) {
  if (m_monitor == nullptr) return false;
  bool anyBitmap = false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < volumes.Count(); ++i) {
    const stCloneVolRecord& record = volumes.Record(i);
    if (record.fileSystem != FS_NTFS) continue;
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    // The bitmap that GetBitmap hands over is released with std::free on every path below.
    if (!m_monitor->GetBitmap(record.pathname, &bitmap, &bits)) {
      // The reader fails the pass when it reaches a volume without a list.
      LOG_ERROR("GetBitmap error:[%c]", record.pathname);
      continue;
    }
    auto* list = new (std::nothrow) RunLists::List();
    // Stored before the null check, so if the allocation fails, the slot for index i holds null.
    lists.Set(i, list);
    if (list == nullptr) {
      LOG_ERROR("new run list failed:[%c]", record.pathname);
      std::free(bitmap);
      return false;
    }
    bool failed = false;
    const uint64_t count = BitmapToRuns(bitmap, bits, list, &failed);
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
  // Marked as change lists even when no volume gave a bitmap. The total is then 0, and the answer
  // below is false.
  lists.SetSync(true);
  status.StoreSyncUnits(total);
  LOG_INFO("The valid data for synchronization occupies %llu clusters.", static_cast<unsigned long long>(total));
  return anyBitmap;
}
