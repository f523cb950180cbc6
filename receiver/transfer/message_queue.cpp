/*
 * Lends pool blocks to whoever fills a message, wraps each filled block in a node queued for the
 * disk writer, and frees block and node once they are written or dropped. TakeBlock polls the pool
 * and sleeps on m_blockReturned between tries, and Return signals it; Queue signals
 * m_messageQueued, on which Next sleeps when it finds the queue empty. Release is skipped until
 * Init has succeeded.
 */
#include "message_queue.h"

#include <new>

#include "log_writer.h"

bool CMessageQueue::Init() {
  if (!m_memPool.Init()) return false;
  m_poolInitialised = true;
  return true;
}

void CMessageQueue::Release() {
  if (!m_poolInitialised) return;
  DropQueued();
  m_memPool.Release();
  m_poolInitialised = false;
}

uint8_t* CMessageQueue::TakeBlock(uint32_t size, const std::function<bool()>& giveUp) {
  // Each refusal sets status 2010 through SetBufferFull and waits up to pollMs before trying
  // again. It logs on the first refusal and then on every kPoolFullLogEvery-th one. It gives up
  // only when the run stops receiving or giveUp returns true.
  for (uint32_t refusals = 0;; ++refusals) {
    if (void* block = m_memPool.MMalloc(size)) return static_cast<uint8_t*>(block);
    if (!m_run.Receiving()) return nullptr;
    if (giveUp()) return nullptr;
    m_status.SetBufferFull();
    if (refusals % kPoolFullLogEvery == 0) LOG_INFO("ReadBuffer is full, waiting...");
    m_blockReturned.Wait(m_timings.pollMs);
  }
}

void CMessageQueue::Free(uint8_t* block) { m_memPool.MFree(block); }

bool CMessageQueue::Queue(uint8_t* block, uint32_t realSize) {
  // On either failure the block is freed here, so the caller must not free it again. The status
  // becomes VLKC_MEMORY_ERROR.
  auto* node = new (std::nothrow) stCloneDataNode{realSize, block};
  if (node == nullptr) {
    LOG_ERROR("new data node error");
    m_memPool.MFree(block);
    m_status.Set(VLKC_MEMORY_ERROR);
    return false;
  }
  if (!m_readBuffer.InQueue(node)) {
    LOG_ERROR("InQueue failed");
    m_memPool.MFree(node->pData);
    delete node;
    m_status.Set(VLKC_MEMORY_ERROR);
    return false;
  }
  m_messageQueued.Notify();
  return true;
}

stCloneDataNode* CMessageQueue::Next(uint32_t waitMs) {
  stCloneDataNode* node = m_readBuffer.OutQueue();
  // Even when a message arrives during the wait, this call returns null; the caller's next call
  // takes it.
  if (node == nullptr) m_messageQueued.Wait(waitMs);
  return node;
}

void CMessageQueue::Return(stCloneDataNode* node) {
  m_memPool.MFree(node->pData);
  delete node;
  m_blockReturned.Notify();
}

void CMessageQueue::WakeWriter() { m_messageQueued.Notify(); }

void CMessageQueue::DropQueued() {
  while (stCloneDataNode* node = m_readBuffer.OutQueue()) {
    m_memPool.MFree(node->pData);
    delete node;
  }
  m_readBuffer.ClearQueue();
}
