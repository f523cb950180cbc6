// CNTFSCloneSrc: the engine's one object per migration. It connects to the
// receiver, runs migration passes, reruns and synchronisation passes, keeps
// the status record callers poll and the resume position the receiver
// reports, and is stopped and torn down by the exported interface.
//
// Threads: a pass (StartCloneJob, ExtraSync) runs on its caller's thread and
// blocks. The job's own threads: the status receiver (from InitSocketStream
// until 2001, an error status, a stop or the teardown) and, during a data
// phase, the reader and the sender. GetCloneStatus, the counters and
// StopCloneJob may be called from any other thread. The pass's state (idle,
// connecting, begin messages, data, repairing, waiting for the verdict,
// stopping, done, failed) lives in m_state, one class with one lock that
// every thread asks. The running flags keep their meaning: bReadThread the
// reader runs; bSendThread the send side runs (the sender thread, or the
// pass's thread writing control messages), and nothing is written without
// it. replicate prepares a migration pass (snapshot, begin messages, run
// lists); the data phase, which a repair may repeat, is RunDataPhase. Flags
// polled across threads are atomic; m_hMutex guards the status record and
// the counters the status poller reads.
//
// Ownership: the job owns its stream, volumes, run lists, records, queue
// nodes, codec state, compression workers and output buffers; pool blocks
// are lent by the process-wide pool and always given back. DestroyCloneSrc
// joins every thread before it frees anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_plan.h"
#include "clone_records.h"
#include "clone_vol_record.h"
#include "compress_workers.h"
#include "clone_volume.h"
#include "memory_pool.h"
#include "pass_state.h"
#include "protocol.h"
#include "slist.h"
#include "valid_cluster.h"
#include "vol_buffer.h"
#include "vsocket.h"
#include "wake_signal.h"
#include "win_types.h"

class ZqMonitorVol;
class CSnapshotMgnt;

constexpr uint32_t kCompressedBufSize = 0x4000020;  // the largest compressed body: RealSize + codec stream
// Room of one output buffer: RealSize and the codec stream of the largest
// block; 0 when no bound fits.
inline uint64_t CompressSlotSize() {
  const uint32_t bound = KzpParallelEncoder::MaxSize(MAX_DATA_BUF_SIZE);
  return bound == 0 ? 0 : kRealSizeSize + static_cast<uint64_t>(bound);
}
constexpr int kMaxRetryTimes = 10;                  // repairs per job initialisation
constexpr uint64_t kBytesPerCountedUnit = 4096;     // the size queries count every unit as 4 KiB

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
  // Settings().connectStatusWaitMs); 6 (thread).
  int InitSocketStream(const char* szServerIP, const char* password, bool encrypt);
  // One migration pass or rerun; blocks until the receiver's verdict. 0 when
  // the pass ended (the status record tells the outcome), else its code.
  int StartCloneJob(tagstCloneVolInfo* volbs, uint32_t numOfVolumes, bool sync, bool bSnapshot, bool compress,
                    bool ReRun);
  // One synchronisation pass; 0 or a failure code.
  int ExtraSync(tagstCloneVolInfo* volbs, uint32_t numOfVolumes, bool internalSync, bool compress, bool bSnapshot);
  // From another thread: ends the pass, tells the receiver, tears the
  // connection down. 0; 1007 (stop message not sent); 1 when the pass did not
  // leave within the bound (the teardown is then left to DestroyCloneSrc).
  int StopCloneJob();
  bool GetCloneStatus(stCloneStatus* out);
  // Latches `code` (the first one stays) and sets the error state.
  bool SetErrCode(int code);
  // Joins every thread, then frees what the job holds; may run twice. A pass
  // still running is asked to stop and waited for (bounded); false, with
  // nothing freed, when it did not leave.
  bool DestroyCloneSrc(bool bFull, bool bDeleteSnapshot);
  // Whether a pass (StartCloneJob, ExtraSync) still runs on this job.
  bool PassRunning() const { return m_state.PassRunning(); }
  // Opens the volumes live and starts write monitoring (nt_check_monitor).
  bool CheckStartMonitorVolumes(tagstCloneVolInfo* volbs, int n);

  void SetNoticeSnapshot(bool value) { m_noticeSnapshot = value; }
  void SetStopSync(bool value) { m_stopSync = value; }
  bool IsWaitSnapshot() const { return m_waitSnapshot != 0; }
  bool GetSyncing() const { return m_syncing.load(); }
  uint64_t GetTotalSize() const { return m_unitsToRead.load() * kBytesPerCountedUnit; }
  uint64_t GetReplicateSize() const { return m_unitsRead.load() * kBytesPerCountedUnit; }
  // Whether this job's write monitor runs.
  bool MonitorRunning() const;
  // Whether any job of the process has its write monitor running.
  static bool AnyMonitorRunning();

  // Tests and tools: the folder of the TLS files (default: beside the program).
  void SetConfigDir(const std::string& folder) { m_configDir = folder; }

  // Percent rules of the status record (single precision, as the status
  // callers have always seen them).
  static int32_t RunningPercent(uint64_t unitsRead, uint64_t unitsToRead, bool baseline);
  static int32_t SyncPercent(uint64_t unitsRead, uint64_t syncUnits);

 private:
  // ---- passes (clone_job.cpp)
  bool PrepareCloneJob(tagstCloneVolInfo* volbs, int n, bool syncing, bool initSnapshot);
  bool SetCloneVolInfo(const tagstCloneVolInfo* volbs, int i);
  int OpenSrcVolumes(bool bSnapshot);
  int replicate(bool sync, bool bSnapshot, bool compress, bool ReRun);
  int replicateinit(bool sync, bool bSnapshot, bool compress, bool ReRun);
  bool GetValidBlock();
  int InternalSyncAfterMigrat(bool bSnapshot);
  int initvolumeinfo(bool bSnapshot);
  bool SendCloneHead(uint32_t msgval);
  bool SendRestCMDToDst();
  void CloseSrcVolumes(bool deleteSnapshot);
  int FailPass(int code);
  // What a pass does with an exception: ends its threads, latches 1.
  int PassException();
  void DropRunLists();
  // Synchronisation change lists outlive their pass until the receiver
  // confirmed them, keyed by letter and source path with the position the
  // receiver reported for them. Keep moves the pass's lists there; Take gives
  // the current pass the kept lists of its volumes.
  void KeepSyncLists();
  void TakeKeptSyncLists();
  void DropKeptSyncLists();
  // The volumes of the prepared pass, in its order.
  std::vector<stPassVolume> PassVolumes() const;
  // Sends the begin messages the pass has sent so far (BEGIN_VOLUME for each
  // volume, BEGIN_DATA, RESET when it was sent); no repair.
  bool SendBeginSet();
  // Begin messages, repaired as a whole when the stream breaks.
  int SendBeginMessages();
  // Reader and sender over the run lists from m_resume, repeated after each
  // repair; then END_CLONE and the wait for the receiver's verdict, repaired
  // the same way. 0 when the verdict came (or the pass was stopped while
  // waiting for it), else the pass's code.
  int TransferAndFinish(bool withData);
  int RunDataPhase();
  // Waits for the status receiver to end; repairs a stream that breaks
  // before the verdict. 0, or 1 when the wait cannot go on.
  int WaitForVerdict(bool* repaired);
  void SetProcType(int32_t procType);
  // The counters the status poller reads, stored under the status lock.
  void StoreSyncUnits(uint64_t units);
  uint64_t SyncUnitsKept();
  int32_t ProcType();
  bool PassLeft() const { return !m_state.PassRunning(); }
  bool Stopping() const { return m_state.Stopping(); }
  // Waits (bounded by the stop settings) for a stopping pass to leave; shuts
  // the stream down after the wake bound so a blocked write returns.
  // Says MSG_CTRL_SRC_STOP_CLONE for every volume; true once the receiver
  // answered it (or, without a status reader, once it was written). Writes
  // it on a new connection when the current one leaves it unanswered.
  bool SendStopToReceiver(uint32_t answerWaitMs);
  bool WaitPassLeft();

  // ---- snapshots and monitoring
  int GetVolumeSnapshot();
  int CreateVolumeSnapshot();
  bool GetSnapshotVolName();
  bool StartMonitorVolumes();
  bool GetSyncData();
  void DeleteSnapshotSet();
  bool CreateSnapshotManager();
  void DeleteSnapshotManager();
  bool CreateMonitor();
  // Stops monitoring and deletes the monitor.
  void StopMonitor();
  // This job's monitor no longer counts as started for the process.
  void ForgetMonitorStart();
  // Waits (bounded) for the monitor's acknowledgement that the snapshot is complete.
  bool WaitSnapshotCompleted();

  // ---- status receiver (clone_job.cpp)
  void RecvDataThreadEntry();
  void HandleStatus(const stCloneHead& status, uint64_t generation);
  void StopRecvThread();

  // ---- reader and sender (block_reader.cpp, block_sender.cpp)
  void ReadVolumeThreadEntry();
  bool ReadValidBlockList(CloneVolume* volume, int volumeIndex, CSList<tagValid_Cluster>* list, uint32_t maxPerBlock);
  enum class BlockRead { kQueued, kStopped, kFailed };
  BlockRead ReadOneBlock(CloneVolume* volume, const stBlock& block, uint32_t unitSize);
  void SenderThreadEntry();
  bool SendHeadAndData(const uint32_t* head, const void* body, uint32_t size);
  // One write of a message part ("head" or "data"); a network error asks for a repair.
  bool WritePart(const void* bytes, uint32_t size, const char* what);
  bool SendNode(stCloneDataNode* node);
  // A compressed pass: begins compressing the next block into a free output
  // buffer; writes the oldest block once compressed. False ends the sender.
  bool BeginCompressing(stCloneDataNode* node);
  bool SendOldestCompressed();
  // Cancels the workers and returns the blocks still in compression.
  void DropCompressing();
  // A message could not be written: stops the reader; latches 1008 unless
  // a repair or a stop takes over. Returns false.
  bool SendFailed();
  void ClearQueue();
  void FreeNode(stCloneDataNode* node);
  // Reconnects after a broken write: pause, reconnect, wait for the
  // receiver's first status on the new connection and take the resume plan
  // from it, then send the begin messages again and restart the encoder.
  // False when no repair is left or possible.
  bool Repair();
  // Reconnects without waiting for a status (stop messages).
  bool Reconnect();
  void StartTransferThreads();
  void JoinTransferThreads();

  // init flag and pass flags
  std::atomic<int> m_init{0};
  std::atomic<int> m_compress{0};
  std::atomic<int> retry_times{0};
  std::atomic<int> bReconnect{1};
  std::atomic<int> m_snapshotHeld{0};
  std::atomic<int> baseline{0};
  int m_noticeSnapshot = 0;
  int m_waitSnapshot = 0;
  int m_stopSync = 0;
  std::thread hRecvThread;
  std::atomic<int> m_recvRunning{0};
  uint32_t m_dwTotalCloneVolNum = 0;
  std::atomic<uint64_t> LastLCN{0};
  std::atomic<char> LastvolPathName{'['};
  char m_resumeLetter = '[';
  uint64_t StartLCN = 0;
  stResumePlan m_resume;              // read by the reader; written by the pass thread between data phases
  std::vector<stPassVolume> m_passVolumes;          // the current (or last) pass's volumes
  std::vector<stPassVolume> m_previousPassVolumes;  // those of the pass before it
  bool m_previousPassWasSync = false;
  bool m_passIsSync = false;
  bool m_resetSent = false;       // this pass sent RESET: a repair sends it again
  bool m_listsAreSync = false;    // m_pValidClusterList holds change lists
  struct KeptSync {
    std::vector<stPassVolume> volumes;
    std::vector<CSList<tagValid_Cluster>*> lists;  // owned, by index of `volumes`
    char letter = '[';
    uint64_t lcn = 0;
  } m_kept;
  std::atomic<int> m_syncPending{0};
  std::atomic<uint64_t> m_unitsRead{0};
  std::atomic<uint64_t> m_unitsToRead{0};
  uint64_t m_totalBytes = 0;
  std::atomic<uint64_t> m_syncUnits{0};
  uint64_t m_syncUnitsKept = 0;  // guarded by m_hMutex
  ZqMonitorVol* m_pZqMonitorVol = nullptr;
  std::atomic<bool> m_monitorStarted{false};  // the monitor was started with volumes (driver loaded)
  stCloneStatus* m_pstcloneStaus = nullptr;
  HANDLE m_hMutex = nullptr;
  CloneVolume* m_VolumeList[kMaxCloneVolumes] = {};
  CSList<tagValid_Cluster>* m_pValidClusterList[kMaxCloneVolumes] = {};
  stCloneVolRecord* m_pstCloneVolInfo = nullptr;
  VSocket* m_pVSocket = nullptr;
  CSnapshotMgnt* m_psnapshotmgnt = nullptr;
  // Compressed passes: the stream's state, begun by the sender and reset by
  // the pass thread between data phases; two output buffers, so the workers
  // compress the next block while the sender writes one; the sender's alone
  // (m_slots, m_firstSlot, m_slotsInUse) apart from the tickets' counts,
  // which the workers' lock guards.
  struct CompressSlot {
    char* buffer = nullptr;           // owned: RealSize, then the codec stream of one block
    CompressTicket ticket;
    stCloneDataNode* node = nullptr;  // the block compressed into it, until written or dropped
  };
  std::unique_ptr<KzpParallelEncoder> m_encoder;
  CompressSlot m_slots[2];
  uint32_t m_firstSlot = 0;   // the oldest block in compression
  uint32_t m_slotsInUse = 0;
  uint32_t m_slotDepth = 1;   // blocks in compression at once: 2 with worker threads
  KzpEncoderWorker m_senderWorker;
  CompressWorkers m_workers;  // started and stopped with the data phase's threads
  std::atomic<bool> m_syncing{false};
  CMTMemoryPool m_pool;
  bool m_poolReady = false;
  CVolBuffer* m_queue = nullptr;
  // Wake the polling side of the queue: the sender when a block is queued
  // (or the reader is done), the reader when a block returns to the pool.
  WakeSignal m_blockQueued;
  WakeSignal m_blockReturned;
  std::thread hSendThread;
  std::atomic<int> bSendThread{0};
  std::thread hReadThread;
  std::atomic<int> bReadThread{0};
  std::atomic<int> m_readDone{0};

  // Repair state: the sender asks for a repair; the status receiver counts
  // statuses per connection generation and notes broken reads.
  std::atomic<int> m_repairNeeded{0};
  std::atomic<uint64_t> m_generation{0};
  std::atomic<uint64_t> m_statusGeneration{0};  // generation of the last status read
  std::atomic<uint64_t> m_brokenGeneration{0};  // generation whose read failed (0: none)
  std::atomic<char> m_firstLetter{'['};          // raw position of the first status of a generation
  std::atomic<uint64_t> m_firstLcn{0};
  ClonePassState m_state;  // the pass's state: asked by every thread
  std::string m_configDir;
};
