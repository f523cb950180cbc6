// DynamicDiskEnumerator: the dynamic volumes of the machine, read from the
// dynamic-disk database of every physical drive "\\.\PhysicalDrive0" to 99
// that opens. Owned by the write monitor; single-threaded.
#pragma once

#include <cstdint>
#include <map>

#include "ldm_parser.h"

class DynamicDiskEnumerator {
 public:
  // Parses every drive and replaces the maps. A drive whose parse fails
  // (false or thrown) is logged and skipped, so basic volumes elsewhere can
  // still be monitored; a link failure leaves the maps empty. True.
  bool ParseAllDisks();
  const std::map<uint64_t, LdmVolume>& GetVolumes() const { return m_volumes; }
  const std::map<uint64_t, LdmDisk>& GetDisks() const { return m_disks; }

 private:
  std::map<uint64_t, LdmVolume> m_volumes;
  std::map<uint64_t, LdmDisk> m_disks;
};
