// RunLists: the run lists of a clone job's pass, one per volume index of the
// pass: the used runs of a migration, or the change lists of a
// synchronisation (AreSync). The lists are owned here; Release hands one
// over. The pass's thread builds and drops them while no reader runs; the
// reader only reads them.
#pragma once

#include <cstdint>

#include "clone_records.h"
#include "slist.h"
#include "valid_cluster.h"

class RunLists {
 public:
  using List = CSList<tagValid_Cluster>;

  RunLists() = default;
  ~RunLists() { DropAll(); }
  RunLists(const RunLists&) = delete;
  RunLists& operator=(const RunLists&) = delete;

  // The list of volume `index`, or null (also for an index past 26).
  List* Get(uint32_t index) const { return index < kMaxCloneVolumes ? m_lists[index] : nullptr; }
  // Takes `list` for volume `index`, deleting the one it held.
  void Set(uint32_t index, List* list);
  // Hands the list of volume `index` over (null when none).
  List* Release(uint32_t index);
  // Deletes every list; they are no longer change lists.
  void DropAll();

  bool AreSync() const { return m_sync; }
  void SetSync(bool sync) { m_sync = sync; }

 private:
  List* m_lists[kMaxCloneVolumes] = {};
  bool m_sync = false;  // the lists are a synchronisation's change lists
};
