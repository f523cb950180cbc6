/*
 * Builds the MountedDevices values from the machine's live volumes. Each volume's disk layout is
 * read once per disk number and cached. MountedDeviceData turns the disk and partition into the
 * bytes Windows records, and LettersOf finds the volume's drive letters. Letters are gathered in a
 * map so they come out sorted, and the volume entries follow in listing order.
 */
#include "mounted_devices_view.h"

#include <map>

#include "disk_device.h"
#include "little_endian.h"
#include "volume_naming.h"

namespace platform {
namespace {

constexpr size_t kMbrEntryBytes = 12;
constexpr const char kGptPrefix[] = "DMIO:ID:";
constexpr DWORD kPathNamesChars = 4096;

// Data1 to Data3 are written little-endian and Data4 as is, the byte layout of a GUID in memory.
std::string GuidBytes(const GUID& guid) {
  std::string out(16, '\0');
  byteorder::PutLe32(&out[0], guid.Data1);
  byteorder::PutLe16(&out[4], guid.Data2);
  byteorder::PutLe16(&out[6], guid.Data3);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<char>(guid.Data4[i]);
  return out;
}

// Drive letters ("X:\") of a volume, from the layer's naming.
std::vector<char> LettersOf(const VolumeRef& volume) {
  std::vector<char> letters;
  std::string names(kPathNamesChars, '\0');
  DWORD needed = 0;
  // On failure, a buffer too small included, the volume simply has no letters.
  if (!GetVolumePathNamesForVolumeNameA(volume.GuidPath().c_str(), names.data(), kPathNamesChars, &needed))
    return letters;
  // The names form a list of NUL-terminated strings ending with an empty one; only bare roots such
  // as "E:\" count, while folder mount points are skipped.
  for (size_t at = 0; at < names.size() && names[at] != '\0';) {
    const std::string name = names.c_str() + at;
    if (name.size() == 3 && name[1] == ':' && name[2] == '\\') letters.push_back(name[0]);
    at += name.size() + 1;
  }
  return letters;
}

}  // namespace

std::string MountedDeviceData(const DiskLayout& disk, const PartitionEntry& partition) {
  if (disk.style == PARTITION_STYLE_MBR) {
    std::string out(kMbrEntryBytes, '\0');
    byteorder::PutLe32(&out[0], disk.mbrSignature);
    // 4 bytes of signature plus 8 of start offset make the 12 bytes of kMbrEntryBytes.
    byteorder::PutLe64(&out[4], partition.startByte);
    return out;
  }
  if (disk.style == PARTITION_STYLE_GPT) return std::string(kGptPrefix) + GuidBytes(partition.gptId);
  return std::string();
}

std::vector<MountedDeviceEntry> EnvironmentMountedDevices() {
  std::map<unsigned, DiskLayout> disks;
  std::map<char, std::string> letters;
  std::vector<MountedDeviceEntry> volumes;
  for (const auto& volume : ListVolumes()) {
    auto disk = disks.find(volume.diskNumber);
    if (disk == disks.end()) {
      DiskLayout layout;
      // A volume whose disk layout cannot be read gets no entries at all.
      if (!ReadDiskLayout(volume.diskNumber, &layout)) continue;
      disk = disks.emplace(volume.diskNumber, std::move(layout)).first;
    }
    const std::string data = MountedDeviceData(disk->second, volume.partition);
    if (data.empty()) continue;
    volumes.push_back({"\\??\\Volume" + volume.guid, data});
    for (char letter : LettersOf(volume)) letters[letter] = data;
  }
  std::vector<MountedDeviceEntry> out;
  for (const auto& [letter, data] : letters) out.push_back({std::string("\\DosDevices\\") + letter + ":", data});
  out.insert(out.end(), volumes.begin(), volumes.end());
  return out;
}

}  // namespace platform
