/*
 * Reads every volume's run list into pool blocks and queues them for the sender. Run walks the
 * volumes in index order and picks the unit size (a cluster for NTFS, a sector for FAT32) and the
 * most units one block may hold. ReadList cuts each run into blocks, counts their units as read,
 * clips them by the resume plan and hands each to ReadOneBlock. ReadOneBlock waits for a pool
 * buffer, writes the data head and then the volume's units behind it, and queues the node. A
 * failure latches an error in the status record and ends Run, and clearing `reading` stops the
 * reader at the next block.
 */
#include "block_reader.h"

#include <new>

#include "clone_settings.h"
#include "log_writer.h"

namespace {
// While the pool stays full, the wait is logged once per 251 failed allocations, at misses 251,
// 502 and so on.
constexpr uint32_t kPoolMissesPerLog = 251;
}

void BlockReader::Run(CloneVolume* const* volumes, uint32_t count, const RunLists& lists, const stResumePlan& resume,
                      bool syncing) {
  try {
    LOG_INFO("********** Begin to read valid blocks to buffer for %s stage. **********",
             syncing ? "synchronization" : "migration");
    // The loop also ends as soon as another thread clears `reading`, as the sender does on a
    // failure or a stop.
    for (uint32_t i = 0; i < count && m_flags.reading; ++i) {
      CloneVolume* volume = volumes[i];
      if (volume == nullptr) {
        LOG_ERROR("m_VolumeList[%u] is NULL", i);
        m_status.SetError(VLKC_SRC_READ_BLOCK_ERROR);
        break;
      }
      uint32_t maxUnits = 0;
      // For any other filesystem maxUnits stays 0. ReadList then rejects it, and the read error is
      // latched unless the list check below fails first.
      if (volume->m_fileSystemType == FS_NTFS) {
        maxUnits = MaxUnitsPerBlock(volume->GetClusterSize());
      } else if (volume->m_fileSystemType == FS_FAT32) {
        // A FAT32 volume is skipped before its list is checked, so in a synchronisation a null
        // list for it is no error.
        if (syncing) {
          LOG_INFO("Syncing, do not read fat32 volume");
          continue;
        }
        maxUnits = MaxUnitsPerBlock(volume->GetBytesPerSector());
      }
      if (lists.Get(i) == nullptr) {
        LOG_ERROR("ValidClusterList is NULL");
        m_status.SetError(VLKC_SRC_INIT_ERROR);
        break;
      }
      if (!ReadList(volume, static_cast<int>(i), lists.Get(i), maxUnits, resume)) {
        LOG_ERROR("ReadValidBlockList error:volume[%c]", volume->GetVolPathName());
        m_status.SetError(VLKC_SRC_READ_BLOCK_ERROR);
        break;
      }
    }
  } catch (...) {
    LOG_ERROR("exception");
    m_status.SetError(VLKC_SRC_READ_BLOCK_ERROR);
    // The sender is stopped too, so it does not wait on a reader that has quit.
    m_flags.sending = 0;
  }
  // These are reached on every exit: the end of the lists, a break or an exception. The wake-up
  // lets a sender blocked in WaitQueued see readDone and finish.
  m_flags.readDone = 1;
  m_flags.reading = 0;
  m_queue.NotifyQueued();
}

bool BlockReader::ReadList(CloneVolume* volume, int volumeIndex, RunLists::List* list, uint32_t maxPerBlock,
                           const stResumePlan& resume) {
  if (list == nullptr || volume == nullptr || maxPerBlock == 0) {
    LOG_ERROR("ReadValidBlockList parameters error: _dwMaxNum=%u", maxPerBlock);
    return false;
  }
  const uint8_t fileSystem = volume->m_fileSystemType;
  if (fileSystem != FS_NTFS && fileSystem != FS_FAT32) {
    LOG_ERROR("Invalid volume:filesystem is neither NTFS nor FAT32");
    return false;
  }
  const bool ntfs = fileSystem == FS_NTFS;
  const uint32_t unitSize = ntfs ? volume->GetClusterSize() : volume->GetBytesPerSector();
  for (tagValid_Cluster* run : *list) {
    if (!m_flags.reading) break;
    // This rejects a run whose end would pass 2^64. For example, start UINT64_MAX-2 with count 5
    // fails here before any block is cut.
    if (run->start > UINT64_MAX - run->count) {
      LOG_ERROR("run beyond the volume: start %llu", static_cast<unsigned long long>(run->start));
      return false;
    }
    // The outcome stays kQueued for an empty run or when every block was queued.
    Outcome outcome = Outcome::kQueued;
    ForEachBlock(run->start, run->count, maxPerBlock, [&](stBlock block) {
      if (!m_flags.reading) {
        outcome = Outcome::kStopped;
        return false;
      }
      // Blocks a resumed pass skips still count as read.
      m_status.AddUnitsRead(block.units);
      // The plan may narrow the block in place. When it returns false the block is not read, yet
      // its units were already counted above.
      if (!ClipBlockToResume(resume, volumeIndex, ntfs, &block)) return true;
      outcome = ReadOneBlock(volume, block, unitSize);
      return outcome == Outcome::kQueued;
    });
    // A failure makes Run latch the read error. A stop only leaves the list, so Run latches
    // nothing.
    if (outcome == Outcome::kFailed) return false;
    if (outcome == Outcome::kStopped) break;
  }
  return true;
}

BlockReader::Outcome BlockReader::ReadOneBlock(CloneVolume* volume, const stBlock& block, uint32_t unitSize) {
  // units x unit never exceeds 0x2000000 (MaxUnitsPerBlock).
  const uint32_t size = static_cast<uint32_t>(kCloneHeadSize + static_cast<uint64_t>(block.units) * unitSize);
  // For example, 8 clusters of 4096 bytes give kCloneHeadSize + 32768 bytes: the head, then the
  // data.
  auto* node = new (std::nothrow) stCloneDataNode{size, nullptr};
  if (node == nullptr) {
    LOG_ERROR("stCloneDataNode new failed");
    return Outcome::kFailed;
  }
  void* data = nullptr;
  // Each miss waits until a block is returned to the pool or pollMs passes, then tries again. Only
  // a cleared `reading` ends the wait without a buffer.
  for (uint32_t misses = 1; m_flags.reading; ++misses) {
    data = m_queue.Allocate(size);
    if (data != nullptr) break;
    if (misses % kPoolMissesPerLog == 0) LOG_INFO("ReadBuffer is full, waiting send...");
    m_queue.WaitReturned(Settings().pollMs.load());
  }
  // `reading` may be cleared just after an allocation succeeded, so a buffer already taken is
  // given back to the pool.
  if (!m_flags.reading) {
    LOG_INFO("stNode->data MMalloc failed:ReadBufferSize=%u, bReadThread=%d", m_queue.QueuedCount(), 0);
    if (data != nullptr) m_queue.ReturnBlock(data);
    delete node;
    return Outcome::kStopped;
  }
  node->pData = data;
  auto* bytes = static_cast<uint8_t*>(data);
  EncodeCloneHead(MakeDataHead(static_cast<VolumeLetter>(volume->GetVolPathName()), volume->m_fileSystemType, block.units,
                               block.start),
                  bytes);
  // The units are read straight into the buffer, right behind the head.
  if (!volume->ReadDataToBuffer(block.start, block.units, bytes + kCloneHeadSize)) {
    LOG_ERROR("ReadDataToBuffer failed:ullStartLCN=%llu, dwClusters=%u", static_cast<unsigned long long>(block.start),
              block.units);
    m_queue.Free(node);
    return Outcome::kFailed;
  }
  if (!m_queue.Put(node)) {
    LOG_ERROR("InQueue failed");
    m_queue.Free(node);
    return Outcome::kFailed;
  }
  return Outcome::kQueued;
}
