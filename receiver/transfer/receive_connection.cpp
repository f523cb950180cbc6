#include "receive_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "conf_items.h"
#include "log_writer.h"
#include "vsocket.h"

namespace {

constexpr uint32_t kDrainChunk = 65536;

bool IsBeginVolume(const uint8_t* message, uint32_t size) {
  return size >= kCloneHeadSize && message[0] == MSG_TYPE_CTRL && GetLe32(message + 4) == MSG_CTRL_BEGIN_VOLUME;
}

// Starts a thread running member `body`; false (logged by the caller) when
// the system refuses one.
bool StartThread(std::thread* thread, CReceiveConnection* connection, void (CReceiveConnection::*body)()) {
  try {
    *thread = std::thread(body, connection);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Join(std::thread* thread) {
  if (thread->joinable()) thread->join();
}

}  // namespace

CReceiveConnection::CReceiveConnection(ReceiveRun& run, StatusLatch& status, CMessageQueue& queue,
                                       CBodyDecoder& decoder, CVolumeTable& table, const ReceiverTimings& timings)
    : m_run(run), m_status(status), m_queue(queue), m_decoder(decoder), m_table(table), m_timings(timings) {}

CReceiveConnection::~CReceiveConnection() {
  Join();
  Close();
}

namespace {

// What a listen that failed with socket error `error` means for the user.
std::string ListenFailureText(int port, int error) {
  std::string text = "cannot listen on port " + std::to_string(port);
  if (error == WSAEADDRINUSE) text += ": the port is in use by another program";
  if (error == WSAEACCES) text += ": access to the port is denied";
  return text + " (socket error " + std::to_string(error) + ")";
}

}  // namespace

bool CReceiveConnection::Listen(std::unique_ptr<VSocket> stream, bool encrypted, const char* passPhrase) {
  m_pStream = std::move(stream);
  if (m_pStream == nullptr) {
    LOG_ERROR("Failed to create %s object.", encrypted ? "SSLStream" : "VSocket");
    return false;
  }
  m_listenFailure.clear();
  const int result = m_pStream->init(VSOCKET_TYPE_SERVER, Ipv6Flag() ? "::" : "0.0.0.0", passPhrase, m_port);
  if (result != 0) {
    LOG_ERROR("VSocket init ERROR[%d]", result);
    m_listenFailure = ListenFailureText(m_port, m_pStream->listenError());
    m_pStream.reset();
    return false;
  }
  return true;
}

int CReceiveConnection::ListeningPort() const { return m_pStream ? m_pStream->listeningPort() : -1; }

void CReceiveConnection::Close() {
  if (m_pStream) m_pStream->CloseSocket();
  m_pStream.reset();
}

CReceiveConnection::Accepted CReceiveConnection::AcceptNext() {
  if (!m_pStream->clientWaiting(static_cast<int>(m_timings.pollMs))) return Accepted::kNone;
  if (m_pStream->acceptAside() != 1) {
    LOG_ERROR("acceptClient error");
    std::this_thread::sleep_for(std::chrono::milliseconds(m_timings.acceptRetryMs));
    return Accepted::kNone;
  }
  // The newest connection wins: the current one is closed and its threads
  // end before the new one is served, with all state kept.
  if (m_recvThread.joinable()) {
    LOG_INFO("A newer connection replaces the current one");
    Join();
  }
  m_pStream->useAccepted();
  m_connectionNumber = m_run.Connected();
  m_connectionOpen = true;
  if (!StartThread(&m_recvThread, this, &CReceiveConnection::RecvSocketThreadEntry)) {
    LOG_ERROR("hRecvSocketThread null");
    return Accepted::kThreadFailed;
  }
  if (!StartThread(&m_sendThread, this, &CReceiveConnection::SendSocketThreadEntry)) {
    LOG_ERROR("hSendSocketThread null");
    return Accepted::kThreadFailed;
  }
  return Accepted::kServing;
}

void CReceiveConnection::EndConnection() {
  m_connectionOpen = false;
  if (m_pStream) m_pStream->CloseSocket();  // wakes a blocked read
  m_run.Notify();
}

void CReceiveConnection::Join() {
  EndConnection();
  ::Join(&m_sendThread);
  ::Join(&m_recvThread);
}

void CReceiveConnection::JoinStatusThread() { ::Join(&m_sendThread); }

bool CReceiveConnection::ReadBody(char* buffer, uint32_t size) {
  return m_pStream->read(buffer, static_cast<int>(size)) == static_cast<int>(size);
}

void CReceiveConnection::DrainConnection() {
  LOG_INFO("Nothing more is taken from this connection; waiting for its end");
  std::unique_ptr<char[]> sink(new (std::nothrow) char[kDrainChunk]);
  if (sink == nullptr) return;
  while (m_connectionOpen && !m_run.Over() && m_pStream->readSize(sink.get(), kDrainChunk) > 0) {
  }
}

CReceiveConnection::Received CReceiveConnection::ReceiveMessage() {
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
    m_decoder.WaitIdle();
    uint8_t* block =
        m_queue.TakeBlock(CMessageQueue::kMessageOffset + size, [this] { return !m_connectionOpen; });
    if (block == nullptr) return Received::kEnded;
    uint8_t* message = block + CMessageQueue::kMessageOffset;
    if (!ReadBody(reinterpret_cast<char*>(message), size)) {
      m_queue.Free(block);
      return Received::kEnded;
    }
    CBodyDecoder::PlainKey key;
    key.size = size;
    std::memcpy(key.head, message, std::min<uint32_t>(size, kCloneHeadSize));
    if (firstAfterBreak && IsBeginVolume(message, size)) {
      LOG_INFO("The connection begins with BEGIN_VOLUME: the decoder starts afresh");
      m_decoder.Restart();
    } else if (firstAfterBreak && m_decoder.RepeatsLastPlain(key)) {
      LOG_INFO("The message sent again after the break was received before it; it is not taken twice");
      m_queue.Free(block);
      return Received::kSkipped;
    }
    m_decoder.TookPlain(key);
    m_queue.Queue(block, size);
    return Received::kTaken;
  }
  // A compressed body is read into the decoder's buffer and decoded on its
  // thread while the next one is read.
  uint8_t* body = m_decoder.Buffer();
  if (!ReadBody(reinterpret_cast<char*>(body), size)) return Received::kEnded;
  if (firstAfterBreak && m_decoder.RepeatsLastBody(body, size)) {
    LOG_INFO("The message sent again after the break was decoded before it; it is not decoded twice");
    return Received::kSkipped;
  }
  const uint32_t plainSize = GetLe32(body);
  const uint32_t sizeCheck = CheckRealSize(plainSize);
  if (sizeCheck != VLKC_OK) {
    LOG_ERROR("RealSize[%u] error", plainSize);
    m_status.Set(sizeCheck);
    return Received::kEnded;
  }
  return m_decoder.Hand(size) ? Received::kTaken : Received::kEnded;
}

void CReceiveConnection::RecvSocketThreadEntry() {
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
  m_decoder.WaitIdle();
  // After a stop the status thread ends the connection once status 2 is
  // written (the engine waits for it); closing it here could come first.
  if (m_run.state() == ReceiveRun::State::kStopped) {
    m_run.Notify();
    return;
  }
  EndConnection();
}

void CReceiveConnection::SendSocketThreadEntry() {
  bool doneSent = false;
  while (m_connectionOpen) {
    const bool stopped = m_run.state() == ReceiveRun::State::kStopped;
    stCloneHead message = m_status.StatusMessage();
    // The position and 2001 are sent only once the target disks hold
    // everything they cover; a failed flush is reported instead.
    if (!IsErrorStatus(message.status) && !doneSent && !m_table.FlushTargets()) {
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
