// DynamicDiskEnumerator: the dynamic volumes of the machine, read from the
// dynamic-disk database of every physical drive "\\.\PhysicalDrive0" to 99
// that opens. Owned by its user (the write monitor); single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ldm_parser.h"

class DynamicDiskEnumerator {
 public:
  // Parses every drive and replaces the maps. A drive whose parse fails
  // (false or thrown) is skipped, so basic volumes elsewhere can still be
  // served; a link failure leaves the maps empty. Every failure is kept as
  // a line in GetErrors() for the caller to log. True.
  bool ParseAllDisks();
  const std::map<uint64_t, LdmVolume>& GetVolumes() const { return m_volumes; }
  const std::map<uint64_t, LdmDisk>& GetDisks() const { return m_disks; }
  // The failures of the last ParseAllDisks, in the order met.
  const std::vector<std::string>& GetErrors() const { return m_errors; }

 private:
  std::map<uint64_t, LdmVolume> m_volumes;
  std::map<uint64_t, LdmDisk> m_disks;
  std::vector<std::string> m_errors;
};
