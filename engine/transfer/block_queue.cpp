/*
 * Wraps the pool and the node queue. Open and Close track registration with a flag so that
 * repeated calls do nothing. Put wakes the sender, and Free wakes a reader that is waiting for
 * pool space.
 */
#include "block_queue.h"

#include "log_writer.h"

bool BlockQueue::Open() {
  if (m_poolReady) return true;
  if (!m_pool.Init()) {
    LOG_ERROR("GetMemoryPoolInstance error");
    return false;
  }
  m_poolReady = true;
  return true;
}

void BlockQueue::Close() {
  if (!m_poolReady) return;
  m_pool.Release();
  m_poolReady = false;
}

bool BlockQueue::Put(stCloneDataNode* node) {
  if (!m_queue.InQueue(node)) return false;
  m_blockQueued.Notify();
  return true;
}

void BlockQueue::Free(stCloneDataNode* node) {
  if (node == nullptr) return;
  if (node->pData) m_pool.MFree(node->pData);
  delete node;
  m_blockReturned.Notify();
}

void BlockQueue::Clear() {
  while (!m_queue.IsEmpty()) {
    stCloneDataNode* node = m_queue.OutQueue();
    // A null from a queue that reports itself non-empty ends the loop instead of spinning on it.
    if (node == nullptr) {
      LOG_ERROR("ClearQueue: temp is NULL");
      break;
    }
    Free(node);
  }
}
