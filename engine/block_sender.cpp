// The sender thread of a data phase, the framing of every message the engine
// writes, and the repair of a broken stream.
#include "clone_job.h"
#include "clone_settings.h"
#include "kzp_encoder.h"
#include "log_writer.h"

namespace {
// Every 51st empty poll in a row logs once.
constexpr uint32_t kEmptyPollsPerLog = 51;
}

void CNTFSCloneSrc::SenderThreadEntry() {
  try {
    uint32_t emptyPolls = 0;
    while (bSendThread) {
      stCloneDataNode* node = m_queue->OutQueue();
      if (node == nullptr) {
        // The reader's done flag is checked only on an empty queue, so nodes already queued are
        // still sent.
        if (m_readDone) {
          LOG_INFO("SenderThreadEntry is over");
          break;
        }
        if (++emptyPolls % kEmptyPollsPerLog == 0) LOG_DEBUG("SenderThreadEntry is waiting for ReadThread");
        // Waits up to one poll period, or less if the reader signals a queued block.
        m_blockQueued.Wait(Settings().pollMs.load());
        continue;
      }
      emptyPolls = 0;
      if (!SendNode(node)) break;
    }
  } catch (...) {
    // Any exception stops the reader as well as this thread and latches a send error.
    LOG_ERROR("exception");
    SetErrCode(VLKC_SRC_SEND_DATA_ERROR);
    bReadThread = 0;
  }
  // Nodes left in the queue are freed, so their pool buffers are returned even when the loop ended
  // early.
  bSendThread = 0;
  ClearQueue();
}

bool CNTFSCloneSrc::SendNode(stCloneDataNode* node) {
  uint32_t head = 0;
  const char* body = nullptr;
  uint32_t length = 0;
  if (m_compress) {
    // A compressed body starts with the block's uncompressed size as 4 little-endian bytes, and
    // the encoder output follows.
    PutLe32(reinterpret_cast<uint8_t*>(m_compressedbuf), node->size);
    // Only the space after the size prefix is offered, and a larger reported size is refused like
    // a failed encode.
    uint64_t encoded = kCompressedBufSize - kRealSizeSize;
    if (!m_encoder->Encode(static_cast<const char*>(node->pData), 0, 0, 0, node->size,
                           m_compressedbuf + kRealSizeSize, &encoded, -1) ||
        encoded > kCompressedBufSize - kRealSizeSize) {
      LOG_ERROR("compressed error");
      SetErrCode(VLKC_SRC_COMPRESS_ERROR);
      bReadThread = 0;
      // The node is freed on every path out of this method.
      FreeNode(node);
      return false;
    }
    // The length counts the prefix: 30000 encoded bytes give 30004.
    length = static_cast<uint32_t>(encoded) + kRealSizeSize;
    head = MakeEncoderHead(true, length);
    body = m_compressedbuf;
  } else {
    length = node->size;
    head = MakeEncoderHead(false, length);
    body = static_cast<const char*>(node->pData);
  }
  LOG_DEBUG("encoder_head=%#x, size=%u, realsize=%u", head, length, node->size);
  const bool sent = SendHeadAndData(&head, body, length);
  FreeNode(node);
  if (sent) return true;
  bReadThread = 0;
  // A failed write that set the repair flag, or a stop, returns without an error code, so the pass
  // can repair or leave quietly; other failures, such as a closed peer, latch a send error.
  if (m_repairNeeded || !bSendThread) return false;  // the pass repairs, or a stop
  LOG_ERROR("write data head failed.");
  SetErrCode(VLKC_SRC_SEND_DATA_ERROR);
  m_recvRunning = 0;
  return false;
}

bool CNTFSCloneSrc::SendHeadAndData(const uint32_t* head, const void* body, uint32_t size) {
  if (head == nullptr || body == nullptr) {
    LOG_ERROR("SendHeadAndData data is NULL");
    return false;
  }
  // retry_times bounds the reconnections (Reconnect), not the writes on the last one.
  if (!bReconnect || !bSendThread || m_pVSocket == nullptr) {
    LOG_ERROR("send error:bReconnect=%d, retry_times=%d, bSendThread=%d", bReconnect.load(), retry_times.load(),
              bSendThread.load());
    return false;
  }
  uint8_t headBytes[kEncoderHeadSize];
  PutLe32(headBytes, *head);
  // The body is written only after the head went out whole.
  return WritePart(headBytes, kEncoderHeadSize, "head") && WritePart(body, size, "data");
}

bool CNTFSCloneSrc::WritePart(const void* bytes, uint32_t size, const char* what) {
  const int written = m_pVSocket->write(static_cast<const char*>(bytes), static_cast<int>(size));
  // A return of 0 means the peer closed and does not ask for a repair; a negative return does.
  if (written == 0) {
    LOG_ERROR("write %s failed because peer close.", what);
    return false;
  }
  if (written < 0) {
    LOG_ERROR("write %s failed, retry times=%d", what, retry_times.load());
    m_repairNeeded = 1;
    return false;
  }
  return true;
}

bool CNTFSCloneSrc::Reconnect() {
  // The flag is cleared first, so only a write on the new connection can set it again.
  m_repairNeeded = 0;
  // retry_times is not reset here, so kMaxRetryTimes bounds the reconnections over every call.
  while (bReconnect && retry_times < kMaxRetryTimes && bSendThread) {
    // The pause ends early as soon as reconnecting is refused or the sender is stopped.
    SleepWhile(Settings().repairPauseMs.load(), [&] { return bReconnect.load() != 0 && bSendThread.load() != 0; });
    if (!bReconnect || !bSendThread) break;
    ++retry_times;
    if (m_pVSocket->connectToServer() == 0) {
      // The new generation lets Repair tell a status on this connection from one on the old
      // connection.
      m_generation = m_generation + 1;
      return true;
    }
    LOG_ERROR("reconnect failed, retry times=%d", retry_times.load());
  }
  LOG_ERROR("send error:bReconnect=%d, retry_times=%d, bSendThread=%d", bReconnect.load(), retry_times.load(),
            bSendThread.load());
  return false;
}

bool CNTFSCloneSrc::Repair() {
  // The state before the repair is kept, so the pass returns to it on success.
  const ClonePassState::State from = m_state.Get();
  if (!m_state.Enter(ClonePassState::State::kRepairing)) return false;
  bSendThread = 1;  // the pass's thread writes again after the repair
  while (!Stopping() && Reconnect()) {
    const uint64_t generation = m_generation.load();
    // Waits until the status reader records a status of this generation, or until reconnecting is
    // refused, a stop begins or the receiver stops running.
    auto waiting = [&] {
      return m_statusGeneration.load() != generation && bReconnect.load() != 0 && !Stopping() && m_recvRunning.load() != 0;
    };
    SleepWhile(Settings().firstStatusWaitMs.load(), waiting);
    if (m_statusGeneration.load() != generation) {
      // With no status, a stop, a refusal or a stopped receiver ends the repair; otherwise it
      // reconnects again and uses another retry.
      if (!bReconnect || Stopping() || !m_recvRunning) break;
      LOG_ERROR("no status on the new connection");
      continue;
    }
    if (!bReconnect) break;  // the receiver reported an error
    // The first status on the new connection decides where the pass resumes.
    const uint8_t letter = static_cast<uint8_t>(m_firstLetter.load());
    std::string why;
    m_resume = MakeResumePlan(m_passVolumes, m_passVolumes, letter, m_firstLcn.load(), &why);
    // The receiver's sign that the stream restarts: the begin messages come
    // first on the new connection, uncompressed, and the codec starts afresh.
    m_encoder->ReInit();
    if (!SendBeginSet()) {
      // A write failure that asks for a repair tries another connection; any other failure gives
      // up.
      if (m_repairNeeded && !Stopping()) continue;
      break;
    }
    LOG_INFO("connection repaired (%d); resuming at %c:%llu", retry_times.load(), letter,
             static_cast<unsigned long long>(m_firstLcn.load()));
    return m_state.Enter(from);
  }
  // Giving up leaves the send flag cleared, so later writes are refused.
  bSendThread = 0;
  return false;
}

void CNTFSCloneSrc::StartTransferThreads() {
  // Both flags are set before either thread starts, so neither loop exits at once.
  bSendThread = 1;
  bReadThread = 1;
  try {
    hSendThread = std::thread(&CNTFSCloneSrc::SenderThreadEntry, this);
    hReadThread = std::thread(&CNTFSCloneSrc::ReadVolumeThreadEntry, this);
  } catch (...) {
    LOG_ERROR("thread create fail");
    bSendThread = 0;
    bReadThread = 0;
    // If either thread fails to start, the set done flag lets a sender that did start exit once
    // its queue is empty, and the error is latched.
    m_readDone = 1;
    SetErrCode(VLKC_ERROR);
  }
}

void CNTFSCloneSrc::JoinTransferThreads() {
  // The reader is joined first, then the sender, which may still be draining its queue.
  if (hReadThread.joinable()) hReadThread.join();
  if (hSendThread.joinable()) hSendThread.join();
}

void CNTFSCloneSrc::FreeNode(stCloneDataNode* node) {
  if (node == nullptr) return;
  if (node->pData) m_pool.MFree(node->pData);
  delete node;
  // Wakes whatever waits for a block to be returned.
  m_blockReturned.Notify();
}

void CNTFSCloneSrc::ClearQueue() {
  if (m_queue == nullptr) return;
  while (!m_queue->IsEmpty()) {
    stCloneDataNode* node = m_queue->OutQueue();
    // A null node from a queue that is not empty stops the drain instead of looping on it.
    if (node == nullptr) {
      LOG_ERROR("ClearQueue: temp is NULL");
      break;
    }
    FreeNode(node);
  }
}
