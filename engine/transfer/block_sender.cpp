/*
 * Writes the reader's queued blocks to the connection, either plain or compressed. Before Run, the
 * pass's thread calls Open, AllocateSlots and StartWorkers. Run takes nodes in queue order. A
 * plain pass frames and writes each at once. A compressed pass starts each block in the next of
 * two slots and writes the oldest once its groups are done, as one gather write of head, RealSize
 * and codec stream. The slots form a ring tracked by m_firstSlot and m_slotsInUse, filled to at
 * most m_slotDepth. On any exit Run drops the blocks in compression, clears `sending` and empties
 * the queue.
 */
#include "block_sender.h"

#include <new>

#include "clone_settings.h"
#include "log_writer.h"

namespace {
// The wait for the reader is logged once per 51 empty polls.
constexpr uint32_t kEmptyPollsPerLog = 51;
}

BlockSender::BlockSender(CloneConnection& connection, StatusReader& statusReader, BlockQueue& queue,
                         TransferFlags& flags, CloneStatusRecord& status)
    : m_connection(connection), m_statusReader(statusReader), m_queue(queue), m_flags(flags), m_status(status) {}

// The worker threads are joined before any member, the slot buffers included, is destroyed.
BlockSender::~BlockSender() { m_workers.Stop(); }

bool BlockSender::Open() {
  // A second Open in the same job keeps the existing stream state.
  if (m_encoder != nullptr) return true;
  // Each job owns its stream state: another job (or a monitor check)
  // resetting a shared one would break this job's stream.
  m_encoder.reset(new (std::nothrow) KzpParallelEncoder());
  // A slot must have a bound, and its RealSize plus codec stream must fit the largest compressed
  // body the protocol allows.
  if (m_encoder == nullptr || !m_encoder->Usable() || !m_senderWorker.Usable() || CompressSlotSize() == 0 ||
      CompressSlotSize() - kEncoderHeadSize > kCompressedBufSize) {
    LOG_ERROR("GetKzpEncoder error");
    m_encoder.reset();
    return false;
  }
  return true;
}

bool BlockSender::AllocateSlots() {
  for (auto& slot : m_slots) {
    // Each slot gets CompressSlotSize bytes. After a failure, slots already filled keep their
    // buffers until FreeSlots.
    slot.buffer.reset(new (std::nothrow) char[CompressSlotSize()]);
    if (slot.buffer == nullptr) {
      LOG_ERROR("m_compressedbuf NULL");
      return false;
    }
  }
  return true;
}

void BlockSender::FreeSlots() {
  for (auto& slot : m_slots) slot.buffer.reset();
}

void BlockSender::RestartStream() { m_encoder->ReInit(); }

bool BlockSender::StartWorkers(bool compress) {
  // The ring is emptied for every phase. A plain pass keeps depth 1 and starts no threads.
  m_firstSlot = 0;
  m_slotsInUse = 0;
  m_slotDepth = 1;
  if (!compress) return true;
  // One worker compresses on the sender thread; more get threads of their
  // own and a second output buffer.
  const uint32_t workers = CloneSettings::ClampCompressWorkers(Settings().compressWorkers.load());
  // For example, a setting of 1 starts no threads and keeps depth 1, so the sender compresses
  // alone. A setting of 4 starts four threads with depth 2.
  if (!m_workers.Start(workers > 1 ? workers : 0)) return false;
  m_slotDepth = workers > 1 ? 2 : 1;
  return true;
}

void BlockSender::StopWorkers() { m_workers.Stop(); }

void BlockSender::Run(bool compress) {
  try {
    uint32_t emptyPolls = 0;
    while (m_flags.sending) {
      // With both slots busy, the oldest is written before another block is taken, so blocks leave
      // in queue order.
      if (compress && m_slotsInUse == m_slotDepth) {
        if (!SendOldestCompressed()) break;
        continue;
      }
      // Read before the queue: a block queued before the reader finished is
      // then always seen.
      const bool readDone = m_flags.readDone != 0;
      stCloneDataNode* node = m_queue.Take();
      if (node != nullptr) {
        emptyPolls = 0;
        if (!(compress ? BeginCompressing(node) : SendNode(node))) break;
        continue;
      }
      // The queue is empty but a block is in compression, so it is written instead of waiting for
      // the reader.
      if (compress && m_slotsInUse > 0) {
        if (!SendOldestCompressed()) break;
        continue;
      }
      if (readDone) {
        LOG_INFO("SenderThreadEntry is over");
        break;
      }
      if (++emptyPolls % kEmptyPollsPerLog == 0) LOG_DEBUG("SenderThreadEntry is waiting for ReadThread");
      // Sleeps up to pollMs or until the reader queues a block.
      m_queue.WaitQueued(Settings().pollMs.load());
    }
  } catch (...) {
    LOG_ERROR("exception");
    m_status.SetError(VLKC_SRC_SEND_DATA_ERROR);
    m_flags.reading = 0;
  }
  // The workers are cancelled and the held blocks are freed before the queue is cleared.
  DropCompressing();
  m_flags.sending = 0;
  m_queue.Clear();
}

bool BlockSender::SendNode(stCloneDataNode* node) {
  const uint32_t length = node->size;
  const uint32_t head = MakeEncoderHead(false, length);
  LOG_DEBUG("encoder_head=%#x, size=%u, realsize=%u", head, length, node->size);
  const bool sent = m_connection.Write(head, node->pData, length, m_flags.sending != 0);
  m_queue.Free(node);
  // SendFailed returns false, so this is true only when the write succeeded.
  return sent || SendFailed();
}

bool BlockSender::BeginCompressing(stCloneDataNode* node) {
  // This is the slot after the ones in use. For example, with m_firstSlot 1 and one slot in use it
  // is slot 0.
  CompressSlot& slot = m_slots[(m_firstSlot + m_slotsInUse) % 2];
  // RealSize, the block's plain size, follows the room for the frame head. The head itself is
  // filled in once the compressed length is known.
  PutLe32(reinterpret_cast<uint8_t*>(slot.buffer.get() + kEncoderHeadSize), node->size);
  slot.node = node;
  // The slot is counted before Begin, so after a failed Begin DropCompressing still returns the
  // node to the pool.
  ++m_slotsInUse;
  if (!m_encoder->Begin(static_cast<const char*>(node->pData), node->size, slot.buffer.get() + kCompressLead,
                        CompressSlotSize() - kCompressLead, &slot.ticket.message)) {
    LOG_ERROR("compressed error");
    m_status.SetError(VLKC_SRC_COMPRESS_ERROR);
    m_flags.reading = 0;
    return false;
  }
  m_workers.Submit(&slot.ticket);
  return true;
}

bool BlockSender::SendOldestCompressed() {
  CompressSlot& slot = m_slots[m_firstSlot];
  const CompressWorkers::Outcome outcome = m_workers.Wait(
      &slot.ticket, &m_senderWorker, [&] { return m_flags.sending.load() != 0; }, Settings().pollMs.load());
  // The slot stays in use here, and DropCompressing in Run frees its block once the workers are
  // cancelled.
  if (outcome == CompressWorkers::Outcome::kGaveUp) return false;  // a stop: the blocks are dropped
  uint64_t encoded = 0;
  const bool laid = outcome == CompressWorkers::Outcome::kCompressed && slot.ticket.message.Parts(&m_groupParts);
  for (const KzpEncodedMessage::Part& part : m_groupParts) encoded += part.length;
  // The groups' total plus RealSize must fit the largest compressed body. A failed or dropped
  // group fails here too.
  if (!laid || encoded > kCompressedBufSize - kRealSizeSize) {
    LOG_ERROR("compressed error");
    m_status.SetError(VLKC_SRC_COMPRESS_ERROR);
    m_flags.reading = 0;
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(encoded) + kRealSizeSize;
  const uint32_t head = MakeEncoderHead(true, length);
  LOG_DEBUG("encoder_head=%#x, size=%u, realsize=%u", head, length, slot.node->size);
  // The groups' output is written where the workers left it: the head and
  // RealSize, then each group's part, joined where they touch.
  PutLe32(reinterpret_cast<uint8_t*>(slot.buffer.get()), head);
  // The first part covers the head and RealSize. A group whose output starts exactly where the
  // previous part ends is merged into it, so groups laid back to back make a single part.
  m_writeParts.clear();
  m_writeParts.push_back({slot.buffer.get(), kCompressLead});
  for (const KzpEncodedMessage::Part& part : m_groupParts) {
    CloneConnection::Part& last = m_writeParts.back();
    if (static_cast<const char*>(last.data) + last.size == part.data) {
      last.size += static_cast<uint32_t>(part.length);
    } else {
      m_writeParts.push_back({part.data, static_cast<uint32_t>(part.length)});
    }
  }
  const bool sent = m_connection.WriteParts(m_writeParts.data(), m_writeParts.size(), m_flags.sending != 0);
  // The block is freed whether or not the write succeeded, and the ring moves to the next slot.
  m_queue.Free(slot.node);
  slot.node = nullptr;
  m_firstSlot = (m_firstSlot + 1) % 2;
  --m_slotsInUse;
  return sent || SendFailed();
}

void BlockSender::DropCompressing() {
  // No worker may touch a block or a buffer once this returns; the blocks'
  // output is dropped (a repair restarts the stream, a stop ends it).
  m_workers.Cancel();
  // Blocks are freed from the oldest on, after Cancel guarantees no worker still reads them.
  for (; m_slotsInUse > 0; --m_slotsInUse) {
    CompressSlot& slot = m_slots[m_firstSlot];
    m_queue.Free(slot.node);
    slot.node = nullptr;
    m_firstSlot = (m_firstSlot + 1) % 2;
  }
  m_firstSlot = 0;
}

bool BlockSender::SendFailed() {
  m_flags.reading = 0;
  // A connection needing repair or a stop that cleared `sending` latches no error here; otherwise
  // 1008 is latched and the status reader ended.
  if (m_connection.RepairNeeded() || !m_flags.sending) return false;  // the pass repairs, or a stop
  LOG_ERROR("write data head failed.");
  m_status.SetError(VLKC_SRC_SEND_DATA_ERROR);
  m_statusReader.StopReading();
  return false;
}
