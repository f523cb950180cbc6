// BlockSender: the sender of a data phase and the compression state of the
// job's stream. It takes the reader's blocks in order and writes each as one
// framed message on the connection: plain, or in a compressed pass through
// the codec. Compressing uses two output buffers (slots), so the workers
// compress the next block while the sender writes the one before; the
// blocks leave in the order they were queued.
//
// Ownership: the sender owns the codec's stream state, the slot buffers and
// the workers. Threads: Run is the sender thread's body; Open, the slot
// buffers, RestartStream, StartWorkers and StopWorkers run on the pass's
// thread while no sender runs. The slots are the sender thread's alone; the
// tickets' counts are guarded by the workers' lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "block_queue.h"
#include "clone_connection.h"
#include "clone_status.h"
#include "compress_workers.h"
#include "kzp_parallel_encoder.h"
#include "protocol.h"
#include "status_reader.h"
#include "transfer_flags.h"

constexpr uint32_t kCompressedBufSize = 0x4000020;  // the largest compressed body: RealSize + codec stream
// What an output buffer holds before the codec stream: the block head, then RealSize.
constexpr uint32_t kCompressLead = kEncoderHeadSize + kRealSizeSize;
// Room of one output buffer: the block head, RealSize and the codec stream
// of the largest block; 0 when no bound fits.
inline uint64_t CompressSlotSize() {
  const uint32_t bound = KzpParallelEncoder::MaxSize(MAX_DATA_BUF_SIZE);
  return bound == 0 ? 0 : kCompressLead + static_cast<uint64_t>(bound);
}

class BlockSender {
 public:
  BlockSender(CloneConnection& connection, StatusReader& statusReader, BlockQueue& queue, TransferFlags& flags,
              CloneStatusRecord& status);
  ~BlockSender();
  BlockSender(const BlockSender&) = delete;
  BlockSender& operator=(const BlockSender&) = delete;

  // Makes the codec's stream state once per job; false when it or the slot
  // size is not usable.
  bool Open();
  // Fresh output buffers; false when one cannot be had.
  bool AllocateSlots();
  void FreeSlots();
  // The codec starts afresh (a new job, or the first data on a repaired
  // connection).
  void RestartStream();
  // Starts the phase's compression workers (none for a plain pass); false
  // when their threads cannot be made.
  bool StartWorkers(bool compress);
  void StopWorkers();

  // The sender thread's body: ends when the reader is done and every block
  // is written, on a failed write (a network error asks for a repair;
  // otherwise 1008 is latched and the status reader told to end), on a
  // codec failure, or when `sending` is cleared. Returns the blocks it still
  // holds to the pool and clears `sending`.
  void Run(bool compress);

 private:
  struct CompressSlot {
    std::unique_ptr<char[]> buffer;   // block head, RealSize, then the codec stream of one block
    CompressTicket ticket;
    stCloneDataNode* node = nullptr;  // the block compressed into it, until written or dropped
  };

  bool SendNode(stCloneDataNode* node);
  // Begins compressing the next block into a free slot; false ends the sender.
  bool BeginCompressing(stCloneDataNode* node);
  // Writes the oldest block once compressed; false ends the sender.
  bool SendOldestCompressed();
  // Cancels the workers and returns the blocks still in compression.
  void DropCompressing();
  // A message could not be written: stops the reader; latches 1008 unless
  // a repair or a stop takes over. Returns false.
  bool SendFailed();

  CloneConnection& m_connection;
  StatusReader& m_statusReader;
  BlockQueue& m_queue;
  TransferFlags& m_flags;
  CloneStatusRecord& m_status;
  std::unique_ptr<KzpParallelEncoder> m_encoder;
  CompressSlot m_slots[2];
  uint32_t m_firstSlot = 0;   // the oldest block in compression
  uint32_t m_slotsInUse = 0;
  uint32_t m_slotDepth = 1;   // blocks in compression at once: 2 with worker threads
  KzpEncoderWorker m_senderWorker;
  std::vector<KzpEncodedMessage::Part> m_groupParts;  // the sender thread's, reused per message
  std::vector<CloneConnection::Part> m_writeParts;    // the sender thread's, reused per message
  CompressWorkers m_workers;  // started and stopped with the data phase's threads
};
