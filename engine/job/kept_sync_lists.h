// KeptSyncLists: the change lists of a synchronisation pass, kept after
// their pass until the receiver confirmed them, with the volumes they belong
// to (letter and source path) and the position the receiver reported for
// them. A resumed synchronisation takes them back by volume, in any order.
// Owned by the job; used by the pass's thread and the teardown, never at
// the same time.
#pragma once

#include <vector>

#include "block_plan.h"
#include "position.h"
#include "run_lists.h"
#include "source_volumes.h"

class KeptSyncLists {
 public:
  KeptSyncLists() = default;
  ~KeptSyncLists() { Drop(); }
  KeptSyncLists(const KeptSyncLists&) = delete;
  KeptSyncLists& operator=(const KeptSyncLists&) = delete;

  // When `lists` are change lists: replaces what is kept by them (taken
  // from `lists`), the pass's `volumes` and the position `reported`.
  void Keep(RunLists& lists, const std::vector<stPassVolume>& volumes, Position reported);
  // Gives the kept list of each volume of `now` to `lists` (which become
  // change lists), logging an NTFS volume without one and a kept list no
  // volume takes; then nothing is kept.
  void Give(const SourceVolumes& now, const std::vector<stPassVolume>& nowVolumes, RunLists& lists);
  void Drop();

  const std::vector<stPassVolume>& volumes() const { return m_volumes; }
  Position position() const { return m_position; }

 private:
  std::vector<stPassVolume> m_volumes;
  std::vector<RunLists::List*> m_lists;  // owned, by index of m_volumes
  Position m_position;
};
