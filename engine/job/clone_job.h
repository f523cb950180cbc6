// CNTFSCloneSrc: the engine's one object per migration, the face the
// exported interface uses. It connects to the receiver, runs migration
// passes, reruns and synchronisation passes, keeps the status record callers
// poll, and is stopped and torn down by the exported interface. The work is
// done by its parts, each a class of its own:
//   CloneStatusRecord  the status record and the counters of its percent
//   ClonePassState     the pass's state (idle, connecting, begin, data,
//                      repairing, verdict, stopping, done, failed)
//   CloneConnection    the stream, its reconnection and message writing
//   StatusReader       the thread reading the receiver's statuses and the
//                      positions it reports
//   ClonePass          the passes themselves, with the reader and the sender
//   SourceVolumes, RunLists, KeptSyncLists, JobMonitor, JobSnapshots
//                      the pass's volumes, run lists, the change lists kept
//                      between passes, write monitoring and snapshot sets
//
// Threads: a pass (StartCloneJob, ExtraSync) runs on its caller's thread and
// blocks. The job's own threads: the status reader (from InitSocketStream
// until 2001, an error status, a stop or the teardown) and, during a data
// phase, the reader and the sender. GetCloneStatus, the counters and
// StopCloneJob may be called from any other thread.
//
// Ownership: the job owns its parts; pool blocks are lent by the
// process-wide pool and always given back. DestroyCloneSrc joins every
// thread before it frees anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "block_queue.h"
#include "clone_connection.h"
#include "clone_pass.h"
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

class CNTFSCloneSrc {
 public:
  CNTFSCloneSrc();
  virtual ~CNTFSCloneSrc();
  CNTFSCloneSrc(const CNTFSCloneSrc&) = delete;
  CNTFSCloneSrc& operator=(const CNTFSCloneSrc&) = delete;

  // 0; 5 (block pool); 1000 (allocation or encoder); 1, changing nothing,
  // while a pass of this job still runs.
  int InitCloneSrc(bool isReRunOrSync);
  // 0 once the receiver's first status arrived on the new connection; 1006
  // (not initialised, stream or connection, or no status within
  // Settings().connectStatusWaitMs); 6 (thread); 2 when StopCloneJob or
  // DestroyCloneSrc on another thread ended the connect.
  int InitSocketStream(const char* szServerIP, const char* password, bool encrypt);
  // One migration pass or rerun; blocks until the receiver's verdict. 0 when
  // the pass ended (the status record tells the outcome), else its code.
  int StartCloneJob(tagstCloneVolInfo* volbs, uint32_t numOfVolumes, bool sync, bool bSnapshot, bool compress,
                    bool ReRun);
  // One synchronisation pass; 0 or a failure code.
  int ExtraSync(tagstCloneVolInfo* volbs, uint32_t numOfVolumes, bool internalSync, bool compress, bool bSnapshot);
  // From another thread: ends the pass or the connect, tells the receiver,
  // tears the connection down. 0; 1007 (stop message not sent); 1 when the
  // pass or the connect did not leave within the bound (the teardown is then
  // left to DestroyCloneSrc).
  int StopCloneJob();
  bool GetCloneStatus(stCloneStatus* out) { return m_status.Get(out); }
  // Latches `code` (the first one stays) and sets the error state.
  bool SetErrCode(int code) { return m_status.SetError(code); }
  // Joins every thread, then frees what the job holds; may run twice. A pass
  // or a connect still running is asked to stop and waited for (bounded);
  // false, with nothing freed, when it did not leave.
  bool DestroyCloneSrc(bool bFull, bool bDeleteSnapshot);
  // Whether a pass (StartCloneJob, ExtraSync) still runs on this job.
  bool PassRunning() const { return m_state.PassRunning(); }
  // Opens the volumes live and starts write monitoring (nt_check_monitor).
  bool CheckStartMonitorVolumes(tagstCloneVolInfo* volbs, int n);

  void SetNoticeSnapshot(bool value) { m_noticeSnapshot = value; }
  void SetStopSync(bool value) { m_stopSync = value; }
  bool IsWaitSnapshot() const { return m_waitSnapshot != 0; }
  bool GetSyncing() const { return m_pass.Syncing(); }
  uint64_t GetTotalSize() const { return m_status.TotalBytes(); }
  uint64_t GetReplicateSize() const { return m_status.ReadBytes(); }
  // Whether this job's write monitor runs.
  bool MonitorRunning() const { return m_monitor.Running(); }
  // Whether any job of the process has its write monitor running.
  static bool AnyMonitorRunning() { return JobMonitor::AnyRunning(); }

  // Tests and tools: the folder of the TLS files (default: beside the program).
  void SetConfigDir(const std::string& folder) { m_configDir = folder; }

  // Percent rules of the status record.
  static int32_t RunningPercent(uint64_t unitsRead, uint64_t unitsToRead, bool baseline) {
    return CloneStatusRecord::RunningPercent(unitsRead, unitsToRead, baseline);
  }
  static int32_t SyncPercent(uint64_t unitsRead, uint64_t syncUnits) {
    return CloneStatusRecord::SyncPercent(unitsRead, syncUnits);
  }

 private:
  // InitSocketStream's work between entering and leaving the connecting
  // state: a new stream, its connect, the status reader and the wait for the
  // first status. Its result stands unless a stop came meanwhile.
  int Connect(const char* szServerIP, const char* password, bool encrypt);
  // Says MSG_CTRL_SRC_STOP_CLONE for every volume; true once the receiver
  // answered it (or, without a status reader, once it was written). Writes
  // it on a new connection when the current one leaves it unanswered.
  bool SendStopToReceiver(uint32_t answerWaitMs);
  // Waits (bounded by the stop settings) for a stopping pass to leave; shuts
  // the stream down after the wake bound so a blocked write returns.
  bool WaitPassLeft();
  // Waits (bounded by the stop settings) for a stopped connect to leave,
  // shutting its stream down at every step so that its socket wait ends.
  bool WaitConnectLeft();
  // Stops the status reader and the transfer threads (their flags cleared,
  // the stream shut to wake a blocked write) and joins them.
  void StopAndJoinThreads();
  // A status the receiver reported: the error ends the pass (unless it is
  // being stopped anyway).
  void ReceiverFailed(uint32_t code);

  ClonePassState m_state;  // the pass's state: asked by every thread
  CloneStatusRecord m_status;
  CloneConnection m_connection;
  StatusReader m_statusReader;
  TransferFlags m_flags;
  BlockQueue m_queue;
  SourceVolumes m_volumes;
  RunLists m_lists;
  KeptSyncLists m_kept;
  JobMonitor m_monitor;
  JobSnapshots m_snapshots;
  ClonePass m_pass;  // after every part it works with

  std::atomic<int> m_init{0};
  int m_noticeSnapshot = 0;
  int m_waitSnapshot = 0;
  int m_stopSync = 0;
  std::string m_configDir;
};
