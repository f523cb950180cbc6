/*
 * Runs a caller-supplied work function on one background thread over two buffers used in turn, so
 * the producer can fill one while the other is being worked on. The producer takes Buffer(), fills
 * it, and calls Hand(size). Hand waits until no body is pending or in work, records the buffer's
 * index and size, and switches m_next to the other buffer. The thread takes the pending body, runs
 * the work with the lock released, and then records it as the last body. Every flag is guarded by
 * m_lock, and each change is announced on m_changed. Buffer() returns null until Init has
 * allocated the buffers.
 */
#include "decode_stage.h"

#include <cstring>
#include <new>
#include <system_error>

DecodeStage::DecodeStage(uint32_t bufferSize) : m_bufferSize(bufferSize) {}

DecodeStage::~DecodeStage() { Stop(); }

bool DecodeStage::Init() {
  for (auto& buffer : m_buffers) {
    // With nothrow, a failed allocation leaves the pointer null instead of throwing. Buffers that
    // already exist are kept, so calling Init again only allocates the ones still missing.
    if (!buffer) buffer.reset(new (std::nothrow) uint8_t[m_bufferSize]);
    if (!buffer) return false;
  }
  return true;
}

void DecodeStage::Release() {
  for (auto& buffer : m_buffers) buffer.reset();
}

bool DecodeStage::Start(Work work) {
  // Stop joins any earlier thread first, so m_work is replaced only when no thread can be running
  // it.
  Stop();
  m_work = std::move(work);
  m_next = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = false;
    m_pending = false;
    m_busy = false;
    m_haveLast = false;
    m_running = true;
  }
  try {
    m_thread = std::thread(&DecodeStage::DecodeThreadEntry, this);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_running = false;
    return false;
  }
  return true;
}

void DecodeStage::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
    m_pending = false;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> guard(m_lock);
  m_running = false;
}

bool DecodeStage::Stopping() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_stopping;
}

uint8_t* DecodeStage::Buffer() { return m_buffers[m_next].get(); }

bool DecodeStage::Hand(uint32_t size) {
  std::unique_lock<std::mutex> lock(m_lock);
  // Only one body can be pending or in work at a time. When this returns, the other buffer is
  // free, so the producer can fill it next.
  m_changed.wait(lock, [&] { return m_stopping || !m_running || (!m_pending && !m_busy); });
  if (m_stopping || !m_running) return false;
  m_pending = true;
  m_pendingIndex = m_next;
  m_pendingSize = size;
  // Toggles between 0 and 1, so the next Buffer() call returns the buffer that is not being
  // handed.
  m_next ^= 1;
  lock.unlock();
  m_changed.notify_all();
  return true;
}

void DecodeStage::WaitIdle() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_changed.wait(lock, [&] { return !m_pending && !m_busy; });
}

bool DecodeStage::RepeatsLast(const uint8_t* body, uint32_t size) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Compares only while the thread is idle. The last recorded body is then the most recent one
  // handed, and its buffer is not being written by the work.
  return m_haveLast && !m_pending && !m_busy && m_lastSize == size &&
         std::memcmp(m_buffers[m_lastIndex].get(), body, size) == 0;
}

void DecodeStage::DecodeThreadEntry() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (true) {
    m_changed.wait(lock, [&] { return m_stopping || m_pending; });
    // Stopping takes priority over a pending body, and that body is never worked on.
    if (m_stopping) break;
    const uint32_t index = m_pendingIndex;
    const uint32_t size = m_pendingSize;
    m_pending = false;
    m_busy = true;
    // The lock is released while the work runs so Stop and Stopping() are not blocked. The thread
    // only notices m_stopping after the work returns.
    lock.unlock();
    const bool taken = m_work(m_buffers[index].get(), size);
    lock.lock();
    m_busy = false;
    // A body not taken cannot be the one a repeat is compared with; the one
    // before it may have been overwritten meanwhile.
    m_haveLast = taken;
    m_lastIndex = index;
    m_lastSize = size;
    m_changed.notify_all();
  }
  m_busy = false;
  m_changed.notify_all();
}
