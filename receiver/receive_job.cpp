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

constexpr uint32_t kSleepStepMs = 20;

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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
  m_pCompressBuf.reset(new (std::nothrow) uint8_t[kMaxCompressedBodySize]);
  if (m_pCompressBuf == nullptr) {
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

bool CNTFSCloneDst::InitSocketStream(bool encrypted, const char* passPhrase) {
  if (encrypted) {
    auto stream = std::unique_ptr<SSLStream>(new (std::nothrow) SSLStream);
    if (stream != nullptr && !m_streamConfigDir.empty()) stream->setConfigDir(m_streamConfigDir);
    m_pStream = std::move(stream);
  } else {
    m_pStream.reset(new (std::nothrow) VSocket);
  }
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
  m_pCompressBuf.reset();
  if (m_poolInitialised) {
    DropQueued();
    m_memPool.Release();
    m_poolInitialised = false;
  }
}

void CNTFSCloneDst::SleepWhile(uint32_t ms, const std::atomic<int>& flag) const {
  for (uint32_t slept = 0; slept < ms && flag; slept += kSleepStepMs) SleepMs(std::min(kSleepStepMs, ms - slept));
}

void CNTFSCloneDst::StopThreads() {
  bMainThread = 0;
  bSendSocketThread = 0;
  bRecvSocketThread = 0;
  bReadBufferThread = 0;
  if (m_pStream) m_pStream->CloseSocket();  // wakes a blocked read
  Join(&m_sendThread);
  Join(&m_recvThread);
  Join(&m_writerThread);
}

void CNTFSCloneDst::DropQueued() {
  while (stCloneDataNode* node = m_readBuffer.OutQueue()) {
    m_memPool.MFree(node->pData);
    delete node;
    --m_pending;
  }
  m_readBuffer.ClearQueue();
}

void CNTFSCloneDst::WaitQueueDrained() {
  while (m_pending > 0 && bReadBufferThread && bMainThread) SleepMs(m_timings.pollMs);
}

bool CNTFSCloneDst::StartCloneWork(bool encrypted, const char* passPhrase) {
  m_status.Reset();
  m_finalSent = false;
  LOG_INFO("********** Start to migrate ********** ");
  ReadIpv6Flag(kOutcomeItem);
  DeleteConfItem(kOutcomeItem);
  if (!InitSocketStream(encrypted, passPhrase)) {
    LOG_ERROR("InitSocketStream error");
    return false;
  }
  bReadBufferThread = 1;
  bMainThread = 1;
  if (!StartThread(&m_writerThread, this, &CNTFSCloneDst::ReadBufferThreadEntry)) {
    LOG_ERROR("hReadBufferThread null");
    StopThreads();
    return false;
  }
  while (bMainThread) {
    if (m_pStream->acceptClient() != 1) {
      LOG_ERROR("acceptClient error");
      SleepMs(m_timings.acceptRetryMs);
      continue;
    }
    // A new connection within the pass continues it: the engine's stream of
    // compressed blocks starts afresh.
    m_pDecoder->ReInit();
    bRecvSocketThread = 1;
    if (!StartThread(&m_recvThread, this, &CNTFSCloneDst::RecvSocketThreadEntry)) {
      LOG_ERROR("hRecvSocketThread null");
      StopThreads();
      return false;
    }
    bSendSocketThread = 1;
    if (!StartThread(&m_sendThread, this, &CNTFSCloneDst::SendSocketThreadEntry)) {
      LOG_ERROR("hSendSocketThread null");
      StopThreads();
      return false;
    }
    Join(&m_sendThread);
    // Once the run is over (done and the notice seen, stopped, or an error
    // reported) or the receiving thread has left, nothing more is read: a
    // receiving thread still blocked in its read is woken. Otherwise it reads
    // on to the connection's end.
    if (!bMainThread || !bRecvSocketThread) m_pStream->CloseSocket();
    Join(&m_recvThread);
    m_pStream->CloseSocket();
    // What the connection queued is written before the next accept: the
    // position reported on a new connection is then final, and an end of
    // the pass still queued when the peer left ends the run here instead of
    // leaving it waiting for a connection that never comes.
    WaitQueueDrained();
    LOG_INFO("bMainThread:%d", bMainThread.load());
  }
  Join(&m_writerThread);
  const uint32_t status = m_status.Get();
  if (status != VLKC_OK && status != VLKC_DST_CLONE_DONE) {
    LOG_ERROR("migration error");
    return false;
  }
  const bool restored = RestoreVolumeStatus() == 0;
  if (restored) {
    LOG_INFO("Restore vol status seccess.");
  } else {
    LOG_ERROR("Restore vol status error.");
  }
  if (WriteConfItem(kOutcomeItem, restored ? "yes" : "no")) {
    LOG_INFO("write %s succeed.", kOutcomeItem);
  } else {
    LOG_ERROR("write %s failed.", kOutcomeItem);
  }
  LOG_INFO("********** This is the end of the migrate. ********** ");
  return true;
}

void CNTFSCloneDst::PeerClosed() {
  // Before the pass was answered with 2001 or an error, a close is a broken
  // connection: the engine repairs it or reruns the pass.
  if (m_finalSent) {
    bMainThread = 0;
  } else {
    LOG_ERROR("The engine closed the connection before the end of the pass; waiting for it again");
  }
  bSendSocketThread = 0;
}

bool CNTFSCloneDst::ReadBody(char* buffer, uint32_t size) {
  const int got = m_pStream->read(buffer, static_cast<int>(size));
  if (got == 0) {
    PeerClosed();
    return false;
  }
  if (got != static_cast<int>(size)) {
    bSendSocketThread = 0;
    return false;
  }
  return true;
}

uint8_t* CNTFSCloneDst::TakeBlock(uint32_t size) {
  for (uint32_t refusals = 0;; ++refusals) {
    if (void* block = m_memPool.MMalloc(size)) return static_cast<uint8_t*>(block);
    if (!bRecvSocketThread || !bMainThread) return nullptr;
    m_status.SetBufferFull();
    if (refusals % kPoolFullLogEvery == 0) LOG_INFO("ReadBuffer is full, waiting...");
    m_blockReturned.Wait(m_timings.pollMs);
  }
}

uint8_t* CNTFSCloneDst::ReceiveMessage(uint32_t* realSize) {
  uint8_t headBytes[kEncoderHeadSize];
  if (!ReadBody(reinterpret_cast<char*>(headBytes), kEncoderHeadSize)) return nullptr;
  const dwEncoderHead head = GetLe32(headBytes);
  const uint32_t size = DataSizeOri(head);
  const uint32_t headCheck = CheckEncoderHead(head);
  if (headCheck != VLKC_OK) {
    LOG_ERROR("DataSizeOri[%u] error", size);
    m_status.Set(headCheck);
    return nullptr;
  }
  // A plain body is read straight into its pool block, a compressed one is
  // decoded straight into it: the disk writer writes from that block.
  if (!IsCompressed(head)) {
    uint8_t* block = TakeBlock(size);
    if (block == nullptr) return nullptr;
    if (!ReadBody(reinterpret_cast<char*>(block), size)) {
      m_memPool.MFree(block);
      return nullptr;
    }
    *realSize = size;
    return block;
  }
  uint8_t* body = m_pCompressBuf.get();
  if (!ReadBody(reinterpret_cast<char*>(body), size)) return nullptr;
  const uint32_t plainSize = GetLe32(body);
  const uint32_t sizeCheck = CheckRealSize(plainSize);
  if (sizeCheck != VLKC_OK) {
    LOG_ERROR("RealSize[%u] error", plainSize);
    m_status.Set(sizeCheck);
    return nullptr;
  }
  uint8_t* block = TakeBlock(plainSize);
  if (block == nullptr) return nullptr;
  uint64_t consumed = size - kRealSizeSize;
  int produced = static_cast<int>(plainSize);
  if (!m_pDecoder->Decode(reinterpret_cast<const char*>(body + kRealSizeSize), 0, 0, 0, &consumed,
                          reinterpret_cast<char*>(block), &produced, -1) ||
      produced != static_cast<int>(plainSize)) {
    LOG_ERROR("decompress error");
    m_memPool.MFree(block);
    m_status.Set(VLKC_DST_DECOMPRESS_ERROR);
    return nullptr;
  }
  *realSize = plainSize;
  return block;
}

bool CNTFSCloneDst::QueueMessage(uint8_t* block, uint32_t realSize) {
  auto* node = new (std::nothrow) stCloneDataNode{realSize, block};
  if (node == nullptr) {
    LOG_ERROR("new data node error");
    m_memPool.MFree(block);
    m_status.Set(VLKC_MEMORY_ERROR);
    return false;
  }
  ++m_pending;
  if (!m_readBuffer.InQueue(node)) {
    LOG_ERROR("InQueue failed");
    m_memPool.MFree(node->pData);
    delete node;
    --m_pending;
    m_status.Set(VLKC_MEMORY_ERROR);
    return false;
  }
  m_messageQueued.Notify();
  return true;
}

void CNTFSCloneDst::RecvSocketThreadEntry() {
  while (bRecvSocketThread) {
    uint32_t realSize = 0;
    uint8_t* block = ReceiveMessage(&realSize);
    if (block == nullptr || !QueueMessage(block, realSize)) break;
  }
  bRecvSocketThread = 0;
}

void CNTFSCloneDst::ReadBufferThreadEntry() {
  while (bReadBufferThread && bMainThread) {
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
    } else if (!m_status.HasError()) {
      result = ParseMsgProc(static_cast<const uint8_t*>(node->pData), node->size);
    }
    m_memPool.MFree(node->pData);
    delete node;
    --m_pending;
    m_blockReturned.Notify();
    if (m_status.HasError()) continue;
    m_status.Set(result);
    if (result == VLKC_DST_CLONE_DONE || result == VLKC_STOPPED) break;
    if (result != VLKC_OK) SleepWhile(m_timings.errorPauseMs, bMainThread);
  }
  DropQueued();
  LOG_INFO("The disk writer ends; queue size %u", m_readBuffer.GetQueueSize());
  bReadBufferThread = 0;
}

void CNTFSCloneDst::SendSocketThreadEntry() {
  while (bSendSocketThread) {
    const stCloneHead message = m_status.StatusMessage();
    const uint32_t status = message.status;
    // Set before the write: the engine may close at once when it has read it.
    if (status == VLKC_DST_CLONE_DONE || IsErrorStatus(status)) m_finalSent = true;
    uint8_t bytes[kCloneHeadSize];
    EncodeCloneHead(message, bytes);
    const int written = m_pStream->write(reinterpret_cast<const char*>(bytes), kCloneHeadSize);
    if (written != static_cast<int>(kCloneHeadSize)) {
      // A failed write leaves the connection unusable (the peer closed or
      // reset it): the status thread ends, and with it the run once its
      // outcome went out. The receiving thread still reads what the peer
      // sent before it went: those messages count.
      LOG_ERROR("%s", written == 0 ? "write error because peer close" : "write error because network error");
      if (m_finalSent) bMainThread = 0;
      break;
    }
    if (status == VLKC_DST_CLONE_DONE) {
      LOG_INFO("DST CLONE DONE");
      for (uint32_t reads = 0; isSnapComplete == 0; ++reads) {
        if (reads % kSnapWaitLogEvery == 0) LOG_INFO("Waiting for host snapshot complete");
        SleepMs(m_timings.snapPollMs);
        uint32_t complete = 0;
        if (ReadConfItem(m_confPath.c_str(), kSnapNoticeItem, &complete, kConfItemYesFlag)) isSnapComplete = complete;
      }
      break;
    }
    if (status != VLKC_OK && status != VLKC_DST_BUFFER_FULL) LOG_ERROR("DST CLONE ERRORS[%u]", status);
    SleepWhile(m_timings.statusIntervalMs, bSendSocketThread);
  }
  bSendSocketThread = 0;
}
