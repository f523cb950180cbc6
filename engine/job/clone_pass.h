// ClonePass: runs a clone job's passes on the caller's thread: a migration
// pass or its rerun, and a synchronisation pass (with or without its
// internal synchronisation). A pass prepares its volumes, snapshot and run
// lists, sends the begin messages, runs data phases (the reader and the
// sender threads over the run lists) and sends END_CLONE, then waits for
// the receiver's verdict; a broken stream is repaired (reconnected, the
// begin messages sent again, the data resumed from the position the
// receiver reports on the new connection) up to the connection's bound.
// Every phase goes through the job's ClonePassState.
//
// Ownership: the pass owns the reader, the sender and their threads; the
// job owns every other part and outlives the pass. Threads: the pass's
// calls run on the pass's thread, and the teardown's (JoinTransferThreads,
// KeepSyncLists, DropSyncLists) only once no pass runs. Syncing() may be
// asked from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "block_plan.h"
#include "block_queue.h"
#include "block_reader.h"
#include "block_sender.h"
#include "clone_connection.h"
#include "clone_records.h"
#include "clone_status.h"
#include "job_monitor.h"
#include "job_snapshots.h"
#include "kept_sync_lists.h"
#include "pass_state.h"
#include "run_lists.h"
#include "source_volumes.h"
#include "status_reader.h"
#include "transfer_flags.h"

class ClonePass {
 public:
  // The job's parts the pass works with; each outlives the pass.
  struct Parts {
    ClonePassState& state;
    CloneStatusRecord& status;
    CloneConnection& connection;
    StatusReader& statusReader;
    TransferFlags& flags;
    BlockQueue& queue;
    SourceVolumes& volumes;
    RunLists& lists;
    KeptSyncLists& kept;
    JobMonitor& monitor;
    JobSnapshots& snapshots;
  };

  explicit ClonePass(const Parts& parts);
  ~ClonePass();  // joins the transfer threads
  ClonePass(const ClonePass&) = delete;
  ClonePass& operator=(const ClonePass&) = delete;

  BlockSender& sender() { return m_sender; }

  // One migration pass or a rerun, until the receiver's verdict: 0 when the
  // pass ended (the status record tells the outcome), else its code.
  int Migrate(tagstCloneVolInfo* volbs, uint32_t n, bool sync, bool snapshot, bool compress, bool rerun);
  // One synchronisation pass: 0 or a failure code.
  int Sync(tagstCloneVolInfo* volbs, uint32_t n, bool internalSync, bool compress, bool snapshot);
  // What a pass does with an exception: ends its threads, latches 1.
  int Failed();

  // Builds the pass's volumes from the caller's array, keeps the previous
  // pass's change lists and volumes, begins the status record's pass and,
  // with `initSnapshot`, hands the volumes to the snapshot manager.
  bool Prepare(tagstCloneVolInfo* volbs, int n, bool syncing, bool initSnapshot);
  // One control message; BEGIN_VOLUME and SRC_STOP_CLONE once per volume.
  bool SendControl(uint32_t message);

  void JoinTransferThreads();
  bool TransferThreadsJoinable() const { return m_readThread.joinable() || m_sendThread.joinable(); }
  // The change lists of the pass, kept for a resumed synchronisation.
  void KeepSyncLists();
  // No synchronisation is pending any more: its kept lists go.
  void DropSyncLists();
  bool Syncing() const { return m_syncing.load(); }
  // A new initialisation of the job: no synchronisation stage runs.
  void ResetSyncing() { m_syncing = false; }

 private:
  int Replicate(bool sync, bool snapshot, bool compress, bool rerun);
  int ReplicateInit(bool sync, bool snapshot, bool rerun);
  bool BuildRunLists();
  int InternalSync(bool snapshot);
  int PrepareChangeLists(bool snapshot);
  int TakeSnapshot();
  int CreateSnapshot();
  // The begin messages the pass has sent so far (BEGIN_VOLUME for each
  // volume, BEGIN_DATA, RESET when it was sent); no repair.
  bool SendBeginSet();
  // Begin messages, repaired as a whole when the stream breaks.
  int SendBeginMessages();
  bool SendReset();
  // Data phases, repeated after each repair; then END_CLONE and the wait
  // for the verdict, repaired the same way. 0 when the verdict came (or the
  // pass was stopped while waiting for it), else the pass's code.
  int TransferAndFinish(bool withData);
  int RunDataPhase();
  // Waits for the status reader to end; repairs a stream that breaks before
  // the verdict. 0, or 1 when the wait cannot go on.
  int WaitForVerdict(bool* repaired);
  // Reconnects after a broken write, waits for the receiver's first status
  // on the new connection and takes the resume plan from it, then sends
  // the begin messages again and restarts the codec. False when no repair
  // is left or possible.
  bool Repair();
  void StartTransferThreads();
  int FailPass(int code);
  bool Stopping() const { return m_state.Stopping(); }

  ClonePassState& m_state;
  CloneStatusRecord& m_status;
  CloneConnection& m_connection;
  StatusReader& m_statusReader;
  TransferFlags& m_flags;
  BlockQueue& m_queue;
  SourceVolumes& m_volumes;
  RunLists& m_lists;
  KeptSyncLists& m_kept;
  JobMonitor& m_monitor;
  JobSnapshots& m_snapshots;
  BlockReader m_reader;
  BlockSender m_sender;
  std::thread m_readThread;
  std::thread m_sendThread;

  stResumePlan m_resume;  // read by the reader; written by the pass's thread between data phases
  std::vector<stPassVolume> m_passVolumes;          // the current (or last) pass's volumes
  std::vector<stPassVolume> m_previousPassVolumes;  // those of the pass before it
  bool m_previousPassWasSync = false;
  bool m_passIsSync = false;
  bool m_resetSent = false;  // this pass sent RESET: a repair sends it again
  bool m_compress = false;
  std::atomic<bool> m_syncPending{false};  // a synchronisation's change lists wait for the receiver's confirmation
  std::atomic<bool> m_syncing{false};
};
