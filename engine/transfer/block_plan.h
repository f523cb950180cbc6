// How the reader cuts a volume's runs into transfer blocks, and which part
// of a block a resumed pass (repair or rerun) still sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "position.h"
#include "protocol.h"

// Units one data message carries at most: 0x2000000 bytes / unit (0 for a
// unit of 0 or above 0x2000000 bytes).
uint32_t MaxUnitsPerBlock(uint32_t unitSize);

struct stBlock {
  uint64_t start;
  uint32_t units;
};

// The blocks of one run {count at start}: full blocks of maxUnits, then the
// rest; none for a count of 0 or a maxUnits of 0. Walks them with a callback
// so the reader never builds the list; the callback returns false to stop.
template <class Visit>
void ForEachBlock(uint64_t start, uint32_t count, uint32_t maxUnits, Visit visit) {
  if (maxUnits == 0) return;
  uint32_t remaining = count;
  for (uint64_t block = 0; remaining > 0; ++block) {
    const uint32_t units = remaining < maxUnits ? remaining : maxUnits;
    remaining -= units;
    if (!visit(stBlock{start + block * maxUnits, units})) return;
  }
}

// One volume of a pass as a resumed pass recognises it: its target letter
// and its source path.
struct stPassVolume {
  VolumeLetter letter = 0;
  std::string path;
  bool operator==(const stPassVolume&) const = default;
};

// What a resumed pass (repair, rerun, resumed synchronisation) still sends,
// by volume index of the pass: nothing of a skipped volume, an NTFS volume's
// clusters from `from` on, every other volume whole. The empty plan sends
// everything.
struct stResumePlan {
  std::vector<bool> skip;
  std::vector<uint64_t> from;
};

// The plan for a pass `now` from the position `from` (letter, cluster) that the
// receiver reported for the pass `before`. The receiver confirmed the volumes
// before the reported one in `before`'s order and the reported volume's
// clusters below `cluster`; only those are skipped, each volume of `now`
// matched by letter and source path. A letter that names no volume of
// `before` ('[' included) gives the empty plan; *why then says why.
stResumePlan MakeResumePlan(const std::vector<stPassVolume>& before, const std::vector<stPassVolume>& now,
                            Position from, std::string* why);

// Clips *block of volume `volumeIndex` to what the plan still sends; false
// when nothing of it goes. A block that straddles the resume cluster is sent
// from that cluster on.
bool ClipBlockToResume(const stResumePlan& plan, int volumeIndex, bool ntfs, stBlock* block);
