// Fuzzes the dynamic-disk database parser: arbitrary VBLK sectors with any
// record size must never read outside the sector, and linking whatever was
// parsed either succeeds or throws std::out_of_range (a disk that was not
// parsed), never anything else; a component's column order holds each of
// its partitions once, or none with a cause.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ldm_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t vblkSize = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
  // Copy so that ASan sees the exact end of the sector.
  std::vector<uint8_t> sector(data + 2, data + size);
  LdmParser parser;
  parser.ParseVblkSector(sector.data(), static_cast<uint32_t>(sector.size()), vblkSize);
  try {
    parser.Finalize();
  } catch (const std::out_of_range&) {
    return 0;
  }
  for (const auto& [id, volume] : parser.GetVolumes()) {
    if (volume.guid.size() != 36) abort();
    if (volume.volumeType != 0 && (volume.volumeType < 2 || volume.volumeType > 6)) abort();
    // Column order: every partition once, or none with a cause.
    for (const auto& [cid, component] : volume.components) {
      std::vector<const LdmPartition*> columns;
      std::string why;
      const bool ordered = LdmColumnOrder(component, &columns, &why);
      if (ordered ? columns.size() != component.partitions.size() || !why.empty() : !columns.empty() || why.empty())
        abort();
      std::set<const LdmPartition*> distinct(columns.begin(), columns.end());
      if (distinct.size() != columns.size() || distinct.count(nullptr)) abort();
    }
  }
  return 0;
}
