/*
 * Runs a clone job's migration and synchronisation passes on the calling thread, driving the job's
 * shared parts through a fixed order. Prepare builds the volumes and begins the status pass.
 * Replicate or InternalSync then sets up monitoring, the snapshot and the lists, and ReplicateInit
 * opens the volumes and sends the begin messages. TransferAndFinish runs data phases on a reader
 * thread and a sender thread, then sends END_CLONE and waits for the receiver's verdict. The
 * shared TransferFlags are set before the threads start and cleared to end them, and the sending
 * flag is also handed to each connection write. When the connection reports a broken write, Repair
 * reconnects, takes a resume plan from the receiver's first status and resends the begin set.
 */
#include "clone_pass.h"

#include <new>
#include <string>

#include "clone_settings.h"
#include "log_writer.h"

// The reader and the sender are built over the job's own queue, flags and status, so they share
// that state with the pass; only the sender gets the connection and the status reader.
ClonePass::ClonePass(const Parts& parts)
    : m_state(parts.state),
      m_status(parts.status),
      m_connection(parts.connection),
      m_statusReader(parts.statusReader),
      m_flags(parts.flags),
      m_queue(parts.queue),
      m_volumes(parts.volumes),
      m_lists(parts.lists),
      m_kept(parts.kept),
      m_monitor(parts.monitor),
      m_snapshots(parts.snapshots),
      m_reader(parts.queue, parts.flags, parts.status),
      m_sender(parts.connection, parts.statusReader, parts.queue, parts.flags, parts.status) {}

// Both flags are cleared before the join, in the same order Failed uses, so the transfer threads
// are told to end before they are waited for.
ClonePass::~ClonePass() {
  m_flags.reading = 0;
  m_flags.sending = 0;
  JoinTransferThreads();
}

// ---- preparing a pass -------------------------------------------------------------------

bool ClonePass::Prepare(tagstCloneVolInfo* volbs, int n, bool syncing, bool initSnapshot) {
  // Rejects a zero, negative or too large count, or a null array, before any state changes, so the
  // previous pass's lists and volumes stay as they were.
  if (n <= 0 || n > static_cast<int>(kMaxCloneVolumes) || volbs == nullptr) {
    LOG_ERROR("numOfVolumes is NULL!");
    return false;
  }
  // Order matters: the current lists are kept and the current volumes become the previous ones
  // before Build replaces them. Migrate's MakeResumePlan later compares the two sets.
  KeepSyncLists();
  m_previousPassVolumes = m_passVolumes;
  m_previousPassWasSync = m_passIsSync;
  m_passVolumes.clear();
  m_passIsSync = syncing;
  // Each pass starts without RESET, so SendBeginSet repeats RESET only after this pass's
  // InternalSync sent one.
  m_resetSent = false;
  if (!m_volumes.Build(volbs, n)) return false;
  // Set only after Build succeeds; if Build fails, m_passVolumes stays empty.
  m_passVolumes = m_volumes.PassVolumes();
  if (syncing) {
    LOG_INFO("VLKC_STATUS_SYNCING");
  } else {
    LOG_INFO("VLKC_STATUS_RUNNING");
  }
  if (!m_status.BeginPass(syncing)) return false;
  return !initSnapshot || m_snapshots.Prepare(m_volumes);
}

// Builds one run list per volume from its valid blocks and stores the sum of their unit counts as
// the units to read. Each slot is set to null first, so if this volume fails, its slot holds no
// list, while earlier volumes keep theirs.
bool ClonePass::BuildRunLists() {
  uint64_t total = 0;
  for (uint32_t i = 0; i < m_volumes.Count(); ++i) {
    CloneVolume* volume = m_volumes.Volume(i);
    if (volume == nullptr) {
      LOG_ERROR("m_VolumeList[%u] is NULL", i);
      return false;
    }
    m_lists.Set(i, nullptr);
    auto* list = new (std::nothrow) RunLists::List();
    if (list == nullptr) {
      m_status.SetError(VLKC_MEMORY_ERROR);
      return false;
    }
    uint32_t count = 0;
    const int result = volume->GetValidBlocks(list, &count);
    // Only result 2 counts as success. A result of 1 latches a memory error and any other value is
    // only logged; in every failure case the unfilled list is deleted.
    if (result != 2) {
      delete list;
      if (result == 1) {
        m_status.SetError(VLKC_MEMORY_ERROR);
      } else {
        LOG_ERROR("GetValidBlocks error:%c", m_volumes.Record(i).pathname);
      }
      return false;
    }
    // The units are summed from the runs in 64 bits: the scan's own total is 32-bit.
    uint64_t units = 0;
    // For example, runs of 4,000,000,000 and 500,000,000 units sum to 4,500,000,000 here, which 32
    // bits cannot hold.
    for (tagValid_Cluster* run : *list) units += run->count;
    m_lists.Set(i, list);
    total += units;
  }
  // StoreUnitsToRead can refuse the total and fail the pass. The log reads the stored value back
  // and gives bytes as the total times kBytesPerCountedUnit.
  if (!m_status.StoreUnitsToRead(total)) return false;
  LOG_INFO("units to read %llu, total bytes %llu", static_cast<unsigned long long>(m_status.UnitsToRead()),
           static_cast<unsigned long long>(total * CloneStatusRecord::kBytesPerCountedUnit));
  return true;
}

// Keeps the lists together with the pass's volumes and the status reader's last position;
// PrepareChangeLists later resumes from that position.
void ClonePass::KeepSyncLists() { m_kept.Keep(m_lists, m_passVolumes, m_statusReader.LastPosition()); }

// Clearing m_syncPending along with the kept lists makes the next InternalSync ask the monitor for
// fresh change lists instead of reusing kept ones.
void ClonePass::DropSyncLists() {
  m_kept.Drop();
  m_syncPending = false;
}

// ---- control messages -------------------------------------------------------------------

bool ClonePass::SendControl(uint32_t message) {
  // BEGIN_VOLUME and SRC_STOP_CLONE go once per volume, carrying that volume's pathname and file
  // system type; any other message goes once with a plain control head.
  const bool perVolume = message == MSG_CTRL_BEGIN_VOLUME || message == MSG_CTRL_SRC_STOP_CLONE;
  const uint32_t head = MakeEncoderHead(false, kCloneHeadSize);
  const uint32_t count = perVolume ? m_volumes.Count() : 1;
  for (uint32_t i = 0; i < count; ++i) {
    stCloneHead control = MakeControlHead(message);
    if (perVolume) {
      CloneVolume* volume = m_volumes.Volume(i);
      if (volume == nullptr) {
        LOG_ERROR("m_VolumeList[%u] is NULL", i);
        return false;
      }
      control = MakeControlHead(message, m_volumes.Record(i).pathname, volume->m_fileSystemType);
    }
    uint8_t body[kCloneHeadSize];
    EncodeCloneHead(control, body);
    // A failed write ends the loop at once, so messages for earlier volumes may already have been
    // sent.
    if (!m_connection.Write(head, body, kCloneHeadSize, m_flags.sending != 0)) {
      LOG_ERROR("Send CMD[%u] error", message);
      return false;
    }
  }
  return true;
}

// The chain short-circuits: BEGIN_VOLUME for every volume, then BEGIN_DATA, then RESET only if
// this pass has sent one. The first failed send stops the rest.
bool ClonePass::SendBeginSet() {
  return SendControl(MSG_CTRL_BEGIN_VOLUME) && SendControl(MSG_CTRL_BEGIN_DATA) &&
         (!m_resetSent || SendControl(MSG_CTRL_RESET));
}

int ClonePass::SendBeginMessages() {
  // Set before the writes because SendControl hands this flag to each connection write.
  m_flags.sending = 1;
  if (SendBeginSet()) return VLKC_OK;
  // A repair sends the whole begin set on the new connection.
  if (m_connection.RepairNeeded() && Repair()) return VLKC_OK;
  return VLKC_SRC_SEND_CTRL_ERROR;
}

bool ClonePass::SendReset() {
  // Set before the send, so that if this send breaks and Repair resends the begin set, RESET is
  // included.
  m_resetSent = true;
  if (SendControl(MSG_CTRL_RESET)) return true;
  if (m_connection.RepairNeeded() && Repair()) return true;
  LOG_ERROR("SendCloneHead MSG_CTRL_RESET error");
  return false;
}

// Closes the volumes, latches the code in the status record and returns the same code for the
// caller to pass on.
int ClonePass::FailPass(int code) {
  m_volumes.Close();
  m_status.SetError(code);
  return code;
}

// ---- snapshots ----------------------------------------------------------------------------

int ClonePass::TakeSnapshot() {
  // A held set is reused. Only its devices are filled in, with no bitmap switch and no new
  // snapshot, so the monitor's current recording period goes on.
  if (m_snapshots.Held()) {
    LOG_INFO("breakTransport open m_psnapshotmgnt");
    if (!m_snapshots.FillDevices(m_volumes)) {
      m_status.SetError(VLKC_SRC_SNAPSHOT_ERROR);
      return VLKC_SRC_SNAPSHOT_ERROR;
    }
    return VLKC_OK;
  }
  return CreateSnapshot();
}

int ClonePass::CreateSnapshot() {
  // The writes recorded so far belong before the snapshot: a new recording
  // period starts with it.
  if (!m_monitor.SwitchBitmaps()) {
    m_status.SetError(VLKC_SRC_SNAPSHOT_ERROR);
    return VLKC_SRC_SNAPSHOT_ERROR;
  }
  if (!m_snapshots.Create()) {
    LOG_ERROR("CreateSnapshotAndStorageArea error");
    m_status.SetError(VLKC_SRC_SNAPSHOT_ERROR);
    return VLKC_SRC_SNAPSHOT_ERROR;
  }
  if (!m_snapshots.FillDevices(m_volumes)) {
    LOG_ERROR("GetSnapshotInfo error");
    m_status.SetError(VLKC_SRC_SNAPSHOT_ERROR);
    return VLKC_SRC_SNAPSHOT_ERROR;
  }
  // Tells the monitor whether any volume is NTFS. PrepareChangeLists later waits on this request
  // through WaitSnapshotCompleted.
  m_monitor.RequestSnapComplete(m_volumes.AnyNtfs());
  return VLKC_OK;
}

// ---- passes -------------------------------------------------------------------------------

int ClonePass::ReplicateInit(bool sync, bool snapshot, bool rerun) {
  // Opens the volumes, from the snapshot when one is used, before monitoring starts and the begin
  // messages go; a failed open latches its code without closing anything.
  const int opened = m_volumes.Open(snapshot);
  if (opened != VLKC_OK) {
    m_status.SetError(opened);
    return opened;
  }
  // On a rerun, monitoring that is already running is left alone.
  if (sync && (!rerun || !m_monitor.Running())) {
    if (!m_monitor.Start(m_volumes)) return FailPass(VLKC_SRC_MONITOR_ERROR);
  }
  if (SendBeginMessages() != VLKC_OK) {
    m_volumes.Close();
    m_status.SetError(VLKC_SRC_SEND_CTRL_ERROR);
    return VLKC_SRC_SEND_CTRL_ERROR;
  }
  if (Stopping()) return FailPass(VLKC_STOPPED);
  return VLKC_OK;
}

int ClonePass::Replicate(bool sync, bool snapshot, bool compress, bool rerun) {
  (void)compress;
  if (sync && rerun && !m_monitor.Running()) {
    // Writes made since the failed pass's snapshot were recorded by nothing:
    // this rerun reads a fresh snapshot taken once monitoring is on, and
    // sends everything.
    LOG_INFO("rerun starts write monitoring: fresh snapshot, nothing is skipped");
    // Deleting the held set makes TakeSnapshot below create a new snapshot instead of reusing the
    // failed pass's one.
    if (m_snapshots.Held()) m_snapshots.DeleteSet();
    m_resume = stResumePlan{};
  }
  bool monitorStarted = false;
  // Taken only for a sync pass with a snapshot, unless this is a rerun and monitoring already
  // runs. monitorStarted then keeps ReplicateInit from starting the monitor a second time.
  if (sync && snapshot && !(rerun && m_monitor.Running())) {
    // Monitoring starts before the snapshot, so no write between the two is missed.
    const int opened = m_volumes.Open(false);
    if (opened != VLKC_OK) return FailPass(opened);
    if (!m_monitor.Start(m_volumes)) return FailPass(VLKC_SRC_MONITOR_ERROR);
    monitorStarted = true;
  }
  if (snapshot) {
    const int taken = TakeSnapshot();
    if (taken != VLKC_OK) return taken;
    // Marking the set held lets a rerun of this pass reuse it through TakeSnapshot.
    m_snapshots.SetHeld();
  }
  // ReplicateInit opens the volumes again, this time from the snapshot when one was taken.
  const int begun = ReplicateInit(sync && !monitorStarted, snapshot, rerun);
  if (begun != VLKC_OK) return begun;
  if (!BuildRunLists()) return FailPass(VLKC_SRC_GET_VALID_BLOCK_ERROR);
  if (Stopping()) {
    m_volumes.Close();
    return VLKC_STOPPED;
  }
  return VLKC_OK;
}

int ClonePass::Migrate(tagstCloneVolInfo* volbs, uint32_t n, bool sync, bool snapshot, bool compress, bool rerun) {
  // Read before Prepare begins the new status pass, so a rerun resumes from the failed pass's last
  // reported position.
  const Position resumeFrom = rerun ? m_statusReader.LastPosition() : Position{};
  // A migration is always prepared as non-syncing; sync here only decides whether write monitoring
  // runs.
  if (!Prepare(volbs, static_cast<int>(n), false, true)) {
    m_status.SetError(VLKC_SRC_PREPARE_ERROR);
    return VLKC_SRC_PREPARE_ERROR;
  }
  m_resume = stResumePlan{};
  if (rerun) {
    // Only what the failed pass's receiver confirmed is skipped.
    std::string why;
    // After a sync pass, why is set and m_resume stays empty, so everything is sent. Otherwise
    // MakeResumePlan fills why when the previous and current volumes cannot be resumed.
    if (m_previousPassWasSync) {
      why = "the last pass was a synchronisation";
    } else {
      m_resume = MakeResumePlan(m_previousPassVolumes, m_passVolumes, resumeFrom, &why);
    }
    if (why.empty()) {
      LOG_INFO("rerun resumes at %c:%llu", resumeFrom.letter, static_cast<unsigned long long>(resumeFrom.cluster));
    } else {
      LOG_INFO("rerun sends everything: %s", why.c_str());
    }
  }
  m_syncing = false;
  m_flags.readDone = 0;
  m_compress = compress;
  // A held snapshot set feeds only a rerun of the pass that took it.
  if (!rerun && m_snapshots.Held()) m_snapshots.DeleteSet();

  const int replicated = Replicate(sync, snapshot, compress, rerun);
  if (replicated != VLKC_OK) return replicated;

  const int finished = TransferAndFinish(true);
  if (finished != VLKC_OK) {
    m_volumes.Close();
    return finished;
  }
  // Only a COMPLETED verdict deletes the snapshot and drops the lists. Any other verdict keeps
  // them for a rerun, though the call still returns 0.
  const bool done = m_status.ProcType() == VLKC_STATUS_COMPLETED;
  m_volumes.Close();
  if (snapshot && done) m_snapshots.DeleteSet();
  if (done) {
    // Every used cluster is on the target: pending change lists are moot.
    m_lists.DropAll();
    DropSyncLists();
  }
  return VLKC_OK;
}

int ClonePass::Sync(tagstCloneVolInfo* volbs, uint32_t n, bool internalSync, bool compress, bool snapshot) {
  if (!Prepare(volbs, static_cast<int>(n), true, true)) {
    m_status.SetError(VLKC_SRC_PREPARE_ERROR);
    return VLKC_SRC_PREPARE_ERROR;
  }
  m_compress = compress;
  // With false for sync and snapshot, ReplicateInit neither starts monitoring nor opens from a
  // snapshot; InternalSync reopens the volumes later.
  const int begun = ReplicateInit(false, false, true);
  if (begun != VLKC_OK) return begun;
  if (internalSync) {
    LOG_INFO("internal sync after migrate");
    const int prepared = InternalSync(snapshot);
    if (prepared != VLKC_OK) {
      m_volumes.Close();
      LOG_ERROR("Internal sync error");
      return prepared;
    }
  }
  // Without an internal sync, no data phase runs: only END_CLONE is sent and the verdict awaited.
  const int finished = TransferAndFinish(internalSync);
  if (finished != VLKC_OK) {
    m_volumes.Close();
    return finished;
  }
  const bool done = m_status.ProcType() == VLKC_STATUS_COMPLETED;
  m_volumes.Close();
  // A sync without internalSync leaves the snapshot and the lists in place even when the verdict
  // is COMPLETED.
  if (internalSync && snapshot && done) m_snapshots.DeleteSet();
  if (done && internalSync) {
    // The change lists go only when the receiver confirmed them.
    DropSyncLists();
    m_lists.DropAll();
  }
  return VLKC_OK;
}

// Ends both threads the same way the destructor does, then empties the queue so no block is left
// for a later phase, and latches VLKC_ERROR.
int ClonePass::Failed() {
  LOG_ERROR("exception");
  m_flags.reading = 0;
  m_flags.sending = 0;
  JoinTransferThreads();
  m_queue.Clear();
  m_status.SetError(VLKC_ERROR);
  return VLKC_ERROR;
}

int ClonePass::InternalSync(bool snapshot) {
  // Stays true when a later step fails; only ResetSyncing or a Migrate clears it.
  m_syncing = true;
  m_flags.sending = 1;
  if (!SendReset()) {
    m_status.SetError(VLKC_SRC_SEND_CTRL_ERROR);
    LOG_ERROR("SendRestCMDToDst Error");
    return VLKC_SRC_SEND_CTRL_ERROR;
  }
  m_flags.sending = 0;
  // A held set feeds only a resumed synchronisation.
  if (m_snapshots.Held() && !m_syncPending) m_snapshots.DeleteSet();
  if (snapshot) {
    const int taken = TakeSnapshot();
    if (taken != VLKC_OK) {
      LOG_ERROR("GetVolumeSnapshot Error");
      return taken;
    }
  }
  // Reopened only after the snapshot step, so the volumes read the snapshot just taken or reused.
  const int opened = m_volumes.Open(snapshot);
  if (opened != VLKC_OK) {
    m_status.SetError(opened);
    return opened;
  }
  // Change lists can come only from a monitor that is already running; this pass never starts one.
  if (!m_monitor.Running()) {
    LOG_ERROR("write monitoring is not running");
    m_status.SetError(VLKC_SRC_MONITOR_ERROR);
    return VLKC_SRC_MONITOR_ERROR;
  }
  return PrepareChangeLists(snapshot);
}

int ClonePass::PrepareChangeLists(bool snapshot) {
  // A pending sync reuses the kept lists. The plan comes from the kept volumes and position, the
  // lists go back into m_lists, and the units to read are restored from SyncUnitsKept, without
  // asking the monitor.
  if (m_syncPending) {
    const Position resumeFrom = m_kept.position();
    std::string why;
    m_resume = MakeResumePlan(m_kept.volumes(), m_passVolumes, resumeFrom, &why);
    if (why.empty()) {
      LOG_INFO("resuming the pending synchronisation at %c:%llu", resumeFrom.letter,
               static_cast<unsigned long long>(resumeFrom.cluster));
    } else {
      LOG_INFO("the pending synchronisation is sent whole: %s", why.c_str());
    }
    m_kept.Give(m_volumes, m_passVolumes, m_lists);
    m_status.SetUnitsToRead(m_status.SyncUnitsKept());
    return VLKC_OK;
  }
  // On the fresh path, the last position is cleared and the plan emptied, so nothing is skipped.
  m_statusReader.ClearLastPosition();
  m_resume = stResumePlan{};
  // Waits only for a snapshot this sync created. A held set is reused without waiting for snap
  // completion.
  if (snapshot && !m_snapshots.Held()) {
    if (!m_monitor.WaitSnapshotCompleted()) {
      m_status.SetError(VLKC_SRC_SYNC_DATA_ERROR);
      return VLKC_SRC_SYNC_DATA_ERROR;
    }
    m_snapshots.SetHeld();
  }
  if (!m_monitor.ChangeLists(m_volumes, m_lists, m_status)) {
    LOG_ERROR("GetSyncData error");
    m_status.SetError(VLKC_SRC_SYNC_DATA_ERROR);
    return VLKC_SRC_SYNC_DATA_ERROR;
  }
  // Set only once the change lists exist; DropSyncLists clears it after a completed verdict.
  m_syncPending = true;
  return VLKC_OK;
}

// ---- data phases, verdict and repair ------------------------------------------------------

int ClonePass::TransferAndFinish(bool withData) {
  // Each repair restarts the loop. For example, if the data phase succeeds but the END_CLONE write
  // breaks and Repair succeeds, the data phase runs again from the receiver's resume position
  // before END_CLONE is resent.
  for (;;) {
    if (withData) {
      const int phase = RunDataPhase();
      if (phase != VLKC_OK) return phase;
    }
    m_state.Enter(ClonePassState::State::kVerdict);
    m_flags.sending = 1;
    if (!SendControl(MSG_CTRL_END_CLONE)) {
      if (m_connection.RepairNeeded() && Repair()) continue;
      m_flags.sending = 0;
      if (Stopping()) return VLKC_STOPPED;
      LOG_ERROR("SendCloneHead MSG_CTRL_END_CLONE error");
      m_status.SetError(VLKC_SRC_SEND_CTRL_ERROR);
      return VLKC_SRC_SEND_CTRL_ERROR;
    }
    m_flags.sending = 0;
    bool repaired = false;
    const int verdict = WaitForVerdict(&repaired);
    if (repaired) continue;
    return verdict;
  }
}

// Each iteration is one data phase: start both threads, join them, then empty the queue so a
// repeated phase starts empty. The repair flag is cleared first, so only breaks within this phase
// trigger a repair.
int ClonePass::RunDataPhase() {
  for (;;) {
    if (Stopping()) return VLKC_STOPPED;
    m_state.Enter(ClonePassState::State::kData);
    m_connection.ClearRepairNeeded();
    m_flags.readDone = 0;
    m_status.ClearUnitsRead();
    StartTransferThreads();
    JoinTransferThreads();
    m_queue.Clear();
    if (Stopping()) {
      LOG_INFO("Return STOP");
      return VLKC_STOPPED;
    }
    // A needed repair is checked before the status record's error, so a broken stream is retried
    // rather than reported.
    if (m_connection.RepairNeeded()) {
      if (Repair()) continue;
      m_status.SetError(VLKC_SRC_SEND_DATA_ERROR);
      return VLKC_ERROR;
    }
    if (m_status.ProcType() == VLKC_STATUS_ERROR) {
      LOG_ERROR("Execute Error");
      return VLKC_ERROR;
    }
    // The poller sees the full count and the baseline together.
    m_status.DataPhaseDone();
    return VLKC_OK;
  }
}

int ClonePass::WaitForVerdict(bool* repaired) {
  *repaired = false;
  // Polls every pollMs until the status reader ends. A stop during the wait also returns 0.
  while (m_statusReader.Running()) {
    if (Stopping()) return VLKC_OK;
    // A break counts only when the reader's broken generation equals the connection's current one,
    // so a break on an older, already repaired connection is ignored.
    if (m_statusReader.BrokenGeneration() == m_connection.Generation() && m_statusReader.Running()) {
      // The stream broke before the verdict: repair and send again from the
      // receiver's position.
      LOG_ERROR("connection lost before the receiver's verdict");
      if (Repair()) {
        *repaired = true;
        return VLKC_OK;
      }
      m_status.SetError(VLKC_SRC_SEND_DATA_ERROR);
      return VLKC_ERROR;
    }
    SleepMs(Settings().pollMs.load());
  }
  return VLKC_OK;
}

bool ClonePass::Repair() {
  // The current state is saved to return to after the repair; if kRepairing cannot be entered, no
  // repair is tried.
  const ClonePassState::State from = m_state.Get();
  if (!m_state.Enter(ClonePassState::State::kRepairing)) return false;
  m_flags.sending = 1;  // the pass's thread writes again after the repair
  auto sendSideRuns = [&] { return m_flags.sending.load() != 0; };
  // Each iteration is one reconnect. The loop ends when Reconnect fails, a stop is requested, or a
  // break below exits it.
  while (!Stopping() && m_connection.Reconnect(sendSideRuns)) {
    const uint64_t generation = m_connection.Generation();
    auto waiting = [&] {
      return m_statusReader.StatusGeneration() != generation && m_connection.ReconnectAllowed() && !Stopping() &&
             m_statusReader.Running();
    };
    // Waits up to firstStatusWaitMs for a status carrying the new generation, ending early on a
    // stop, a refusal, or the end of the reader.
    SleepWhile(Settings().firstStatusWaitMs.load(), waiting);
    if (m_statusReader.StatusGeneration() != generation) {
      if (!m_connection.ReconnectAllowed() || Stopping() || !m_statusReader.Running()) break;
      LOG_ERROR("no status on the new connection");
      continue;
    }
    if (!m_connection.ReconnectAllowed()) break;  // the receiver reported an error
    const Position resumeFrom = m_statusReader.FirstPosition();
    std::string why;
    // Both volume arguments are the current pass's, so the plan differs from a full send only by
    // the receiver's first position.
    m_resume = MakeResumePlan(m_passVolumes, m_passVolumes, resumeFrom, &why);
    // The receiver's sign that the stream restarts: the begin messages come
    // first on the new connection, uncompressed, and the codec starts afresh.
    m_sender.RestartStream();
    if (!SendBeginSet()) {
      // If the resend breaks again, the loop tries another reconnect.
      if (m_connection.RepairNeeded() && !Stopping()) continue;
      break;
    }
    LOG_INFO("connection repaired (%d); resuming at %c:%llu", m_connection.Retries(), resumeFrom.letter,
             static_cast<unsigned long long>(resumeFrom.cluster));
    // Returns to the saved state; the result of that Enter is the repair's result.
    return m_state.Enter(from);
  }
  m_flags.sending = 0;
  return false;
}

void ClonePass::StartTransferThreads() {
  // The flags are set before the workers and threads start. On a start failure, readDone becomes 1
  // and VLKC_ERROR is latched, which RunDataPhase sees after its join.
  m_flags.sending = 1;
  m_flags.reading = 1;
  if (!m_sender.StartWorkers(m_compress)) {
    LOG_ERROR("thread create fail");
    m_flags.sending = 0;
    m_flags.reading = 0;
    m_flags.readDone = 1;
    m_status.SetError(VLKC_ERROR);
    return;
  }
  // If the send thread starts but creating the read thread throws, the send thread stays joinable,
  // and JoinTransferThreads waits for it once the flags are cleared.
  try {
    m_sendThread = std::thread([this] { m_sender.Run(m_compress); });
    m_readThread = std::thread([this] {
      m_reader.Run(m_volumes.Volumes(), m_volumes.Count(), m_lists, m_resume, m_syncing.load());
    });
  } catch (...) {
    LOG_ERROR("thread create fail");
    m_flags.sending = 0;
    m_flags.reading = 0;
    m_flags.readDone = 1;
    m_status.SetError(VLKC_ERROR);
  }
}

// The read thread is joined first, then the send thread, then the workers are stopped. The
// joinable checks make a second call skip the joins.
void ClonePass::JoinTransferThreads() {
  if (m_readThread.joinable()) m_readThread.join();
  if (m_sendThread.joinable()) m_sendThread.join();
  m_sender.StopWorkers();
}
