// Volume Shadow Copy: the backup-components and asynchronous-operation
// interfaces the engine calls, with Windows' results. A snapshot is a
// point-in-time copy of the volume's window of its disk image (a reflink
// where the file system has it, else a sparse copy), taken while the disks of
// the set are write-locked (disk_write_lock.h), so that every write through
// the layer falls wholly before or after it. The copy is an unnamed file in
// the state folder, private to this process: it goes when the set is
// deleted, when the last reference to the backup components is released
// (non-persistent snapshots), or when the process ends. It opens read-only
// as "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN".
//
// Volumes on block devices are refused (VSS_E_VOLUME_NOT_SUPPORTED): copying
// a partition of a live device is no snapshot.
//
// The objects are reference counted (AddRef/Release); an object is used by
// one thread at a time.
#pragma once

#include <string>

#include "ioctl.h"
#include "win_types.h"

using HRESULT = LONG;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);
constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
constexpr HRESULT VSS_E_UNEXPECTED_PROVIDER_ERROR = static_cast<HRESULT>(0x8004230F);
constexpr HRESULT VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED = static_cast<HRESULT>(0x80042312);
constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = static_cast<HRESULT>(0x80042316);
constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();

using VSS_ID = GUID;
using VSS_PWSZ = WCHAR*;
using VSS_TIMESTAMP = LONGLONG;
using BSTR = WCHAR*;

enum VSS_BACKUP_TYPE {
  VSS_BT_UNDEFINED = 0,
  VSS_BT_FULL = 1,
  VSS_BT_INCREMENTAL = 2,
  VSS_BT_DIFFERENTIAL = 3,
  VSS_BT_LOG = 4,
  VSS_BT_COPY = 5,
  VSS_BT_OTHER = 6
};
enum VSS_OBJECT_TYPE {
  VSS_OBJECT_UNKNOWN = 0,
  VSS_OBJECT_NONE = 1,
  VSS_OBJECT_SNAPSHOT_SET = 2,
  VSS_OBJECT_SNAPSHOT = 3,
  VSS_OBJECT_PROVIDER = 4
};
enum VSS_SNAPSHOT_STATE { VSS_SS_UNKNOWN = 0, VSS_SS_CREATED = 12 };

constexpr LONG VSS_CTX_BACKUP = 0;
constexpr LONG VSS_VOLSNAP_ATTR_NO_AUTORECOVERY = 0x00000002;
constexpr LONG VSS_VOLSNAP_ATTR_DIFFERENTIAL = 0x00020000;

struct VSS_SNAPSHOT_PROP {
  VSS_ID m_SnapshotId;
  VSS_ID m_SnapshotSetId;
  LONG m_lSnapshotsCount;
  VSS_PWSZ m_pwszSnapshotDeviceObject;
  VSS_PWSZ m_pwszOriginalVolumeName;
  VSS_PWSZ m_pwszOriginatingMachine;
  VSS_PWSZ m_pwszServiceMachine;
  VSS_PWSZ m_pwszExposedName;
  VSS_PWSZ m_pwszExposedPath;
  VSS_ID m_ProviderId;
  LONG m_lSnapshotAttributes;
  VSS_TIMESTAMP m_tsCreationTimestamp;
  VSS_SNAPSHOT_STATE m_eStatus;
};

// An asynchronous operation. Wait gives the result of waiting (S_OK once the
// operation has ended, whatever its outcome); QueryStatus gives the
// operation's own result in *result: VSS_S_ASYNC_FINISHED or a failure.
class IVssAsync {
 public:
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait(DWORD milliseconds = INFINITE) = 0;
  virtual HRESULT QueryStatus(HRESULT* result, INT* reserved) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IVssAsync() = default;
};

class IVssBackupComponents {
 public:
  virtual HRESULT InitializeForBackup(BSTR xml = nullptr) = 0;
  virtual HRESULT SetContext(LONG context) = 0;
  virtual HRESULT GatherWriterMetadata(IVssAsync** async) = 0;
  virtual HRESULT FreeWriterMetadata() = 0;
  virtual HRESULT StartSnapshotSet(VSS_ID* snapshotSetId) = 0;
  virtual HRESULT AddToSnapshotSet(VSS_PWSZ volumeName, VSS_ID providerId, VSS_ID* snapshotId) = 0;
  virtual HRESULT SetBackupState(bool selectComponents, bool bootableSystemState, VSS_BACKUP_TYPE type,
                                 bool partialFileSupport = false) = 0;
  virtual HRESULT PrepareForBackup(IVssAsync** async) = 0;
  virtual HRESULT DoSnapshotSet(IVssAsync** async) = 0;
  // Fills *prop; the caller frees it with VssFreeSnapshotPropertiesInternal.
  virtual HRESULT GetSnapshotProperties(VSS_ID snapshotId, VSS_SNAPSHOT_PROP* prop) = 0;
  virtual HRESULT DeleteSnapshots(VSS_ID sourceObjectId, VSS_OBJECT_TYPE sourceObjectType, BOOL forceDelete,
                                  LONG* deletedSnapshots, VSS_ID* nondeletedSnapshotId) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IVssBackupComponents() = default;
};

HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** components);
void VssFreeSnapshotPropertiesInternal(VSS_SNAPSHOT_PROP* prop);

namespace platform {

// A snapshot's read-only view, for the layer's CreateFile: the volume it
// was taken of and a descriptor of the copy. Returns false when `name` is no
// shadow-copy device of this process. The caller owns the returned
// descriptor.
struct ShadowCopyView {
  int fd = -1;
  uint64_t length = 0;
  std::string originalVolume;  // "\\?\Volume{...}\" of the source
};
bool OpenShadowCopy(const std::string& name, ShadowCopyView* view);

}  // namespace platform
