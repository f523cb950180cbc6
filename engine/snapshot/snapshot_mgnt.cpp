/*
 * Manages one Volume Shadow Copy snapshot set for the volumes being cloned. InitializeSnapshotMgnt
 * comes first: it starts COM multithreaded on the calling thread and records each volume's name
 * and file system. CreateVolumeSnapshot, reached through CreateSnapshotAndStorageArea, runs the
 * backup sequence (initialise, set the context, gather writer metadata, start the set, add each
 * non-FAT32 volume, set the backup state, prepare, take the snapshots) and keeps the backup
 * components and per-volume snapshot ids. GetSnapshotInfo maps a volume index to its snapshot
 * device path. DeleteVolumeSnapshot deletes the set and releases everything; a non-null m_pBackup
 * marks a held set.
 */
#include "snapshot_mgnt.h"

#include "log_writer.h"
#include "safe_c.h"

namespace {

// Backup context with the differential and no-auto-recovery attributes.
constexpr LONG kSnapshotContext = static_cast<LONG>(VSS_CTX_BACKUP) | static_cast<LONG>(VSS_VOLSNAP_ATTR_DIFFERENTIAL) |
                                   static_cast<LONG>(VSS_VOLSNAP_ATTR_NO_AUTORECOVERY);
static_assert(kSnapshotContext == 0x20002);

// The system software shadow copy provider {b5946137-7b9f-4925-af80-51abd60b20d5}.
constexpr VSS_ID kSystemProvider = {0xb5946137, 0x7b9f, 0x4925, {0xaf, 0x80, 0x51, 0xab, 0xd6, 0x0b, 0x20, 0xd5}};

// A failing HRESULT is negative; going through uint32_t prints its 32-bit pattern under %lx
// instead of a sign-extended value.
unsigned long Hex(HRESULT hr) { return static_cast<unsigned long>(static_cast<uint32_t>(hr)); }

void LogId(const char* what, const VSS_ID& id) {
  LOG_INFO("%s{%.8lx-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}", what, static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0],
           id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
}

// Nulls the pointer after Release, so a second call, for example from the destructor after
// DeleteVolumeSnapshot, does nothing.
template <class T>
void ReleaseInto(T** object) {
  if (*object != nullptr) {
    (*object)->Release();
    *object = nullptr;
  }
}

}  // namespace

CSnapshotMgnt::CSnapshotMgnt() = default;

CSnapshotMgnt::~CSnapshotMgnt() {
  ReleaseBackup();
  LOG_INFO("<<~CSnapshotMgnt");
}

bool CSnapshotMgnt::InitializeSnapshotMgnt(const stCloneVolRecord* records, int count) {
  // A null records pointer is accepted only with count 0, which leaves an empty volume list.
  if (count < 0 || count > kMaxVolumes || (records == nullptr && count > 0)) {
    LOG_ERROR("InitializeSnapshotMgnt: invalid volume count %d", count);
    return false;
  }
  // S_FALSE means COM was already initialised on this thread with the same model; both count as
  // success.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr != S_OK && hr != S_FALSE) {
    LOG_ERROR("(!) CoInitializeEx failed");
    return false;
  }
  volumes_.clear();
  for (int i = 0; i < count; ++i) {
    Volume v;
    // wcsnlen caps the read at kVolNameSize, so a name that fills its buffer without a terminator
    // is cut there rather than read past.
    v.volnameBS.assign(records[i].volnameBS, wcsnlen(records[i].volnameBS, kVolNameSize));
    v.fileSystem = records[i].fileSystem;
    volumes_.push_back(v);
  }
  m_VolNum = count;
  LOG_INFO("InitializeSnapshotMgnt m_VolNum=%d", m_VolNum);
  return true;
}

// Waits with no timeout and then checks the operation's own result, which must be
// VSS_S_ASYNC_FINISHED; returns S_OK or the first failing HRESULT, never S_OK for an unfinished
// operation.
HRESULT CSnapshotMgnt::WaitAndQuery(IVssAsync* async, const char* what) {
  HRESULT hr = async->Wait(INFINITE);
  if (hr != S_OK) {
    LOG_ERROR("%s: Wait error = 0x%08lx", what, Hex(hr));
    return hr;
  }
  HRESULT result = S_OK;
  hr = async->QueryStatus(&result, nullptr);
  if (hr != S_OK) {
    LOG_ERROR("%s: QueryStatus error = 0x%08lx", what, Hex(hr));
    return hr;
  }
  if (result != VSS_S_ASYNC_FINISHED) {
    LOG_ERROR("%s: QueryStatus ret = 0x%08lx, result = 0x%08lx", what, Hex(hr), Hex(result));
    return result == S_OK ? E_UNEXPECTED : result;  // still pending after the wait is a failure too
  }
  return S_OK;
}

// Async objects are released before the backup components, and snapshots_ is emptied, so
// GetSnapshotInfo finds nothing afterwards.
void CSnapshotMgnt::ReleaseBackup() {
  ReleaseInto(&metadataAsync_);
  ReleaseInto(&prepareAsync_);
  ReleaseInto(&m_pBackup);  // releasing the last reference deletes the set's snapshots
  snapshots_.clear();
}

HRESULT CSnapshotMgnt::CreateVolumeSnapshot() {
  // Only one set is held: an earlier set is deleted and released before a new one is built.
  if (m_pBackup != nullptr) {
    LOG_INFO("a snapshot set is held: deleting it first");
    DeleteVolumeSnapshot();
  }
  HRESULT hr = CreateVssBackupComponentsInternal(&m_pBackup);
  if (hr != S_OK) {
    LOG_ERROR("CreateVssBackupComponents error[%#lx]", Hex(hr));
    // Cleared so the rest of the class sees no set held.
    m_pBackup = nullptr;
    return hr;
  }
  // Each step's own result decides; on a failure everything obtained so far
  // is released and m_pBackup is cleared.
  auto fail = [this](HRESULT result) {
    ReleaseBackup();
    return result;
  };
  if ((hr = m_pBackup->InitializeForBackup(nullptr)) != S_OK) {
    LOG_ERROR("InitializeForBackup error[%#lx]", Hex(hr));
    return fail(hr);
  }
  if ((hr = m_pBackup->SetContext(kSnapshotContext)) != S_OK) {
    LOG_ERROR("SetContext Error: HRESULT = 0x%08lx", Hex(hr));
    return fail(hr);
  }
  LOG_INFO("Gathering metadata from writers...");
  if ((hr = m_pBackup->GatherWriterMetadata(&metadataAsync_)) != S_OK) {
    LOG_ERROR("GatherWriterMetadata error = 0x%08lx", Hex(hr));
    // Nulled before fail so ReleaseBackup never releases an object the failed call did not hand
    // back.
    metadataAsync_ = nullptr;
    return fail(hr);
  }
  if ((hr = WaitAndQuery(metadataAsync_, "GatherWriterMetadata")) != S_OK) return fail(hr);

  LOG_INFO("calling StartSnapshotSet...");
  if ((hr = m_pBackup->StartSnapshotSet(&snapshotSetId_)) != S_OK) {
    LOG_ERROR("StartSnapshotSet ERROR = 0x%08lx", Hex(hr));
    return fail(hr);
  }
  LOG_INFO("AddToSnapshotSet...");
  // Ids are gathered locally and copied to snapshots_ only after the whole sequence succeeds, so
  // any failure leaves snapshots_ empty.
  std::vector<Snapshot> added;
  for (const Volume& v : volumes_) {
    // FAT32 volumes get no snapshot, so GetSnapshotInfo fails for their index.
    if (v.fileSystem == FS_FAT32) continue;
    Snapshot s;
    s.volnameBS = v.volnameBS;
    std::wstring name = v.volnameBS;  // the interface takes a writable string
    if ((hr = m_pBackup->AddToSnapshotSet(name.data(), kSystemProvider, &s.id)) != S_OK) {
      LOG_ERROR("AddToSnapshotSet ERROR = 0x%08lx", Hex(hr));
      HRESULT result = S_OK;
      // The metadata operation's status is queried only to log it beside the add failure.
      const HRESULT ret = metadataAsync_->QueryStatus(&result, nullptr);
      LOG_ERROR("QueryStatus ret = 0x%08lx, result = 0x%08lx", Hex(ret), Hex(result));
      return fail(hr);
    }
    LogId("AddToSnapshotSet snapshot id ", s.id);
    added.push_back(s);
  }
  // A copy backup, with no component selection, no bootable system state and no partial-file
  // support.
  if ((hr = m_pBackup->SetBackupState(false, false, VSS_BT_COPY, false)) != S_OK) {
    LOG_ERROR("SetBackupState ERROR = 0x%08lx", Hex(hr));
    return fail(hr);
  }
  LOG_INFO("Preparing for backup...");
  if ((hr = m_pBackup->PrepareForBackup(&prepareAsync_)) != S_OK) {
    LOG_ERROR("PrepareForBackup error = 0x%08lx", Hex(hr));
    prepareAsync_ = nullptr;
    return fail(hr);
  }
  if ((hr = WaitAndQuery(prepareAsync_, "PrepareForBackup")) != S_OK) return fail(hr);

  LOG_INFO("Taking snapshots...");
  // Kept local rather than in a member, so it is released right after its wait, whether that wait
  // succeeded or not.
  IVssAsync* doAsync = nullptr;
  if ((hr = m_pBackup->DoSnapshotSet(&doAsync)) != S_OK) {
    LOG_ERROR("DoSnapshotSet error = 0x%08lx", Hex(hr));
    return fail(hr);
  }
  hr = WaitAndQuery(doAsync, "DoSnapshotSet");
  doAsync->Release();
  if (hr != S_OK) return fail(hr);
  LOG_INFO("Taking snapshots success...");

  // Once the snapshots exist only m_pBackup is kept, holding the set alive; the async objects and
  // writer metadata are freed.
  ReleaseInto(&prepareAsync_);
  ReleaseInto(&metadataAsync_);
  m_pBackup->FreeWriterMetadata();
  snapshots_ = added;
  return S_OK;
}

bool CSnapshotMgnt::CreateSnapshotAndStorageArea() {
  const HRESULT hr = CreateVolumeSnapshot();
  if (hr != S_OK) {
    LOG_ERROR("CreateVolumeSnapshot Error[%#lx]", Hex(hr));
    return false;
  }
  return true;
}

// The snapshot is matched by volume name, not position, because FAT32 volumes leave gaps: with
// volumes C (NTFS), F (FAT32) and D (NTFS), index 2 finds D's snapshot and index 1 finds none.
bool CSnapshotMgnt::GetSnapshotInfo(uint32_t index, WCHAR out[kSnapshotPathLength]) {
  LOG_INFO(">>GetSnapshotInfo dwIndex=%u", index);
  if (out == nullptr || index >= static_cast<uint32_t>(m_VolNum)) {
    LOG_ERROR("GetSnapshotInfo ERROR: no volume at index %u (m_VolNum=%d)", index, m_VolNum);
    return false;
  }
  const Snapshot* snapshot = nullptr;
  for (const Snapshot& s : snapshots_)
    if (s.volnameBS == volumes_[index].volnameBS) snapshot = &s;
  if (snapshot != nullptr) LogId("snapshot id ", snapshot->id);
  if (m_pBackup == nullptr) {
    LOG_ERROR("GetSnapshotInfo ERROR m_pBackup == NULL");
    return false;
  }
  if (snapshot == nullptr) {
    LOG_ERROR("GetSnapshotInfo ERROR: volume %u is not in the snapshot set", index);
    return false;
  }
  VSS_SNAPSHOT_PROP prop{};
  const HRESULT hr = m_pBackup->GetSnapshotProperties(snapshot->id, &prop);
  if (hr != S_OK) {
    LOG_ERROR("GetSnapshotProperties ERROR,result=%#lx", Hex(hr));
    return false;
  }
  // Fails when the property has no device object or the path does not fit in kSnapshotPathLength
  // characters.
  const bool copied = prop.m_pwszSnapshotDeviceObject != nullptr &&
                      wcscpy_s(out, kSnapshotPathLength, prop.m_pwszSnapshotDeviceObject) == 0;
  // Freed before the copy result is checked, so the failure path frees the properties too.
  VssFreeSnapshotPropertiesInternal(&prop);
  if (!copied) {
    LOG_ERROR("wcscpy_s != EOK");
    return false;
  }
  LOG_INFO("<<GetSnapshotInfo");
  return true;
}

// Returns S_FALSE when no set is held; otherwise the DeleteSnapshots result, with everything
// released whether or not the deletion succeeded.
HRESULT CSnapshotMgnt::DeleteVolumeSnapshot() {
  LOG_INFO(">>DeleteVolumeSnapshot");
  LOG_INFO("m_pBackup =%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m_pBackup)));
  if (m_pBackup == nullptr) {
    LOG_INFO("m_pBackup is NULL");
    return S_FALSE;
  }
  LOG_INFO("DeleteSnapshots start: m_pBackup=%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m_pBackup)));
  LogId("snapshot set id ", snapshotSetId_);
  LONG deleted = 0;
  VSS_ID nondeleted{};
  // The whole set is deleted by its id, forced (TRUE), and the count deleted is only logged.
  const HRESULT hr = m_pBackup->DeleteSnapshots(snapshotSetId_, VSS_OBJECT_SNAPSHOT_SET, TRUE, &deleted, &nondeleted);
  if (hr != S_OK) {
    LOG_ERROR("DeleteSnapshots error[%#lx]", Hex(hr));
  } else {
    LOG_INFO("DeleteSnapshots Success! number=%ld", static_cast<long>(deleted));
  }
  ReleaseBackup();
  LOG_INFO("<<DeleteVolumeSnapshot");
  return hr;
}

bool CSnapshotMgnt::DeleteSnapshotAndStorageArea() {
  // Only S_FALSE, no set held, gives false; a failed DeleteSnapshots still returns true.
  if (DeleteVolumeSnapshot() == S_FALSE) {
    LOG_INFO("DeleteVolumeSnapshot return S_FALSE");
    return false;
  }
  return true;
}
