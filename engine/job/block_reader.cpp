// The reader thread of a data phase: turns the job's run lists into transfer
// blocks (16-byte data head, then the units) and queues them for the sender.
#include <new>

#include "clone_job.h"
#include "clone_settings.h"
#include "log_writer.h"

namespace {
// The reader logs "ReadBuffer is full" once every 251 failed pool allocations of one block instead
// of on every retry.
constexpr uint32_t kPoolMissesPerLog = 251;
}

void CNTFSCloneSrc::ReadVolumeThreadEntry() {
  try {
    LOG_INFO("********** Begin to read valid blocks to buffer for %s stage. **********",
             m_syncing ? "synchronization" : "migration");
    // A cleared bReadThread (a stop, a send failure or a receiver error) ends the scan before the
    // next volume.
    for (uint32_t i = 0; i < m_dwTotalCloneVolNum && bReadThread; ++i) {
      CloneVolume* volume = m_VolumeList[i];
      if (volume == nullptr) {
        LOG_ERROR("m_VolumeList[%u] is NULL", i);
        SetErrCode(VLKC_SRC_READ_BLOCK_ERROR);
        break;
      }
      // maxUnits stays 0 for any file system other than NTFS and FAT32, so ReadValidBlockList
      // rejects such a volume as a parameter error and the read phase fails.
      uint32_t maxUnits = 0;
      if (volume->m_fileSystemType == FS_NTFS) {
        maxUnits = MaxUnitsPerBlock(volume->GetClusterSize());
      } else if (volume->m_fileSystemType == FS_FAT32) {
        if (m_syncing) {
          LOG_INFO("Syncing, do not read fat32 volume");
          // FAT32 volumes are read only in migration; a synchronisation pass skips them without an
          // error.
          continue;
        }
        maxUnits = MaxUnitsPerBlock(volume->GetBytesPerSector());
      }
      if (m_pValidClusterList[i] == nullptr) {
        LOG_ERROR("ValidClusterList is NULL");
        SetErrCode(VLKC_SRC_INIT_ERROR);
        break;
      }
      if (!ReadValidBlockList(volume, static_cast<int>(i), m_pValidClusterList[i], maxUnits)) {
        LOG_ERROR("ReadValidBlockList error:volume[%c]", m_pstCloneVolInfo[i].pathname);
        SetErrCode(VLKC_SRC_READ_BLOCK_ERROR);
        break;
      }
    }
  } catch (...) {
    LOG_ERROR("exception");
    SetErrCode(VLKC_SRC_READ_BLOCK_ERROR);
    // An exception also stops the sender, so neither thread keeps waiting on the other.
    bSendThread = 0;
  }
  // m_readDone is set before the wake-up, so the sender, which reads the flag before polling the
  // queue, sees every block queued earlier and then ends.
  m_readDone = 1;
  bReadThread = 0;
  m_blockQueued.Notify();
}

bool CNTFSCloneSrc::ReadValidBlockList(CloneVolume* volume, int volumeIndex, CSList<tagValid_Cluster>* list,
                                       uint32_t maxPerBlock) {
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
    if (!bReadThread) break;
    // Rejects a run whose end would wrap past UINT64_MAX; for example, a start of UINT64_MAX - 5
    // with a count of 10 fails the volume.
    if (run->start > UINT64_MAX - run->count) {
      LOG_ERROR("run beyond the volume: start %llu", static_cast<unsigned long long>(run->start));
      return false;
    }
    BlockRead outcome = BlockRead::kQueued;
    // ForEachBlock cuts the run into blocks of at most maxPerBlock units; the callback's false
    // ends the cutting for this run.
    ForEachBlock(run->start, run->count, maxPerBlock, [&](stBlock block) {
      if (!bReadThread) {
        outcome = BlockRead::kStopped;
        return false;
      }
      // Blocks a resumed pass skips still count as read.
      m_unitsRead += block.units;
      // A block that the resume plan leaves nothing of is skipped, and cutting continues with the
      // next block.
      if (!ClipBlockToResume(m_resume, volumeIndex, ntfs, &block)) return true;
      outcome = ReadOneBlock(volume, block, unitSize);
      // Only a queued block lets the cutting go on; a stop or a failure ends the run, and the
      // result decides whether the whole list fails or just stops.
      return outcome == BlockRead::kQueued;
    });
    if (outcome == BlockRead::kFailed) return false;
    if (outcome == BlockRead::kStopped) break;
  }
  return true;
}

CNTFSCloneSrc::BlockRead CNTFSCloneSrc::ReadOneBlock(CloneVolume* volume, const stBlock& block, uint32_t unitSize) {
  // units x unit never exceeds 0x2000000 (MaxUnitsPerBlock).
  const uint32_t size = static_cast<uint32_t>(kCloneHeadSize + static_cast<uint64_t>(block.units) * unitSize);
  auto* node = new (std::nothrow) stCloneDataNode{size, nullptr};
  if (node == nullptr) {
    LOG_ERROR("stCloneDataNode new failed");
    return BlockRead::kFailed;
  }
  void* data = nullptr;
  // misses starts at 1, so the first log comes after the 251st failed allocation; each wait ends
  // early when FreeNode returns a block to the pool.
  for (uint32_t misses = 1; bReadThread; ++misses) {
    data = m_pool.MMalloc(size);
    if (data != nullptr) break;
    if (misses % kPoolMissesPerLog == 0) LOG_INFO("ReadBuffer is full, waiting send...");
    m_blockReturned.Wait(Settings().pollMs.load());
  }
  // The stop may come after an allocation succeeded, so the buffer is returned to the pool here
  // and nothing is queued.
  if (!bReadThread) {
    LOG_INFO("stNode->data MMalloc failed:ReadBufferSize=%u, bReadThread=%d", m_queue->GetQueueSize(), 0);
    if (data != nullptr) m_pool.MFree(data);
    delete node;
    return BlockRead::kStopped;
  }
  // The node now owns the buffer: FreeNode releases both and wakes a reader waiting for space.
  node->pData = data;
  auto* bytes = static_cast<uint8_t*>(data);
  EncodeCloneHead(MakeDataHead(static_cast<uint8_t>(volume->GetVolPathName()), volume->m_fileSystemType, block.units,
                               block.start),
                  bytes);
  // The units are read directly behind the 16-byte head, so the block needs no further copy before
  // it is sent.
  if (!volume->ReadDataToBuffer(block.start, block.units, bytes + kCloneHeadSize)) {
    LOG_ERROR("ReadDataToBuffer failed:ullStartLCN=%llu, dwClusters=%u", static_cast<unsigned long long>(block.start),
              block.units);
    FreeNode(node);
    return BlockRead::kFailed;
  }
  // The queue did not take the node, so it is freed here.
  if (!m_queue->InQueue(node)) {
    LOG_ERROR("InQueue failed");
    FreeNode(node);
    return BlockRead::kFailed;
  }
  m_blockQueued.Notify();
  return BlockRead::kQueued;
}
