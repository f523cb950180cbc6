/*
 * Guards the status word and position with one mutex. Set leaves a latched value (any error or
 * 2001) in place, and SetBufferFull writes only over 0. StatusMessage builds the message from all
 * three values in one locked read.
 */
#include "status_latch.h"

namespace {

// 2010 is not latched, so a later result replaces it.
bool Latched(uint32_t status) { return IsErrorStatus(status) || status == VLKC_DST_CLONE_DONE; }

}  // namespace

void StatusLatch::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_status = VLKC_OK;
  m_volPathName = kNoPositionLetter;
  m_lastLCN = 0;
}

void StatusLatch::Set(uint32_t status) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!Latched(m_status)) m_status = status;
}

void StatusLatch::SetBufferFull() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_status == VLKC_OK) m_status = VLKC_DST_BUFFER_FULL;
}

uint32_t StatusLatch::Get() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_status;
}

bool StatusLatch::HasError() const { return IsErrorStatus(Get()); }

void StatusLatch::SetPosition(uint8_t letter, uint64_t cluster) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_volPathName = letter;
  m_lastLCN = cluster;
}

stCloneHead StatusLatch::StatusMessage() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return MakeStatusHead(m_status, m_volPathName, m_lastLCN);
}
