// The receive job's run: initialisation, the listening stream, the accept
// loop and the receiving, disk-writer and status threads.
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "clone_dst.h"
#include "conf_items.h"
#include "kzp_encoder.h"
#include "log_writer.h"
#include "protocol.h"
#include "ssl_stream.h"
#include "vsocket.h"

namespace {

constexpr uint32_t kDrainChunk = 65536;
// Where a message lies in its pool block: its 16-byte head ends, and its
// units begin, on an aligned address, so that the disk writer's writes of
// whole clusters bypass the system's cache (CHardDisk::WriteDiskBySector).
constexpr uint32_t kMessageOffset = kPoolBlockAlignment - kCloneHeadSize;

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool IsBeginVolume(const uint8_t* message, uint32_t size) {
  return size >= kCloneHeadSize && message[0] == MSG_TYPE_CTRL && GetLe32(message + 4) == MSG_CTRL_BEGIN_VOLUME;
}

// Starts a thread running member `body`; false (logged by the caller) when
// the system refuses one.
bool StartThread(std::thread* thread, CNTFSCloneDst* job, void (CNTFSCloneDst::*body)()) {
  try {
    *thread = std::thread(body, job);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Join(std::thread* thread) {
  if (thread->joinable()) thread->join();
}

}  // namespace

CNTFSCloneDst::CNTFSCloneDst(std::string confPath) : m_confPath(std::move(confPath)) {}

CNTFSCloneDst::~CNTFSCloneDst() {
  StopThreads();
  DestroyCloneDst();
}

int CNTFSCloneDst::InitCloneDst() {
  m_stOriData = {};
  for (auto& volume : m_pVolumeList) volume.reset();
  KzpDecoderFactory factory;
  m_pDecoder = factory.GetKzpDecoder(KZP_TYPE_LZ4_STREAM);
  if (m_pDecoder == nullptr) {
    LOG_ERROR("GetKzpDecoder error");
    return VLKC_DST_INIT_ERROR;
  }
  if (!m_decodeStage.Init()) {
    LOG_ERROR("compress null");
    return VLKC_DST_INIT_ERROR;
  }
  if (!m_memPool.Init()) {
    LOG_ERROR("GetMemoryPoolInstance error");
    return VLKC_MEMORY_ERROR;
  }
  m_poolInitialised = true;
  return VLKC_OK;
}

std::unique_ptr<VSocket> CNTFSCloneDst::NewStream(bool encrypted) {
  if (!encrypted) return std::unique_ptr<VSocket>(new (std::nothrow) VSocket);
  auto stream = std::unique_ptr<SSLStream>(new (std::nothrow) SSLStream);
  if (stream != nullptr && !m_streamConfigDir.empty()) stream->setConfigDir(m_streamConfigDir);
  return stream;
}

bool CNTFSCloneDst::InitSocketStream(bool encrypted, const char* passPhrase) {
  m_pStream = NewStream(encrypted);
  if (m_pStream == nullptr) {
    LOG_ERROR("Failed to create %s object.", encrypted ? "SSLStream" : "VSocket");
    return false;
  }
  const int result = m_pStream->init(VSOCKET_TYPE_SERVER, Ipv6Flag() ? "::" : "0.0.0.0", passPhrase, m_port);
  if (result != 0) {
    LOG_ERROR("VSocket init ERROR[%d]", result);
    m_pStream.reset();
    return false;
  }
  return true;
}

int CNTFSCloneDst::ListeningPort() const { return m_pStream ? m_pStream->listeningPort() : -1; }

void CNTFSCloneDst::DestroyCloneDst() {
  if (m_pStream) m_pStream->CloseSocket();
  m_pStream.reset();
  m_decodeStage.Stop();
  m_decodeStage.Release();
  if (m_poolInitialised) {
    DropQueued();
    m_memPool.Release();
    m_poolInitialised = false;
  }
}

void CNTFSCloneDst::EndConnection() {
  m_connectionOpen = false;
  if (m_pStream) m_pStream->CloseSocket();  // wakes a blocked read
  m_run.Notify();
}

void CNTFSCloneDst::JoinConnection() {
  EndConnection();
  Join(&m_sendThread);
  Join(&m_recvThread);
}

void CNTFSCloneDst::StopThreads() {
  JoinConnection();
  m_decodeStage.Stop();
  m_writerRuns = false;
  m_messageQueued.Notify();
  Join(&m_writerThread);
}

void CNTFSCloneDst::DropQueued() {
  while (stCloneDataNode* node = m_readBuffer.OutQueue()) {
    m_memPool.MFree(node->pData);
    delete node;
  }
  m_readBuffer.ClearQueue();
}

bool CNTFSCloneDst::FlushTargets() {
  std::vector<std::shared_ptr<CHardDisk>> disks;
  {
    std::lock_guard<std::mutex> guard(m_targetsLock);
    disks = m_targets;
  }
  for (const auto& disk : disks) {
    if (!disk->Flush()) return false;
  }
  return true;
}

bool CNTFSCloneDst::NoticeSeen() {
  if (m_noticeReads++ % kSnapWaitLogEvery == 0) LOG_INFO("Waiting for host snapshot complete");
  uint32_t complete = 0;
  if (ReadConfItem(m_confPath.c_str(), kSnapNoticeItem, &complete, kConfItemYesFlag)) isSnapComplete = complete;
  return isSnapComplete != 0;
}

bool CNTFSCloneDst::StartCloneWork(bool encrypted, const char* passPhrase) {
  m_status.Reset();
  m_run.Reset();
  isSnapComplete = 0;
  m_noticeReads = 0;
  m_connectionNumber = 0;
  m_lastMessage = {};
  m_resetHandled = false;
  m_disksHidden = false;
  m_hiddenDisks.clear();
  m_partitionWritten = false;
  LOG_INFO("********** Start to migrate ********** ");
  ReadIpv6Flag(kOutcomeItem);
  DeleteConfItem(kOutcomeItem);
  if (!InitSocketStream(encrypted, passPhrase)) {
    LOG_ERROR("InitSocketStream error");
    return false;
  }
  m_writerRuns = true;
  if (!StartThread(&m_writerThread, this, &CNTFSCloneDst::ReadBufferThreadEntry)) {
    LOG_ERROR("hReadBufferThread null");
    StopThreads();
    return false;
  }
  if (!m_decodeStage.Start([this](const uint8_t* body, uint32_t size) { return DecodeBody(body, size); })) {
    LOG_ERROR("decoding thread null");
    StopThreads();
    return false;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextNoticeRead = Clock::now() + std::chrono::milliseconds(m_timings.snapPollMs);
  while (!m_run.Over()) {
    // A connection that ended by itself (not replaced by a newer one).
    if (m_recvThread.joinable() && !m_connectionOpen) {
      JoinConnection();
      m_run.ConnectionEnded(m_status.HasError());
      continue;
    }
    // Once done, the notice is awaited after 2001 went out, or without a
    // connection to send it on (the engine may come back for it).
    if (m_run.state() == ReceiveRun::State::kDone && (m_run.IsDoneReported() || !m_connectionOpen) &&
        Clock::now() >= nextNoticeRead) {
      nextNoticeRead = Clock::now() + std::chrono::milliseconds(m_timings.snapPollMs);
      if (NoticeSeen() && m_run.StartRestoring()) break;
    }
    if (!m_pStream->clientWaiting(static_cast<int>(m_timings.pollMs))) continue;
    if (m_pStream->acceptAside() != 1) {
      LOG_ERROR("acceptClient error");
      SleepMs(m_timings.acceptRetryMs);
      continue;
    }
    // The newest connection wins: the current one is closed and its threads
    // end before the new one is served, with all state kept.
    if (m_recvThread.joinable()) {
      LOG_INFO("A newer connection replaces the current one");
      JoinConnection();
    }
    m_pStream->useAccepted();
    m_connectionNumber = m_run.Connected();
    m_connectionOpen = true;
    if (!StartThread(&m_recvThread, this, &CNTFSCloneDst::RecvSocketThreadEntry)) {
      LOG_ERROR("hRecvSocketThread null");
      StopThreads();
      EndUnrestored();
      return false;
    }
    if (!StartThread(&m_sendThread, this, &CNTFSCloneDst::SendSocketThreadEntry)) {
      LOG_ERROR("hSendSocketThread null");
      StopThreads();
      EndUnrestored();
      return false;
    }
  }
  // A stop is answered with status 2 before the connection closes: the
  // status thread writes it and closes the connection itself.
  if (m_run.state() == ReceiveRun::State::kStopped) Join(&m_sendThread);
  StopThreads();
  DropQueued();
  if (m_run.state() != ReceiveRun::State::kRestoring) {
    LOG_ERROR("migration error");
    EndUnrestored();
    m_run.EndOfPass();
    return false;
  }
  // "yes" only for a pass that sent at least one volume and ended with
  // END_CLONE, whose every volume was reconfigured and restored, all of it
  // on the disks before the line is written.
  const bool worth = m_run.WorthRestoring();
  if (!worth) LOG_ERROR("The pass ended without any volume: the outcome is no");
  const bool restored = RestoreVolumeStatus() == 0;
  if (restored) {
    LOG_INFO("Restore vol status seccess.");
  } else {
    LOG_ERROR("Restore vol status error.");
  }
  const bool flushed = FlushTargets();
  if (!flushed) LOG_ERROR("The target disks cannot be flushed: the outcome is no");
  if (WriteConfItem(kOutcomeItem, worth && restored && flushed ? "yes" : "no")) {
    LOG_INFO("write %s succeed.", kOutcomeItem);
  } else {
    LOG_ERROR("write %s failed.", kOutcomeItem);
  }
  m_run.EndOfPass();
  LOG_INFO("********** This is the end of the migrate. ********** ");
  return true;
}

void CNTFSCloneDst::EndUnrestored() {
  if (m_hiddenDisks.empty()) return;
  if (m_partitionWritten) {
    LOG_ERROR("Data was written into the target partitions: the target disks stay hidden");
    return;
  }
  LOG_INFO("Nothing was written into the target partitions: the target disks get their boot signatures back");
  if (!UnhideUnwrittenDisks()) LOG_ERROR("The target disks could not all get their boot signatures back");
}

bool CNTFSCloneDst::ReadBody(char* buffer, uint32_t size) {
  return m_pStream->read(buffer, static_cast<int>(size)) == static_cast<int>(size);
}

void CNTFSCloneDst::DrainConnection() {
  LOG_INFO("Nothing more is taken from this connection; waiting for its end");
  std::unique_ptr<char[]> sink(new (std::nothrow) char[kDrainChunk]);
  if (sink == nullptr) return;
  while (m_connectionOpen && !m_run.Over() && m_pStream->readSize(sink.get(), kDrainChunk) > 0) {
  }
}

uint8_t* CNTFSCloneDst::TakeBlock(uint32_t size, bool forDecoding) {
  for (uint32_t refusals = 0;; ++refusals) {
    if (void* block = m_memPool.MMalloc(size)) return static_cast<uint8_t*>(block);
    if (!m_run.Receiving()) return nullptr;
    if (forDecoding ? m_decodeStage.Stopping() || m_status.HasError() : !m_connectionOpen) return nullptr;
    m_status.SetBufferFull();
    if (refusals % kPoolFullLogEvery == 0) LOG_INFO("ReadBuffer is full, waiting...");
    m_blockReturned.Wait(m_timings.pollMs);
  }
}

CNTFSCloneDst::Received CNTFSCloneDst::ReceiveMessage() {
  // The first message of a connection after the first: BEGIN_VOLUME (plain)
  // is our engine's sign that its encoder starts afresh; the same message
  // as the last one taken before the break is a message sent again in
  // full, already queued once.
  const bool firstAfterBreak = m_messagesOnConnection++ == 0 && m_connectionNumber > 1;
  uint8_t headBytes[kEncoderHeadSize];
  if (!ReadBody(reinterpret_cast<char*>(headBytes), kEncoderHeadSize)) return Received::kEnded;
  const dwEncoderHead head = GetLe32(headBytes);
  const uint32_t size = DataSizeOri(head);
  const uint32_t headCheck = CheckEncoderHead(head);
  if (headCheck != VLKC_OK) {
    LOG_ERROR("DataSizeOri[%u] error", size);
    m_status.Set(headCheck);
    return Received::kEnded;
  }
  // A plain body is read straight into its pool block, after the bodies
  // handed over before it were decoded and queued; the disk writer writes
  // from that block.
  if (!IsCompressed(head)) {
    m_decodeStage.WaitIdle();
    uint8_t* block = TakeBlock(kMessageOffset + size, false);
    if (block == nullptr) return Received::kEnded;
    uint8_t* message = block + kMessageOffset;
    if (!ReadBody(reinterpret_cast<char*>(message), size)) {
      m_memPool.MFree(block);
      return Received::kEnded;
    }
    MessageKey key;
    key.size = size;
    std::memcpy(key.head, message, std::min<uint32_t>(size, kCloneHeadSize));
    if (firstAfterBreak && IsBeginVolume(message, size)) {
      LOG_INFO("The connection begins with BEGIN_VOLUME: the decoder starts afresh");
      m_pDecoder->ReInit();
    } else if (firstAfterBreak && !m_lastMessage.compressed && m_lastMessage.size == size &&
               std::memcmp(m_lastMessage.head, key.head, sizeof key.head) == 0) {
      LOG_INFO("The message sent again after the break was received before it; it is not taken twice");
      m_memPool.MFree(block);
      return Received::kSkipped;
    }
    m_lastMessage = key;
    QueueMessage(block, size);
    return Received::kTaken;
  }
  // A compressed body is read into the decode stage's buffer and decoded
  // there while the next one is read.
  uint8_t* body = m_decodeStage.Buffer();
  if (!ReadBody(reinterpret_cast<char*>(body), size)) return Received::kEnded;
  if (firstAfterBreak) {
    m_decodeStage.WaitIdle();
    if (m_lastMessage.compressed && m_lastMessage.size == size && m_decodeStage.RepeatsLast(body, size)) {
      LOG_INFO("The message sent again after the break was decoded before it; it is not decoded twice");
      return Received::kSkipped;
    }
  }
  const uint32_t plainSize = GetLe32(body);
  const uint32_t sizeCheck = CheckRealSize(plainSize);
  if (sizeCheck != VLKC_OK) {
    LOG_ERROR("RealSize[%u] error", plainSize);
    m_status.Set(sizeCheck);
    return Received::kEnded;
  }
  return m_decodeStage.Hand(size) ? Received::kTaken : Received::kEnded;
}

bool CNTFSCloneDst::DecodeBody(const uint8_t* body, uint32_t size) {
  if (m_status.HasError() || !m_run.Receiving()) return false;
  const uint32_t plainSize = GetLe32(body);
  uint8_t* block = TakeBlock(kMessageOffset + plainSize, true);
  if (block == nullptr) return false;
  uint64_t consumed = size - kRealSizeSize;
  int produced = static_cast<int>(plainSize);
  if (!m_pDecoder->Decode(reinterpret_cast<const char*>(body + kRealSizeSize), 0, 0, 0, &consumed,
                          reinterpret_cast<char*>(block + kMessageOffset), &produced, -1) ||
      produced != static_cast<int>(plainSize)) {
    LOG_ERROR("decompress error");
    m_memPool.MFree(block);
    m_status.Set(VLKC_DST_DECOMPRESS_ERROR);
    return false;
  }
  m_lastMessage = {};
  m_lastMessage.compressed = true;
  m_lastMessage.size = size;
  return QueueMessage(block, plainSize);
}

bool CNTFSCloneDst::QueueMessage(uint8_t* block, uint32_t realSize) {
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

void CNTFSCloneDst::RecvSocketThreadEntry() {
  m_messagesOnConnection = 0;
  while (m_connectionOpen) {
    // After an error, END_CLONE or a stop nothing more is taken; the
    // connection is still read so that its end is seen.
    if (m_status.HasError() || !m_run.Receiving()) {
      DrainConnection();
      break;
    }
    if (ReceiveMessage() == Received::kEnded && !m_status.HasError()) break;  // after an error: drained above
  }
  // What this connection handed over is decoded and queued before it ends.
  m_decodeStage.WaitIdle();
  // After a stop the status thread ends the connection once status 2 is
  // written (the engine waits for it); closing it here could come first.
  if (m_run.state() == ReceiveRun::State::kStopped) {
    m_run.Notify();
    return;
  }
  EndConnection();
}

void CNTFSCloneDst::ReadBufferThreadEntry() {
  while (m_writerRuns) {
    stCloneDataNode* node = m_readBuffer.OutQueue();
    if (node == nullptr) {
      m_messageQueued.Wait(m_timings.pollMs);
      continue;
    }
    // After an error nothing more is written; blocks go back so the
    // receiving thread never waits for one.
    uint32_t result = VLKC_OK;
    if (node->size > kMaxPlainMessageSize) {
      LOG_ERROR("The piece of data is out of bounds.");
      result = VLKC_DST_DATA_SIZE_ERROR;
    } else if (!m_status.HasError() && m_run.Receiving()) {
      result = ParseMsgProc(static_cast<const uint8_t*>(node->pData) + kMessageOffset, node->size);
    }
    m_memPool.MFree(node->pData);
    delete node;
    m_blockReturned.Notify();
    if (m_status.HasError()) continue;
    m_status.Set(result);
  }
  DropQueued();
  LOG_INFO("The disk writer ends; queue size %u", m_readBuffer.GetQueueSize());
}

void CNTFSCloneDst::SendSocketThreadEntry() {
  bool doneSent = false;
  while (m_connectionOpen) {
    const bool stopped = m_run.state() == ReceiveRun::State::kStopped;
    stCloneHead message = m_status.StatusMessage();
    // The position and 2001 are sent only once the target disks hold
    // everything they cover; a failed flush is reported instead.
    if (!IsErrorStatus(message.status) && !doneSent && !FlushTargets()) {
      LOG_ERROR("The target disks cannot be flushed: status %u", VLKC_DST_WRITE_ERROR);
      m_status.Set(VLKC_DST_WRITE_ERROR);
      message = m_status.StatusMessage();
    }
    const uint32_t status = message.status;
    if (!(status == VLKC_DST_CLONE_DONE && doneSent)) {
      uint8_t bytes[kCloneHeadSize];
      EncodeCloneHead(message, bytes);
      const int written = m_pStream->write(reinterpret_cast<const char*>(bytes), kCloneHeadSize);
      if (written != static_cast<int>(kCloneHeadSize)) {
        // The connection is unusable: it ends here, so neither side waits
        // on it (the engine repairs it; after an error the run ends).
        LOG_ERROR("%s", written == 0 ? "write error because peer close" : "write error because network error");
        break;
      }
      if (status == VLKC_DST_CLONE_DONE) {
        LOG_INFO("DST CLONE DONE");
        doneSent = true;
        m_run.DoneReported();
      } else if (IsErrorStatus(status)) {
        LOG_ERROR("DST CLONE ERRORS[%u]", status);
        m_run.ErrorSent();
      }
    }
    if (stopped) break;  // a stop's status 2 went out first
    if (m_run.Over()) {
      // A stop that came after the status was read: its status 2 (set
      // before the stop) goes out on the next pass, at once.
      if (m_run.state() == ReceiveRun::State::kStopped) continue;
      break;
    }
    m_run.WaitForChange(std::chrono::milliseconds(m_timings.statusIntervalMs));
  }
  EndConnection();
}
