// ldmtool, an outside reader of the LDM on-disk format, run over disk
// images: its JSON answers, a volume as it describes it, and the volume's
// bytes assembled from the images by that description. Tests judge the
// layer's and the write monitor's view of dynamic volumes by it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace clonetest {

// Runs ldmtool with `-d IMAGE` for each image and the command; its JSON
// answer (ldmtool's warnings on standard error, which the output
// interleaves, are left out). Throws std::runtime_error when it fails or
// prints no JSON.
nlohmann::json Ldmtool(const std::vector<std::string>& images, const std::vector<std::string>& command);

// A piece of a volume: bytes on one of the images.
struct LdmtoolPiece {
  size_t image = 0;  // index into the images
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct LdmtoolVolume {
  std::string type;  // "simple", "spanned", "striped", "mirrored", "RAID5"
  uint64_t sizeBytes = 0;
  uint64_t chunkBytes = 0;
  std::vector<LdmtoolPiece> partitions;  // in ldmtool's order: for striped and RAID-5, the columns
};

// The volume with that GUID (no braces) in the one disk group on the
// images. Throws std::runtime_error when there is none.
LdmtoolVolume LdmtoolVolumeOf(const std::vector<std::string>& images, const std::string& guid);

// The bytes of a striped or RAID-5 volume read from the images by its
// description: stripe unit u of a striped volume of d columns is row u / d
// of column u mod d; on RAID-5 row r's parity unit is in column
// d - 1 - (r mod d) and its data units follow from the column after it.
std::string AssembleStripedVolume(const std::vector<std::string>& images, const LdmtoolVolume& volume);

}  // namespace clonetest
