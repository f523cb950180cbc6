/*
 * Runs one thread that pulls queued blocks and executes each message through m_messages while no
 * error is set and the run still receives. It returns each block and records the result in the
 * status latch. Stop clears m_writerRuns and wakes the queue, so the thread leaves its wait before
 * the join.
 */
#include "target_writer.h"

#include <system_error>

#include "log_writer.h"
#include "protocol.h"

bool CTargetWriter::Start() {
  m_writerRuns = true;
  try {
    m_writerThread = std::thread(&CTargetWriter::ReadBufferThreadEntry, this);
    return true;
  } catch (const std::system_error&) {
    m_writerRuns = false;
    return false;
  }
}

void CTargetWriter::Stop() {
  m_writerRuns = false;
  m_queue.WakeWriter();
  if (m_writerThread.joinable()) m_writerThread.join();
}

void CTargetWriter::ReadBufferThreadEntry() {
  while (m_writerRuns) {
    stCloneDataNode* node = m_queue.Next(m_timings.pollMs);
    if (node == nullptr) continue;
    // After an error nothing more is written; blocks go back so the
    // receiving thread never waits for one.
    uint32_t result = VLKC_OK;
    if (node->size > kMaxPlainMessageSize) {
      LOG_ERROR("The piece of data is out of bounds.");
      result = VLKC_DST_DATA_SIZE_ERROR;
    } else if (!m_status.HasError() && m_run.Receiving()) {
      result = m_messages.ParseMsgProc(static_cast<const uint8_t*>(node->pData) + CMessageQueue::kMessageOffset,
                                       node->size);
    }
    m_queue.Return(node);
    // Rechecked after the block is returned: an error set meanwhile by another thread keeps this
    // result from being offered.
    if (m_status.HasError()) continue;
    m_status.Set(result);
  }
  m_queue.DropQueued();
  LOG_INFO("The disk writer ends; queue size %u", m_queue.QueueSize());
}
