// The sender thread of a data phase, the framing of every message the engine
// writes, and the repair of a broken stream. In a compressed pass the job's
// workers compress the next block while the sender writes the one before.
#include "clone_job.h"
#include "clone_settings.h"
#include "log_writer.h"

namespace {
// The sender logs its wait for the reader once every 51 empty polls.
constexpr uint32_t kEmptyPollsPerLog = 51;
}

void CNTFSCloneSrc::SenderThreadEntry() {
  try {
    uint32_t emptyPolls = 0;
    const bool compress = m_compress != 0;
    while (bSendThread) {
      // Every compression slot is busy, so the oldest result must be sent before another block is
      // taken; m_slotDepth is 1 or 2.
      if (compress && m_slotsInUse == m_slotDepth) {
        if (!SendOldestCompressed()) break;
        continue;
      }
      // Read before the queue: a block queued before the reader finished is
      // then always seen.
      const bool readDone = m_readDone != 0;
      stCloneDataNode* node = m_queue->OutQueue();
      if (node != nullptr) {
        emptyPolls = 0;
        if (!(compress ? BeginCompressing(node) : SendNode(node))) break;
        continue;
      }
      // The queue is empty but compressions are still pending: they are sent now instead of
      // waiting for more blocks.
      if (compress && m_slotsInUse > 0) {
        if (!SendOldestCompressed()) break;
        continue;
      }
      if (readDone) {
        LOG_INFO("SenderThreadEntry is over");
        break;
      }
      if (++emptyPolls % kEmptyPollsPerLog == 0) LOG_DEBUG("SenderThreadEntry is waiting for ReadThread");
      // The wait ends early when the reader queues a block or finishes.
      m_blockQueued.Wait(Settings().pollMs.load());
    }
  } catch (...) {
    LOG_ERROR("exception");
    SetErrCode(VLKC_SRC_SEND_DATA_ERROR);
    bReadThread = 0;
  }
  // Workers are cancelled before their blocks are freed; ClearQueue then frees the blocks still
  // queued, and each free wakes a reader waiting for pool space.
  DropCompressing();
  bSendThread = 0;
  ClearQueue();
}

bool CNTFSCloneSrc::SendNode(stCloneDataNode* node) {
  const uint32_t length = node->size;
  const uint32_t head = MakeEncoderHead(false, length);
  LOG_DEBUG("encoder_head=%#x, size=%u, realsize=%u", head, length, node->size);
  const bool sent = SendHeadAndData(&head, node->pData, length);
  FreeNode(node);
  // The node is freed whatever the outcome; SendFailed returns false in every path, so a failed
  // write always ends the sender loop.
  return sent || SendFailed();
}

bool CNTFSCloneSrc::BeginCompressing(stCloneDataNode* node) {
  // The next free slot in a ring of two follows the oldest busy one; for example, with m_firstSlot
  // 1 and one slot in use, slot 0 is taken.
  CompressSlot& slot = m_slots[(m_firstSlot + m_slotsInUse) % 2];
  // The first kRealSizeSize bytes of the output buffer hold the block's uncompressed size; the
  // compressed bytes follow them.
  PutLe32(reinterpret_cast<uint8_t*>(slot.buffer), node->size);
  slot.node = node;
  // The slot is counted before Begin, so when Begin fails DropCompressing still frees the node.
  ++m_slotsInUse;
  if (!m_encoder->Begin(static_cast<const char*>(node->pData), node->size, slot.buffer + kRealSizeSize,
                        CompressSlotSize() - kRealSizeSize, &slot.ticket.message)) {
    LOG_ERROR("compressed error");
    SetErrCode(VLKC_SRC_COMPRESS_ERROR);
    bReadThread = 0;
    return false;
  }
  m_workers.Submit(&slot.ticket);
  return true;
}

bool CNTFSCloneSrc::SendOldestCompressed() {
  CompressSlot& slot = m_slots[m_firstSlot];
  const CompressWorkers::Outcome outcome = m_workers.Wait(
      &slot.ticket, &m_senderWorker, [&] { return bSendThread.load() != 0; }, Settings().pollMs.load());
  // kGaveUp comes from the predicate: bSendThread was cleared while the sender waited.
  if (outcome == CompressWorkers::Outcome::kGaveUp) return false;  // a stop: the blocks are dropped
  uint64_t encoded = 0;
  if (outcome != CompressWorkers::Outcome::kCompressed || !slot.ticket.message.Finish(&encoded) ||
      encoded > kCompressedBufSize - kRealSizeSize) {
    LOG_ERROR("compressed error");
    SetErrCode(VLKC_SRC_COMPRESS_ERROR);
    bReadThread = 0;
    return false;
  }
  // The length sent covers the size prefix as well as the compressed bytes.
  const uint32_t length = static_cast<uint32_t>(encoded) + kRealSizeSize;
  const uint32_t head = MakeEncoderHead(true, length);
  LOG_DEBUG("encoder_head=%#x, size=%u, realsize=%u", head, length, slot.node->size);
  const bool sent = SendHeadAndData(&head, slot.buffer, length);
  FreeNode(slot.node);
  slot.node = nullptr;
  // The slot is released and the ring advanced whether or not the write succeeded.
  m_firstSlot = (m_firstSlot + 1) % 2;
  --m_slotsInUse;
  return sent || SendFailed();
}

void CNTFSCloneSrc::DropCompressing() {
  // No worker may touch a block or a buffer once this returns; the blocks'
  // output is dropped (a repair restarts the stream, a stop ends it).
  m_workers.Cancel();
  for (; m_slotsInUse > 0; --m_slotsInUse) {
    CompressSlot& slot = m_slots[m_firstSlot];
    FreeNode(slot.node);
    slot.node = nullptr;
    m_firstSlot = (m_firstSlot + 1) % 2;
  }
  // The ring restarts at slot 0 for the next pass.
  m_firstSlot = 0;
}

bool CNTFSCloneSrc::SendFailed() {
  bReadThread = 0;
  // A negative write already flagged a repair, and a stop needs no error code; only other
  // failures, such as a closed peer, record a send error here.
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
  // The body is written only after the whole head was written.
  return WritePart(headBytes, kEncoderHeadSize, "head") && WritePart(body, size, "data");
}

bool CNTFSCloneSrc::WritePart(const void* bytes, uint32_t size, const char* what) {
  const int written = m_pVSocket->write(static_cast<const char*>(bytes), static_cast<int>(size));
  // A write of 0 means the peer closed the connection: no repair is flagged, so SendFailed records
  // a send error.
  if (written == 0) {
    LOG_ERROR("write %s failed because peer close.", what);
    return false;
  }
  // A negative write flags a repair, and the pass then reconnects through Repair.
  if (written < 0) {
    LOG_ERROR("write %s failed, retry times=%d", what, retry_times.load());
    m_repairNeeded = 1;
    return false;
  }
  return true;
}

bool CNTFSCloneSrc::Reconnect() {
  m_repairNeeded = 0;
  // retry_times is not reset here, so reconnects from earlier repairs count toward kMaxRetryTimes.
  while (bReconnect && retry_times < kMaxRetryTimes && bSendThread) {
    // The pause ends early if reconnecting is forbidden or the sender stops.
    SleepWhile(Settings().repairPauseMs.load(), [&] { return bReconnect.load() != 0 && bSendThread.load() != 0; });
    if (!bReconnect || !bSendThread) break;
    ++retry_times;
    if (m_pVSocket->connectToServer() == 0) {
      // The new generation lets Repair tell a status sent on this connection from one sent on an
      // earlier connection.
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
  const ClonePassState::State from = m_state.Get();
  // If the state refuses the repair state, no reconnect is tried.
  if (!m_state.Enter(ClonePassState::State::kRepairing)) return false;
  bSendThread = 1;  // the pass's thread writes again after the repair
  while (!Stopping() && Reconnect()) {
    const uint64_t generation = m_generation.load();
    auto waiting = [&] {
      return m_statusGeneration.load() != generation && bReconnect.load() != 0 && !Stopping() && m_recvRunning.load() != 0;
    };
    SleepWhile(Settings().firstStatusWaitMs.load(), waiting);
    // No status came for this generation: a stop, a forbidden reconnect or a stopped receiver
    // reader ends the repair; otherwise another reconnect is tried.
    if (m_statusGeneration.load() != generation) {
      if (!bReconnect || Stopping() || !m_recvRunning) break;
      LOG_ERROR("no status on the new connection");
      continue;
    }
    if (!bReconnect) break;  // the receiver reported an error
    const uint8_t letter = static_cast<uint8_t>(m_firstLetter.load());
    std::string why;
    // The receiver's reported letter and LCN give the resume plan that ReadValidBlockList uses to
    // clip blocks already sent.
    m_resume = MakeResumePlan(m_passVolumes, m_passVolumes, letter, m_firstLcn.load(), &why);
    // The receiver's sign that the stream restarts: the begin messages come
    // first on the new connection, uncompressed, and the codec starts afresh.
    m_encoder->ReInit();
    if (!SendBeginSet()) {
      // A failed write of the begin messages that flagged a repair leads to another reconnect,
      // unless a stop is pending.
      if (m_repairNeeded && !Stopping()) continue;
      break;
    }
    LOG_INFO("connection repaired (%d); resuming at %c:%llu", retry_times.load(), letter,
             static_cast<unsigned long long>(m_firstLcn.load()));
    // The pass returns to the state it held before the repair.
    return m_state.Enter(from);
  }
  bSendThread = 0;
  return false;
}

void CNTFSCloneSrc::StartTransferThreads() {
  bSendThread = 1;
  bReadThread = 1;
  m_firstSlot = 0;
  m_slotsInUse = 0;
  m_slotDepth = 1;
  if (m_compress) {
    // One worker compresses on the sender thread; more get threads of their
    // own and a second output buffer.
    const uint32_t workers = CloneSettings::ClampCompressWorkers(Settings().compressWorkers.load());
    // With one worker no threads are started, and only more than one worker raises the slot depth
    // to 2.
    if (!m_workers.Start(workers > 1 ? workers : 0)) {
      LOG_ERROR("thread create fail");
      bSendThread = 0;
      bReadThread = 0;
      // m_readDone is set as if the reader had finished, so nothing waits for a reader that never
      // runs.
      m_readDone = 1;
      SetErrCode(VLKC_ERROR);
      return;
    }
    m_slotDepth = workers > 1 ? 2 : 1;
  }
  try {
    // The sender starts first; if the reader thread cannot be created, the cleared flags make the
    // sender leave its loop.
    hSendThread = std::thread(&CNTFSCloneSrc::SenderThreadEntry, this);
    hReadThread = std::thread(&CNTFSCloneSrc::ReadVolumeThreadEntry, this);
  } catch (...) {
    LOG_ERROR("thread create fail");
    bSendThread = 0;
    bReadThread = 0;
    m_readDone = 1;
    SetErrCode(VLKC_ERROR);
  }
}

void CNTFSCloneSrc::JoinTransferThreads() {
  // Both threads are joined before the workers are stopped, so no thread still submits or waits on
  // a ticket.
  if (hReadThread.joinable()) hReadThread.join();
  if (hSendThread.joinable()) hSendThread.join();
  m_workers.Stop();
}

void CNTFSCloneSrc::FreeNode(stCloneDataNode* node) {
  if (node == nullptr) return;
  if (node->pData) m_pool.MFree(node->pData);
  delete node;
  // Wakes a reader that waits for pool space in ReadOneBlock.
  m_blockReturned.Notify();
}

void CNTFSCloneSrc::ClearQueue() {
  if (m_queue == nullptr) return;
  while (!m_queue->IsEmpty()) {
    stCloneDataNode* node = m_queue->OutQueue();
    // A null node from a queue that reports items ends the drain, so the loop cannot spin.
    if (node == nullptr) {
      LOG_ERROR("ClearQueue: temp is NULL");
      break;
    }
    FreeNode(node);
  }
}
