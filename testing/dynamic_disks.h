// A source machine's dynamic disks for tests: three disk images written by
// the LDM writer (ldm_database.h), one database holding a simple, a spanned
// (over two disks), a striped (three columns), a mirrored and a RAID-5
// (three columns) volume, listed in the machine description with their
// extents and, where asked, a drive letter. The volumes' bytes are put in
// through the layer's volume handles, so mirrors and parity are the layer's.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace clonetest {

enum class DynamicKind { Simple, Spanned, Striped, Mirrored, Raid5 };

struct DynamicKindCase {
  const char* name;
  DynamicKind kind;
};
// Test parameters print as their names.
inline void PrintTo(const DynamicKindCase& c, std::ostream* out) { *out << c.name; }
// The five kinds, named for test parameters.
const std::vector<DynamicKindCase>& DynamicKinds();

struct DynamicDiskPiece {
  unsigned disk = 0;    // the machine's disk number
  uint64_t offset = 0;  // bytes on the disk
  uint64_t length = 0;
};

struct DynamicSetVolume {
  std::string guid;      // without braces
  std::string guidPath;  // "\\?\Volume{...}\"
  uint64_t sizeBytes = 0;
  uint64_t stripeBytes = 0;  // striped and RAID-5
  // Simple and spanned: the pieces in volume order; mirrored: the two
  // plexes; striped and RAID-5: the columns in order.
  std::vector<DynamicDiskPiece> pieces;
};

struct DynamicDiskSet {
  std::vector<std::string> images;  // by disk, from the first disk number
  std::map<DynamicKind, DynamicSetVolume> volumes;
};

constexpr uint64_t kDynamicDiskBytes = 40ull << 20;
constexpr uint64_t kDynamicStripeBytes = 64 * 1024;

// How the ids of a striped or RAID-5 volume's partition records run against
// its columns: in column order, reversed, or shuffled (the third column's
// record has the lowest id, then the first's, then the second's). The
// records carry their column indexes either way.
enum class ColumnIds { InOrder, Reversed, Shuffled };

// Writes the three disks as disks firstDisk.. of the machine and lists the
// five volumes; `letters` gives some of them drive letters. Throws
// std::runtime_error when a tool fails.
DynamicDiskSet MakeDynamicDisks(MachineFixture& machine, unsigned firstDisk,
                                const std::map<DynamicKind, char>& letters = {}, ColumnIds ids = ColumnIds::InOrder);

// Reads or writes a volume's bytes through a volume handle of the layer.
// Throw std::runtime_error on failure.
std::string ReadVolumeThroughLayer(const std::string& volumePath, uint64_t offset, uint64_t length);
void WriteVolumeThroughLayer(const std::string& volumePath, uint64_t offset, const std::string& bytes);

// An NTFS volume image of `sizeBytes` (mkntfs) with a few files, written
// into the volume through the layer; returns the image (kept for the
// checks) and fills `files` with the names and contents put on it.
std::string PutNtfsOnVolume(MachineFixture& machine, const DynamicSetVolume& volume, const std::string& name,
                            std::map<std::string, std::string>* files);

}  // namespace clonetest
