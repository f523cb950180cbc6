// What tests may change and see in the shadow-copy stand-in (vss.h):
// faults of its steps, the snapshots alive, and a snapshot's copy as a file
// for outside checkers. Only tests include this header.
#pragma once

#include <string>

#include "vss.h"

namespace platform {

// Makes one step fail with `result`. For the three asynchronous steps, the
// `...Async` variants let the call and the wait succeed and report `result`
// only through QueryStatus.
enum class VssStep {
  CoInitialize,
  Create,
  InitializeForBackup,
  SetContext,
  GatherWriterMetadata,
  GatherWriterMetadataAsync,
  StartSnapshotSet,
  AddToSnapshotSet,
  SetBackupState,
  PrepareForBackup,
  PrepareForBackupAsync,
  DoSnapshotSet,
  DoSnapshotSetAsync,
  GetSnapshotProperties,
  DeleteSnapshots,
};
void SetVssFault(VssStep step, HRESULT result);
void ClearVssFaults();

// The snapshots that exist in this process.
int LiveShadowCopyCount();

// The copy as a path other programs can open while it exists:
// "/proc/<pid>/fd/<n>". Empty when `name` is no live snapshot.
std::string ShadowCopyFilePath(const std::string& name);

}  // namespace platform
