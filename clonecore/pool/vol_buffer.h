// CVolBuffer: the locked first-in-first-out queue of filled transfer blocks
// between a clone pass's producer and consumer threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "handle.h"

// One queued block: the bytes in use (16-byte header plus data) and the pool
// block. The producer creates it with new; the consumer returns the block to
// the pool and deletes the node.
struct stCloneDataNode {
  uint32_t size;
  void* pData;
};

class CVolBuffer {
 public:
  CVolBuffer();
  // Closes the mutex; nodes still queued are not freed.
  ~CVolBuffer();
  bool InQueue(stCloneDataNode* node);
  // The front node, or null when the queue is empty (never waits for one).
  stCloneDataNode* OutQueue();
  // Drops every entry; nodes and blocks are neither freed nor returned.
  bool ClearQueue();
  // Safe from any thread; a hint next to the consumer's own end flags.
  bool IsEmpty() const;
  uint32_t GetQueueSize();

  CVolBuffer(const CVolBuffer&) = delete;
  CVolBuffer& operator=(const CVolBuffer&) = delete;

 private:
  bool Lock();
  bool Unlock();

  HANDLE m_hMutex;
  std::deque<stCloneDataNode*> m_queue;  // guarded by m_hMutex
  std::atomic<uint32_t> m_count{0};      // m_queue.size(), readable without the mutex
};
