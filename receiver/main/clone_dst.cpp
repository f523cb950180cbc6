// The receive job's run: initialisation, the accept loop, the joins and the
// end-of-pass restore; the work is done by the parts (clone_dst.h).
#include "clone_dst.h"

#include <chrono>
#include <new>

#include "conf_items.h"
#include "log_writer.h"
#include "protocol.h"
#include "ssl_stream.h"
#include "vsocket.h"

CNTFSCloneDst::CNTFSCloneDst(std::string confPath) : m_confPath(confPath), m_table(std::move(confPath)) {}

CNTFSCloneDst::~CNTFSCloneDst() {
  StopThreads();
  DestroyCloneDst();
}

int CNTFSCloneDst::InitCloneDst() {
  m_table.UnbindAll();
  const int decoder = m_decoder.Init();
  if (decoder != VLKC_OK) return decoder;
  if (!m_queue.Init()) {
    LOG_ERROR("GetMemoryPoolInstance error");
    return VLKC_MEMORY_ERROR;
  }
  return VLKC_OK;
}

std::unique_ptr<VSocket> CNTFSCloneDst::NewStream(bool encrypted) {
  if (!encrypted) return std::unique_ptr<VSocket>(new (std::nothrow) VSocket);
  auto stream = std::unique_ptr<SSLStream>(new (std::nothrow) SSLStream);
  if (stream != nullptr && !m_streamConfigDir.empty()) stream->setConfigDir(m_streamConfigDir);
  return stream;
}

bool CNTFSCloneDst::InitSocketStream(bool encrypted, const char* passPhrase) {
  return m_connection.Listen(NewStream(encrypted), encrypted, passPhrase);
}

bool CNTFSCloneDst::CheckStreamFiles(const char* passPhrase, std::string* failure) {
  SSLStream stream;
  if (!m_streamConfigDir.empty()) stream.setConfigDir(m_streamConfigDir);
  return stream.checkFiles(true, passPhrase, failure);
}

void CNTFSCloneDst::DestroyCloneDst() {
  m_connection.Close();
  m_decoder.Stop();
  m_decoder.Release();
  m_queue.Release();
}

void CNTFSCloneDst::StopThreads() {
  m_connection.Join();
  m_decoder.Stop();
  m_writer.Stop();
}

bool CNTFSCloneDst::NoticeSeen() {
  if (m_noticeReads++ % kSnapWaitLogEvery == 0) LOG_INFO("Waiting for host snapshot complete");
  uint32_t complete = 0;
  if (ReadConfItem(m_confPath.c_str(), kSnapNoticeItem, &complete, kConfItemYesFlag)) m_snapComplete = complete != 0;
  return m_snapComplete;
}

bool CNTFSCloneDst::StartCloneWork(bool encrypted, const char* passPhrase) {
  m_status.Reset();
  m_run.Reset();
  m_snapComplete = false;
  m_noticeReads = 0;
  m_connection.Reset();
  m_messages.Reset();
  m_hiding.Reset();
  LOG_INFO("********** Start to migrate ********** ");
  ReadIpv6Flag(kOutcomeItem);
  DeleteConfItem(kOutcomeItem);
  if (!InitSocketStream(encrypted, passPhrase)) {
    LOG_ERROR("InitSocketStream error");
    return false;
  }
  if (!m_writer.Start()) {
    LOG_ERROR("hReadBufferThread null");
    StopThreads();
    return false;
  }
  if (!m_decoder.Start()) {
    LOG_ERROR("decoding thread null");
    StopThreads();
    return false;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextNoticeRead = Clock::now() + std::chrono::milliseconds(m_timings.snapPollMs);
  while (!m_run.Over()) {
    // A connection that ended by itself (not replaced by a newer one).
    if (m_connection.EndedByItself()) {
      m_connection.Join();
      m_run.ConnectionEnded(m_status.HasError());
      continue;
    }
    // Once done, the notice is awaited after 2001 went out, or without a
    // connection to send it on (the engine may come back for it).
    if (m_run.state() == ReceiveRun::State::kDone && (m_run.IsDoneReported() || !m_connection.Open()) &&
        Clock::now() >= nextNoticeRead) {
      nextNoticeRead = Clock::now() + std::chrono::milliseconds(m_timings.snapPollMs);
      if (NoticeSeen() && m_run.StartRestoring()) break;
    }
    if (m_connection.AcceptNext() == CReceiveConnection::Accepted::kThreadFailed) {
      StopThreads();
      m_hiding.EndUnrestored(m_messages.PartitionWritten());
      return false;
    }
  }
  // A stop is answered with status 2 before the connection closes: the
  // status thread writes it and closes the connection itself.
  if (m_run.state() == ReceiveRun::State::kStopped) m_connection.JoinStatusThread();
  StopThreads();
  m_queue.DropQueued();
  if (m_run.state() != ReceiveRun::State::kRestoring) {
    LOG_ERROR("migration error");
    m_hiding.EndUnrestored(m_messages.PartitionWritten());
    m_run.EndOfPass();
    return false;
  }
  // "yes" only for a pass that sent at least one volume and ended with
  // END_CLONE, whose every volume was reconfigured and restored, all of it
  // on the disks before the line is written.
  const bool worth = m_run.WorthRestoring();
  if (!worth) LOG_ERROR("The pass ended without any volume: the outcome is no");
  const bool restored = m_restore.RestoreVolumeStatus() == 0;
  if (restored) {
    LOG_INFO("Restore vol status seccess.");
  } else {
    LOG_ERROR("Restore vol status error.");
  }
  const bool flushed = m_table.FlushTargets();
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
