/*
 * Owns one CSnapshotMgnt for the job. CreateManager makes it once, and Prepare hands it the pass's
 * volume records. Create makes the snapshot set, and FillDevices writes each NTFS volume's
 * snapshot device name into its record by the same index. DeleteSet removes the set and clears the
 * held flag.
 */
#include "job_snapshots.h"

#include <new>

#include "log_writer.h"
#include "snapshot_mgnt.h"

bool JobSnapshots::CreateManager() {
  if (m_manager == nullptr) m_manager = new (std::nothrow) CSnapshotMgnt();
  if (m_manager == nullptr) LOG_ERROR("New SnapshotMgnt NULL");
  return m_manager != nullptr;
}

void JobSnapshots::DeleteManager() {
  DeleteSet();
  delete m_manager;
  m_manager = nullptr;
}

bool JobSnapshots::Prepare(const SourceVolumes& volumes) {
  // With no manager there is nothing to hand over, which counts as success.
  if (m_manager == nullptr) return true;
  if (!m_manager->InitializeSnapshotMgnt(volumes.Records(), static_cast<int>(volumes.Count()))) {
    LOG_ERROR("InitializeSnapshotMgnt failed");
    return false;
  }
  return true;
}

bool JobSnapshots::Create() { return m_manager != nullptr && m_manager->CreateSnapshotAndStorageArea(); }

bool JobSnapshots::FillDevices(SourceVolumes& volumes) {
  if (m_manager == nullptr) return false;
  for (uint32_t i = 0; i < volumes.Count(); ++i) {
    stCloneVolRecord& record = volumes.Record(i);
    if (record.fileSystem != FS_NTFS) continue;
    // Stops at the first volume without snapshot info; the records after it keep their previous
    // snapVolName.
    if (!m_manager->GetSnapshotInfo(i, record.snapVolName)) return false;
  }
  return true;
}

void JobSnapshots::DeleteSet() {
  if (m_manager) m_manager->DeleteSnapshotAndStorageArea();
  m_held = 0;
}
