/*
 * Keeps a record, in the shared layer state, of disks whose partition table vanished on a rescan,
 * and lets their volumes come back on later rescans. When asked, it then gives each returned
 * volume a drive letter. NoteDiskRescan updates that record on every rescan, and IsVolumeHeldBack
 * reads it so listings skip volumes that have not yet returned.
 */
#include "volume_arrival.h"

#include <algorithm>
#include <string>
#include <vector>

#include "machine.h"
#include "volume_naming.h"

namespace platform {
namespace {

constexpr DWORD kPathNamesChars = 1024;
constexpr char kFirstAutomountLetter = 'C';

bool HasDriveLetter(const std::string& guidPath) {
  char names[kPathNamesChars] = {};
  DWORD returned = 0;
  if (!GetVolumePathNamesForVolumeNameA(guidPath.c_str(), names, kPathNamesChars, &returned)) return false;
  for (const char* p = names; *p != '\0'; p += std::char_traits<char>::length(p) + 1)
    if (p[1] == ':' && p[2] == '\\' && p[3] == '\0') return true;
  return false;
}

// The first free letter from C: on, given to the volume; no free letter
// leaves it without one, as on the system itself.
bool Automount(const std::string& guidPath) {
  if (HasDriveLetter(guidPath)) return true;
  const DWORD used = GetLogicalDrives();
  for (char letter = kFirstAutomountLetter; letter <= 'Z'; ++letter) {
    if (used & (1u << (letter - 'A'))) continue;
    const std::string root = std::string(1, letter) + ":\\";
    return SetVolumeMountPointA(root.c_str(), guidPath.c_str());
  }
  return true;
}

}  // namespace

bool NoteDiskRescan(unsigned number) {
  auto machine = CurrentMachine();
  if (!machine || !machine->testSwitches.Any()) return true;
  DiskLayout layout;
  if (!ReadDiskLayout(number, &layout)) return false;
  std::vector<std::string> arrived;
  const bool hidden = layout.partitions.empty();
  bool changed = false;
  const bool written = UpdateLayerState([&](LayerState& state) {
    if (hidden) {
      // A fresh entry resets the rescan count and the returned list.
      state.returningDisks[number] = ReturningDisk{};
      changed = true;
      return true;
    }
    auto it = state.returningDisks.find(number);
    // Declining leaves changed false, so the false that UpdateLayerState then returns is not
    // treated as a failure below.
    if (it == state.returningDisks.end()) return false;
    changed = true;
    ReturningDisk& disk = it->second;
    ++disk.rescans;
    bool all = true;
    for (const auto& part : layout.partitions) {
      const std::string guid = VolumeGuidOf(layout, part);
      if (std::find(disk.returned.begin(), disk.returned.end(), guid) != disk.returned.end()) continue;
      // With a delay of 1 for partition 2, the first rescan after the table reappears has rescans
      // 1, so 1 <= 1 holds it back. The next rescan has 2 and lets it return. Partitions without a
      // delay have 0 and return at once.
      if (disk.rescans <= machine->testSwitches.DelayOf(number, part.number)) {
        all = false;
        continue;
      }
      disk.returned.push_back(guid);
      arrived.push_back(guid);
    }
    // Once all partitions are back the disk is no longer returning, so later rescans leave it
    // alone.
    if (all) state.returningDisks.erase(it);
    return true;
  });
  if (changed && !written) return false;
  if (!machine->testSwitches.automountLetters) return true;
  for (const auto& guid : arrived)
    if (!Automount("\\\\?\\Volume" + guid + "\\")) return false;
  return true;
}

bool IsVolumeHeldBack(const VolumeRef& volume, const LayerState& state) {
  auto it = state.returningDisks.find(volume.diskNumber);
  if (it == state.returningDisks.end()) return false;
  const auto& returned = it->second.returned;
  return std::find(returned.begin(), returned.end(), volume.guid) == returned.end();
}

}  // namespace platform
