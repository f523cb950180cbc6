// Fuzzes the dynamic-disk database parser: arbitrary VBLK sectors with any
// record size must never read outside the sector, and linking whatever was
// parsed either succeeds or throws std::out_of_range (a disk that was not
// parsed), never anything else.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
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
  }
  return 0;
}
