// The layer's state shared by every process of the machine (the agent, the
// receiver, the stand-in tools): volume numbers, DOS device definitions
// (drive letters among them) and folder mount points. It lives in the
// machine's state folder as one JSON file, read and rewritten under a
// cross-process lock (flock on a lock file beside it); a rewrite goes to a
// temporary file that is renamed over the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {

// A registry hive loaded under HKEY_LOCAL_MACHINE (by RegLoadKeyA).
struct HiveMount {
  std::string name;     // the mount name as it was loaded ("p2v")
  // The hive file it was loaded from: with `volume` (a volume GUID path) the
  // path below that volume's root, found again through the volume's current
  // letter; without, a native path.
  std::string volume;
  std::string source;
  std::string working;  // its working copy in the state folder
  // Raised when the working copy gets changes that its sequence number does
  // not show (a hive replayed from its logs at load); commits show there.
  uint64_t generation = 0;
  uint64_t written = 0;  // the generation last written back to `source`
};

// A disk that a rescan found without volumes (its boot signature cleared),
// while the machine's test switches are on: its volumes return one by one
// on later rescans (volume_arrival.h).
struct ReturningDisk {
  unsigned rescans = 0;               // rescans since it was found hidden
  std::vector<std::string> returned;  // GUIDs ("{...}") of volumes back again
};

struct LayerState {
  // Volume GUID text ("{...}") -> HarddiskVolume number, never reused.
  std::map<std::string, unsigned> volumeNumbers;
  unsigned nextVolumeNumber = 1;
  // DOS device name (upper case, "X:" or any name) -> its targets, the
  // current one first.
  std::map<std::string, std::vector<std::string>> dosDevices;
  // Folder mount point (Windows path with a trailing backslash, as given;
  // compared ignoring case)
  // -> volume GUID path ("\\?\Volume{...}\").
  std::map<std::string, std::string> mountPoints;
  // Loaded hives: upper-case mount name -> mount.
  std::map<std::string, HiveMount> hives;
  // Disk number -> its volumes' return; only with the test switches on.
  std::map<unsigned, ReturningDisk> returningDisks;
};

// Runs `change` on the state under the lock. When it returns true the state
// is written back so that it stays after a power cut. Returns false (last
// error set) when the state folder cannot be used, or what `change`
// returned.
bool UpdateLayerState(const std::function<bool(LayerState&)>& change);

// A copy of the state, read under the lock. An unusable folder gives an
// empty state.
LayerState ReadLayerState();

// A lock file in the state folder's "locks" folder, opened for flock by the
// caller; -1 with the last error set when the folder cannot be used.
int OpenStateLockFile(const std::string& name);

}  // namespace platform
