/*
 * Carries a clone job's bytes to the receiver over one owned VSocket or SSLStream and restores
 * that link after a failed write. Stream replacement happens under m_streamLock so a concurrent
 * Shut never reaches a freed stream; a successful Connect or Reconnect bumps m_generation. Writes
 * go through MayWrite, then WritePart, which turns a negative stream result into a repair request
 * that the sending thread answers with Reconnect.
 */
#include "clone_connection.h"

#include <new>

#include "clone_settings.h"
#include "log_writer.h"
#include "protocol.h"
#include "ssl_stream.h"

CloneConnection::~CloneConnection() = default;

bool CloneConnection::Create(bool encrypt, const std::string& configDir) {
  // Delete takes the lock on its own; the new stream is swapped in under a second hold below.
  Delete();
  VSocket* stream = nullptr;
  if (encrypt) {
    auto* tls = new (std::nothrow) SSLStream();
    if (tls && !configDir.empty()) tls->setConfigDir(configDir);
    stream = tls;
  } else {
    stream = new (std::nothrow) VSocket();
  }
  if (stream == nullptr) {
    LOG_ERROR("new VSocket NULL");
    return false;
  }
  std::lock_guard<std::mutex> hold(m_streamLock);
  m_stream.reset(stream);
  return true;
}

int CloneConnection::Connect(const char* address, const char* password, int port) {
  const int result = m_stream->init(VSOCKET_TYPE_CLIENT, address, password, port);
  if (result == 0) m_generation = m_generation + 1;
  return result;
}

void CloneConnection::Shut() {
  std::lock_guard<std::mutex> hold(m_streamLock);
  if (m_stream) m_stream->CloseSocket();
}

void CloneConnection::Delete() {
  std::lock_guard<std::mutex> hold(m_streamLock);
  m_stream.reset();
}

int CloneConnection::Read(char* buffer, int length) { return m_stream->read(buffer, length); }

void CloneConnection::ResetRetries() {
  m_retries = 0;
  m_reconnect = 1;
  m_repairNeeded = 0;
}

bool CloneConnection::MayWrite(bool sending) const {
  // The retries bound the reconnections (Reconnect), not the writes on the last one.
  if (!m_reconnect || !sending || m_stream == nullptr) {
    LOG_ERROR("send error:bReconnect=%d, retry_times=%d, bSendThread=%d", m_reconnect.load(), m_retries.load(),
              sending ? 1 : 0);
    return false;
  }
  return true;
}

bool CloneConnection::Write(uint32_t head, const void* body, uint32_t size, bool sending) {
  if (body == nullptr) {
    LOG_ERROR("SendHeadAndData data is NULL");
    return false;
  }
  if (!MayWrite(sending)) return false;
  uint8_t headBytes[kEncoderHeadSize];
  // The head is written little-endian into kEncoderHeadSize bytes and sent as its own write before
  // the body.
  PutLe32(headBytes, head);
  return WritePart(headBytes, kEncoderHeadSize, "head") && WritePart(body, size, "data");
}

bool CloneConnection::WriteParts(const Part* parts, size_t count, bool sending) {
  if (parts == nullptr || count == 0) {
    LOG_ERROR("SendHeadAndData data is NULL");
    return false;
  }
  if (!MayWrite(sending)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].data == nullptr) {
      LOG_ERROR("SendHeadAndData data is NULL");
      return false;
    }
    // Empty parts are skipped; the log names only parts[0] the head.
    if (parts[i].size > 0 && !WritePart(parts[i].data, parts[i].size, i == 0 ? "head" : "data")) return false;
  }
  return true;
}

bool CloneConnection::WritePart(const void* bytes, uint32_t size, const char* what) {
  const int written = m_stream->write(static_cast<const char*>(bytes), static_cast<int>(size));
  // A zero return is the peer's close and asks for no repair; only a negative one sets
  // m_repairNeeded.
  if (written == 0) {
    LOG_ERROR("write %s failed because peer close.", what);
    return false;
  }
  if (written < 0) {
    LOG_ERROR("write %s failed, retry times=%d", what, m_retries.load());
    m_repairNeeded = 1;
    return false;
  }
  return true;
}

bool CloneConnection::Reconnect(const std::function<bool()>& sendSideRuns) {
  m_repairNeeded = 0;
  // m_retries survives across calls, so all repairs share kMaxRetryTimes attempts until
  // ResetRetries; after 10 failed attempts every Reconnect returns false at once.
  while (m_reconnect && m_retries < kMaxRetryTimes && sendSideRuns()) {
    SleepWhile(Settings().repairPauseMs.load(), [&] { return m_reconnect.load() != 0 && sendSideRuns(); });
    // Checked again after the pause, so a stop or the sender's end during it is not followed by
    // another connect.
    if (!m_reconnect || !sendSideRuns()) break;
    ++m_retries;
    if (m_stream->connectToServer() == 0) {
      m_generation = m_generation + 1;
      return true;
    }
    LOG_ERROR("reconnect failed, retry times=%d", m_retries.load());
  }
  LOG_ERROR("send error:bReconnect=%d, retry_times=%d, bSendThread=%d", m_reconnect.load(), m_retries.load(),
            sendSideRuns() ? 1 : 0);
  return false;
}
