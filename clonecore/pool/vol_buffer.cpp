/*
 * Implements CVolBuffer. Each public operation brackets its deque change with Lock and Unlock on
 * one Win32 mutex, and it republishes the deque size into m_count before unlocking, so IsEmpty can
 * read the count without the mutex. Nodes pass through by pointer and are never allocated or freed
 * here.
 */
#include "vol_buffer.h"

#include "log_writer.h"

CVolBuffer::CVolBuffer() : m_hMutex(CreateMutexA(nullptr, FALSE, nullptr)) {
  if (!m_hMutex) LOG_ERROR("CreateMutex failed, error %lu", static_cast<unsigned long>(GetLastError()));
}

CVolBuffer::~CVolBuffer() {
  if (m_hMutex) CloseHandle(m_hMutex);
}

bool CVolBuffer::Lock() {
  if (WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) {
    LOG_ERROR("WaitForSingleObject m_hMutex err");
    return false;
  }
  return true;
}

bool CVolBuffer::Unlock() {
  if (!ReleaseMutex(m_hMutex)) {
    LOG_ERROR("ReleaseMutex Handle error");
    return false;
  }
  return true;
}

bool CVolBuffer::InQueue(stCloneDataNode* node) {
  // If the lock fails the node is not queued and stays the caller's.
  if (!Lock()) return false;
  m_queue.push_back(node);
  m_count.store(static_cast<uint32_t>(m_queue.size()));
  return Unlock();
}

stCloneDataNode* CVolBuffer::OutQueue() {
  if (!Lock()) return nullptr;
  stCloneDataNode* node = nullptr;
  if (!m_queue.empty()) {
    node = m_queue.front();
    m_queue.pop_front();
    m_count.store(static_cast<uint32_t>(m_queue.size()));
  }
  if (!Unlock()) {
    // The node stays with the caller's queue rather than being lost.
    if (node) {
      m_queue.push_front(node);
      m_count.store(static_cast<uint32_t>(m_queue.size()));
    }
    return nullptr;
  }
  return node;
}

bool CVolBuffer::ClearQueue() {
  if (!Lock()) return false;
  m_queue.clear();
  m_count.store(0);
  return Unlock();
}

bool CVolBuffer::IsEmpty() const { return m_count.load() == 0; }

uint32_t CVolBuffer::GetQueueSize() {
  const bool locked = Lock();
  // A failed Lock still returns the atomic count; Unlock is skipped then, so a mutex that is not
  // held is not released.
  const uint32_t size = m_count.load();
  if (locked) Unlock();
  return size;
}
