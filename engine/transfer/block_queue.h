// BlockQueue: the filled transfer blocks between a data phase's reader and
// its sender: blocks lent by the process-wide pool through the job's handle,
// queued first in, first out, and the signals that wake the side that polls
// (the sender when a block is queued or the reader is done, the reader when a
// block returns to the pool).
//
// Ownership: a node and its block belong to the queue's user that holds the
// node; Free returns both. Threads: the reader puts, the sender takes and
// frees; Clear runs when neither runs. Open and Close run on the job's
// calling threads.
#pragma once

#include <cstdint>

#include "memory_pool.h"
#include "vol_buffer.h"
#include "wake_signal.h"

class BlockQueue {
 public:
  BlockQueue() = default;
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // Registers the job with the pool (once until Close); false when the pool
  // cannot be had.
  bool Open();
  void Close();

  // A pool block of `size` bytes, or null while the pool has none free.
  void* Allocate(uint32_t size) { return m_pool.MMalloc(size); }
  void ReturnBlock(void* block) { m_pool.MFree(block); }
  bool Put(stCloneDataNode* node);
  // The oldest node, or null when none is queued.
  stCloneDataNode* Take() { return m_queue.OutQueue(); }
  uint32_t QueuedCount() { return m_queue.GetQueueSize(); }
  // Returns the node's block to the pool and deletes the node (null: nothing).
  void Free(stCloneDataNode* node);
  // Frees every node still queued.
  void Clear();

  void NotifyQueued() { m_blockQueued.Notify(); }
  void WaitQueued(uint32_t ms) { m_blockQueued.Wait(ms); }
  void WaitReturned(uint32_t ms) { m_blockReturned.Wait(ms); }

 private:
  CMTMemoryPool m_pool;
  bool m_poolReady = false;
  CVolBuffer m_queue;
  WakeSignal m_blockQueued;
  WakeSignal m_blockReturned;
};
