// CMessageQueue: the pool blocks that carry the engine's plain messages and
// the queue that hands them from the receiving side (the receiving thread
// for plain messages, the decode stage for compressed ones) to the disk
// writer, with the two wake signals between them.
//
// Ownership: a block taken with TakeBlock belongs to its taker until it is
// queued (the queue owns it, then the disk writer) or freed; the disk writer
// gives it back with Return. The pool, the queue and the wake signals have
// locks of their own; any thread may call in.
#pragma once

#include <cstdint>
#include <functional>

#include "memory_pool.h"
#include "protocol.h"
#include "receive_run.h"
#include "receiver_limits.h"
#include "status_latch.h"
#include "vol_buffer.h"
#include "wake_signal.h"

class CMessageQueue {
 public:
  // Where a message lies in its pool block: its 16-byte head ends, and its
  // units begin, on an aligned address, so that the disk writer's writes of
  // whole clusters bypass the system's cache (CHardDisk::WriteDiskBySector).
  static constexpr uint32_t kMessageOffset = kPoolBlockAlignment - kCloneHeadSize;

  CMessageQueue(const ReceiveRun& run, StatusLatch& status, const ReceiverTimings& timings)
      : m_run(run), m_status(status), m_timings(timings) {}
  CMessageQueue(const CMessageQueue&) = delete;
  CMessageQueue& operator=(const CMessageQueue&) = delete;

  // Joins the process-wide pool: false when it cannot be had.
  bool Init();
  // Drops what is queued and leaves the pool (once Init succeeded).
  void Release();

  // A pool block of `size` bytes, waiting while all are lent (the status is
  // 2010 meanwhile); null when the run stops receiving or `giveUp` says so.
  uint8_t* TakeBlock(uint32_t size, const std::function<bool()>& giveUp);
  // Gives back a block that was taken and not queued.
  void Free(uint8_t* block);
  // Queues the block holding a message of realSize bytes (kMessageOffset
  // bytes in) for the disk writer, which then owns it; false (block freed,
  // status 5) when no node can be made.
  bool Queue(uint8_t* block, uint32_t realSize);

  // The disk writer: the next queued node, or null after waiting up to
  // `waitMs` for one.
  stCloneDataNode* Next(uint32_t waitMs);
  // The disk writer: frees the node and its block, and wakes a taker.
  void Return(stCloneDataNode* node);
  // Wakes the disk writer's wait in Next.
  void WakeWriter();
  // Returns the block of every queued node and deletes the nodes.
  void DropQueued();
  uint32_t QueueSize() { return m_readBuffer.GetQueueSize(); }

 private:
  const ReceiveRun& m_run;
  StatusLatch& m_status;
  const ReceiverTimings& m_timings;
  CMTMemoryPool m_memPool;
  bool m_poolInitialised = false;
  CVolBuffer m_readBuffer;
  // Wake the polling side of the queue: the disk writer when a message is
  // queued, the thread waiting for a block when a block returns.
  WakeSignal m_messageQueued;
  WakeSignal m_blockReturned;
};
