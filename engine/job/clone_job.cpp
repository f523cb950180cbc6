#include "clone_job.h"

#include <functional>

#include "clone_settings.h"
#include "log_writer.h"

namespace {

// Marks a pass as running on the job's state for as long as it runs; it
// leaves done when the receiver confirmed it.
class PassScope {
 public:
  PassScope(ClonePassState& state, const std::function<bool()>& done) : state_(state), done_(done) {
    begun_ = state_.Begin();
  }
  ~PassScope() {
    if (begun_) state_.Leave(done_());
  }
  bool begun() const { return begun_; }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

 private:
  ClonePassState& state_;
  std::function<bool()> done_;
  bool begun_ = false;
};

// Holds off connects and passes for as long as a teardown runs.
class TeardownScope {
 public:
  explicit TeardownScope(ClonePassState& state) : state_(state) { stopsARun_ = state_.TeardownBegins(); }
  ~TeardownScope() { state_.TeardownEnds(); }
  // Whether a connect or a pass was running: it is asked to stop and must be waited for.
  bool stopsARun() const { return stopsARun_; }
  TeardownScope(const TeardownScope&) = delete;
  TeardownScope& operator=(const TeardownScope&) = delete;

 private:
  ClonePassState& state_;
  bool stopsARun_ = false;
};

}  // namespace

CNTFSCloneSrc::CNTFSCloneSrc()
    : m_statusReader(m_connection,
                     StatusReader::Events{[this] { m_status.SetProcType(VLKC_STATUS_COMPLETED); },
                                          [this](uint32_t code) { ReceiverFailed(code); }}),
      m_pass(ClonePass::Parts{m_state, m_status, m_connection, m_statusReader, m_flags, m_queue, m_volumes, m_lists,
                              m_kept, m_monitor, m_snapshots}) {}

CNTFSCloneSrc::~CNTFSCloneSrc() {
  LOG_INFO("CNTFSCloneSrc destroyed");
  StopAndJoinThreads();
  DestroyCloneSrc(true, false);
  m_snapshots.DeleteManager();
}

void CNTFSCloneSrc::ReceiverFailed(uint32_t code) {
  m_status.SetError(static_cast<int>(code));
  if (m_state.Stopping()) return;
  m_connection.AllowReconnect(false);
  m_flags.reading = 0;
  m_flags.sending = 0;
}

// ---- initialisation and connection ------------------------------------------------

int CNTFSCloneSrc::InitCloneSrc(bool isReRunOrSync) {
  if (!m_state.Reset()) {
    LOG_ERROR("InitCloneSrc: a pass or a connect of this job is still running");
    return VLKC_ERROR;
  }
  // A job that was not torn down still holds threads: end them first.
  if (m_statusReader.Joinable() || m_pass.TransferThreadsJoinable() || m_connection.HasStream()) {
    LOG_INFO("InitCloneSrc: the previous connection is torn down first");
    DestroyCloneSrc(false, false);
  }
  m_init = 0;
  m_connection.ResetRetries();
  m_statusReader.StopReading();
  m_flags.reading = 0;
  m_flags.sending = 0;
  m_pass.ResetSyncing();
  m_statusReader.ClearBroken();

  if (!isReRunOrSync || !m_status.HasRecord()) {
    if (!m_monitor.Create()) return VLKC_SRC_INIT_ERROR;
    if (!m_status.CreateRecord()) return VLKC_SRC_INIT_ERROR;
  }
  if (!m_pass.sender().Open()) return VLKC_SRC_INIT_ERROR;
  if (!m_snapshots.CreateManager()) return VLKC_SRC_INIT_ERROR;
  m_volumes.Delete();
  m_status.Open();
  m_pass.sender().RestartStream();
  if (!m_pass.sender().AllocateSlots()) return VLKC_SRC_INIT_ERROR;
  if (!m_queue.Open()) return VLKC_MEMORY_ERROR;
  m_init = 1;
  return VLKC_OK;
}

int CNTFSCloneSrc::InitSocketStream(const char* szServerIP, const char* password, bool encrypt) {
  if (!m_init) {
    LOG_ERROR("CloneSrc init failed");
    return VLKC_SRC_SOCKET_ERROR;
  }
  // A running pass, another connect or a pending stop owns the current
  // connection: it is neither replaced nor torn down under them.
  if (!m_state.Connecting()) {
    LOG_ERROR("InitSocketStream: refused while a pass runs, a connect runs or a stop is pending");
    return VLKC_SRC_SOCKET_ERROR;
  }
  const int result = Connect(szServerIP, password, encrypt);
  // A stop that came meanwhile shut the stream to end the connect; it tears
  // the connection down once the connect has left.
  if (!m_state.LeaveConnect()) {
    LOG_ERROR("InitSocketStream: stopped while connecting");
    return VLKC_STOPPED;
  }
  return result;
}

int CNTFSCloneSrc::Connect(const char* szServerIP, const char* password, bool encrypt) {
  if (m_connection.HasStream()) {
    m_statusReader.Stop();
    m_connection.Delete();
  }
  if (!m_connection.Create(encrypt, m_configDir)) return VLKC_SRC_SOCKET_ERROR;
  const int result = m_connection.Connect(szServerIP, password, Settings().port.load());
  if (result != 0) {
    LOG_ERROR("VSocket init ERROR[%d]", result);
    return VLKC_SRC_SOCKET_ERROR;
  }
  if (m_state.Stopping()) return VLKC_STOPPED;
  if (!m_statusReader.Start()) return VLKC_THREAD_ERROR;
  // A receiver answers a new connection with its status at once. One that
  // stays silent, or closes first, does not serve this stream: a receiver in
  // TLS mode waits silently for a handshake a plain stream never starts.
  // The connection fails here, in seconds, instead of in every repair.
  const uint64_t generation = m_connection.Generation();
  const uint32_t bound = Settings().connectStatusWaitMs.load();
  SleepWhile(bound, [&] {
    return m_statusReader.StatusGeneration() != generation && m_statusReader.BrokenGeneration() != generation &&
           m_statusReader.Running() && !m_state.Stopping();
  });
  if (m_statusReader.StatusGeneration() != generation) {
    if (!m_state.Stopping()) {
      LOG_ERROR("the receiver sent no status within %u ms of the connection%s", bound,
                encrypt ? "" : "; a receiver in TLS mode (-e) sends nothing to a plain TCP stream");
    }
    m_statusReader.Stop();
    return VLKC_SRC_SOCKET_ERROR;
  }
  return VLKC_OK;
}

// ---- passes -------------------------------------------------------------------------------

int CNTFSCloneSrc::StartCloneJob(tagstCloneVolInfo* volbs, uint32_t numOfVolumes, bool sync, bool bSnapshot,
                                 bool compress, bool ReRun) {
  PassScope scope(m_state, [this] { return m_status.ProcType() == VLKC_STATUS_COMPLETED; });
  if (!scope.begun()) return m_state.Stopping() ? VLKC_STOPPED : VLKC_ERROR;
  try {
    return m_pass.Migrate(volbs, numOfVolumes, sync, bSnapshot, compress, ReRun);
  } catch (...) {
    return m_pass.Failed();
  }
}

int CNTFSCloneSrc::ExtraSync(tagstCloneVolInfo* volbs, uint32_t numOfVolumes, bool internalSync, bool compress,
                             bool bSnapshot) {
  PassScope scope(m_state, [this] { return m_status.ProcType() == VLKC_STATUS_COMPLETED; });
  if (!scope.begun()) return m_state.Stopping() ? VLKC_STOPPED : VLKC_ERROR;
  try {
    return m_pass.Sync(volbs, numOfVolumes, internalSync, compress, bSnapshot);
  } catch (...) {
    return m_pass.Failed();
  }
}

bool CNTFSCloneSrc::CheckStartMonitorVolumes(tagstCloneVolInfo* volbs, int n) {
  if (!m_pass.Prepare(volbs, n, false, false)) return false;
  if (m_volumes.Open(false) != VLKC_OK) {
    LOG_ERROR("OpenSrcVolumes Error");
    return false;
  }
  return m_monitor.Start(m_volumes);
}

// ---- stop and teardown --------------------------------------------------------------------

int CNTFSCloneSrc::StopCloneJob() {
  try {
    LOG_INFO("StopCloneJob");
    m_state.RequestStop();
    m_flags.reading = 0;
    m_flags.sending = 0;
    m_connection.AllowReconnect(false);
    const uint32_t bound = Settings().stopWaitMs.load();
    if (!WaitConnectLeft()) {
      LOG_ERROR("the connect did not leave within %u ms; teardown left to the job's release", bound);
      return VLKC_ERROR;
    }
    if (!WaitPassLeft()) {
      LOG_ERROR("the pass did not leave within %u ms; teardown left to the job's release", bound);
      return VLKC_ERROR;
    }
    int result = VLKC_OK;
    if (m_connection.HasStream() && m_volumes.HasRecords()) {
      m_flags.sending = 1;
      m_connection.AllowReconnect(true);
      const bool sent = SendStopToReceiver(bound);
      m_flags.sending = 0;
      m_connection.AllowReconnect(false);
      if (sent) {
        LOG_INFO("MSG_CTRL_SRC_STOP_CLONE send success");
        SetErrCode(VLKC_STOPPED);
      } else {
        LOG_ERROR("MSG_CTRL_SRC_STOP_CLONE send failed");
        SetErrCode(VLKC_SRC_SEND_CTRL_ERROR);
        result = VLKC_SRC_SEND_CTRL_ERROR;
      }
    } else {
      SetErrCode(VLKC_STOPPED);
    }
    m_statusReader.Stop();
    DestroyCloneSrc(false, false);
    m_state.Enter(ClonePassState::State::kFailed);
    return result;
  } catch (...) {
    LOG_ERROR("exception");
    return VLKC_ERROR;
  }
}

bool CNTFSCloneSrc::SendStopToReceiver(uint32_t answerWaitMs) {
  // A message written may still sit in a stalled connection's buffers: while
  // the status reader runs, the stop counts as said once the receiver
  // answered it (status 2 ends the reader). Unanswered on the current
  // connection, it is said once more on a new one, which the receiver takes.
  const bool readerRuns = m_statusReader.Running();
  auto unanswered = [&] { return m_statusReader.Running(); };
  auto sendSideRuns = [&] { return m_flags.sending.load() != 0; };
  for (int sends = 0; sends < 2;) {
    if (m_pass.SendControl(MSG_CTRL_SRC_STOP_CLONE)) {
      ++sends;
      if (!readerRuns || !SleepWhile(answerWaitMs, unanswered)) return true;
      LOG_ERROR("MSG_CTRL_SRC_STOP_CLONE not answered within %u ms", answerWaitMs);
      m_connection.Shut();
    } else if (!m_connection.RepairNeeded()) {
      return false;
    }
    if (sends >= 2 || !m_connection.Reconnect(sendSideRuns)) return false;
  }
  return false;
}

bool CNTFSCloneSrc::WaitPassLeft() {
  auto passRuns = [&] { return m_state.PassRunning(); };
  const uint32_t wake = Settings().stopWakeMs.load();
  const uint32_t bound = Settings().stopWaitMs.load();
  if (SleepWhile(wake < bound ? wake : bound, passRuns) && wake < bound) {
    // A write blocked on a stalled connection: shut the stream to wake it.
    LOG_ERROR("pass still running after %u ms, waking it", wake);
    m_connection.Shut();
    SleepWhile(bound - wake, passRuns);
  }
  return !m_state.PassRunning();
}

bool CNTFSCloneSrc::WaitConnectLeft() {
  // A connect has nothing to finish: its stream is shut at once and again at
  // every step, which also ends a connect that reached its socket only after
  // an earlier shut.
  SleepWhile(Settings().stopWaitMs.load(), [&] {
    if (!m_state.ConnectRunning()) return false;
    m_connection.Shut();
    return true;
  });
  return !m_state.ConnectRunning();
}

void CNTFSCloneSrc::StopAndJoinThreads() {
  m_statusReader.StopReading();
  m_flags.reading = 0;
  m_flags.sending = 0;
  m_connection.Shut();
  m_statusReader.Join();
  m_pass.JoinTransferThreads();
}

bool CNTFSCloneSrc::DestroyCloneSrc(bool bFull, bool bDeleteSnapshot) {
  try {
    TeardownScope teardown(m_state);
    if (teardown.stopsARun()) {
      // A connect or a pass still runs on another thread: it was asked to
      // stop; wait for it (bounded).
      m_connection.AllowReconnect(false);
      m_statusReader.StopReading();
      m_flags.reading = 0;
      m_flags.sending = 0;
      if (!WaitConnectLeft() || !WaitPassLeft()) {
        LOG_ERROR("a pass or a connect is still running; nothing is freed");
        return false;
      }
    }
    StopAndJoinThreads();

    if (bFull) {
      m_monitor.Stop();
      m_status.Close();
    }
    m_connection.Delete();
    if (bDeleteSnapshot) m_snapshots.DeleteManager();
    // Pending change lists stay for a resumed synchronisation.
    m_pass.KeepSyncLists();
    m_lists.DropAll();
    if (bFull) m_pass.DropSyncLists();
    m_volumes.Clear();
    m_pass.sender().FreeSlots();
    m_queue.Clear();
    m_queue.Close();
    m_init = 0;
    return true;
  } catch (...) {
    LOG_ERROR("exception");
    return false;
  }
}
