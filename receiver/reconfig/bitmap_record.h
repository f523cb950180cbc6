// The MFT records that the receiver relies on before it grows a copied
// volume's allocation bitmap, read and checked strictly: record 6 ($Bitmap)
// with its $DATA attribute and run list, record 1 ($MFTMirr) and record 8
// ($BadClus). Unlike the shared reader, which ends its walk at an attribute
// running past the bytes in use, the receiver refuses any record whose walk
// does not reach its end marker cleanly, before it writes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

class CNTFSVolume;

namespace bitmap_growth {

// One run of the bitmap's clusters, by VCN.
struct Extent {
  uint64_t vcn;
  uint64_t lcn;
  uint64_t clusters;
};

// The $DATA attribute of record 6 as found and checked.
struct DataAttr {
  uint32_t offset = 0;      // h: the attribute's offset in the record
  uint32_t length = 0;      // its length
  uint32_t runOffset = 0;   // run list offset inside the attribute
  uint32_t terminator = 0;  // the run list's terminating zero, inside the attribute
  uint64_t lastVcn = 0, allocated = 0, dataSize = 0, initialized = 0;
  std::vector<Extent> runs;
};

// Checks fixed-up record 6 whole (header, every attribute, every run list)
// and reads its unnamed non-resident $DATA attribute: one plain extent from
// VCN 0 whose sizes agree with its last VCN, no sparse run. False (logged)
// refuses the copy.
bool FindDataAttr(const uint8_t* r, uint32_t recordSize, uint64_t clusterSize, DataAttr* out);

// The copied volume's cluster count as its $BadClus gives it (the $Bad
// stream spans the volume); none when record 8 does not give one.
std::optional<uint64_t> BadClusClusters(CNTFSVolume* volume);

// Where $MFTMirr keeps its copy of record 6: its byte offset in the volume,
// or none when the mirror's data does not reach record 6. False when record
// 1 does not parse or its data does not lie in one run inside the volume
// of `clusters` clusters.
bool MirrorOfRecord6(CNTFSVolume* volume, uint64_t clusters, std::optional<uint64_t>* offset);

}  // namespace bitmap_growth
