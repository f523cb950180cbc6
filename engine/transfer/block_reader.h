// BlockReader: the reader of a data phase. It walks every volume's run list,
// cuts the runs into transfer blocks (a 16-byte data head, then the units),
// reads each into a pool block and queues it for the sender; a resumed pass
// skips what its plan says the receiver has (those units still count as
// read). FAT32 volumes are not read in a synchronisation.
//
// Run is the reader thread's body: it ends when the lists are read, on a
// failure (latched in the status record) or when `reading` is cleared, and
// then sets readDone and wakes the sender. The volumes, lists and plan
// belong to the pass and stay unchanged while it runs.
#pragma once

#include <cstdint>

#include "block_plan.h"
#include "block_queue.h"
#include "clone_status.h"
#include "clone_volume.h"
#include "run_lists.h"
#include "transfer_flags.h"

class BlockReader {
 public:
  BlockReader(BlockQueue& queue, TransferFlags& flags, CloneStatusRecord& status)
      : m_queue(queue), m_flags(flags), m_status(status) {}
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // `volumes` holds `count` volumes by index of the pass.
  void Run(CloneVolume* const* volumes, uint32_t count, const RunLists& lists, const stResumePlan& resume,
           bool syncing);

 private:
  enum class Outcome { kQueued, kStopped, kFailed };
  bool ReadList(CloneVolume* volume, int volumeIndex, RunLists::List* list, uint32_t maxPerBlock,
                const stResumePlan& resume);
  Outcome ReadOneBlock(CloneVolume* volume, const stBlock& block, uint32_t unitSize);

  BlockQueue& m_queue;
  TransferFlags& m_flags;
  CloneStatusRecord& m_status;
};
