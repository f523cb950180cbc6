// How the reader cuts a volume's runs into transfer blocks, and which part
// of a block a resumed pass (repair or rerun) still sends.
#pragma once

#include <cstdint>
#include <vector>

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

// Where a resumed pass picks up, by the volumes' order in the job: volumes
// before volumeIndex are skipped, the volume at volumeIndex resumes at
// `cluster` (NTFS; a FAT32 volume goes whole), later volumes go whole. A
// volumeIndex of -1 sends everything.
struct stResumePlan {
  int volumeIndex = -1;
  uint64_t cluster = 0;
};

// The plan for a reported position: the index of the volume whose target
// letter is `letter` (letters are distinct), -1 when none has it ('[').
stResumePlan MakeResumePlan(const uint8_t* letters, uint32_t count, uint8_t letter, uint64_t cluster);

// Clips *block of volume `volumeIndex` to what the plan still sends; false
// when nothing of it goes. A block that straddles the resume cluster is sent
// from that cluster on.
bool ClipBlockToResume(const stResumePlan& plan, int volumeIndex, bool ntfs, stBlock* block);
