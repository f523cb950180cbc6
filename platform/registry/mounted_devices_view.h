// The environment's own MountedDevices entries, as Windows keeps them under
// SYSTEM\MountedDevices: generated on every read from the machine's current
// disks and drive letters, never stored. Each volume gives "\??\Volume{GUID}"
// and each of its drive letters "\DosDevices\X:", all with the same data:
// on an MBR disk the disk signature and the partition's byte offset (12
// bytes, little-endian), on a GPT disk "DMIO:ID:" and the partition's GUID
// (24 bytes). Letters of plain drive folders have no volume and no entry.
#pragma once

#include <string>
#include <vector>

#include "disk_device.h"

namespace platform {

struct MountedDeviceEntry {
  std::string name;
  std::string data;  // REG_BINARY bytes
};

// Letter entries first (A to Z), then one volume entry per volume in the
// machine's volume order.
std::vector<MountedDeviceEntry> EnvironmentMountedDevices();

// The data Windows records for a volume (above); empty for a disk without a
// partition table.
std::string MountedDeviceData(const DiskLayout& disk, const PartitionEntry& partition);

}  // namespace platform
