// CNTFSCloneDst: the receive job of the clone receiver, one per process run
// and one pass. It listens for the engine on port 8900 (plain or TLS), reads
// its framed messages, decodes compressed bodies and hands every plain
// message through a pool block and a queue to the disk writer, which executes
// it on the target volumes. A status thread reports the status and position
// to the engine. At the end of the pass the copied volumes are reconfigured
// for their target partitions and restored, and the outcome goes to conf.ini.
//
// Threads: the caller's thread runs StartCloneWork (accept loop, joins, the
// end-of-pass restore); one disk-writer thread serves the whole run and alone
// touches the volume table, the disks and m_stOriData during the pass; one
// decoding thread (m_decodeStage) decodes compressed bodies while the next
// is received; each connection gets one receiving and one status thread. The run's state and
// what decides its end live in m_run (one lock); the status and position in
// m_status (a latch with its own lock); the pool and the queue have their
// own locks. One connection is served at a time: a newer one replaces it.
//
// Durability: a position, 2001 and the outcome are reported only after the
// target disks were flushed (FlushTargets); a failed flush is status 2007.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clone_volume.h"
#include "decode_stage.h"
#include "hard_disk.h"
#include "memory_pool.h"
#include "receive_run.h"
#include "protocol.h"
#include "receiver_limits.h"
#include "reconfig_writer.h"
#include "status_latch.h"
#include "vol_buffer.h"
#include "wake_signal.h"

class KzpDecoder;
class VSocket;

// One target volume as the agent records it in a VOLUME_INFO_ line.
struct VolumeInfor {
  char letter = 0;
  uint32_t diskNumber = 0;
  uint64_t partitionBegin = 0;  // bytes
  uint64_t partitionEnd = 0;    // bytes, just past the partition
  uint32_t partitionNumber = 0;
  uint64_t totalSectors = 0;
  uint32_t hiddenSectors = 0;
  uint16_t sectorsPerTrack = 0;
  int fileSystem = 0;  // 1 NTFS, 2 FAT32
};

// The target partition's geometry saved when a volume's copy begins; written
// into the copied boot sector at the end of the pass.
struct OriData {
  uint16_t sectorsPerTrack = 0;
  uint32_t hiddenSectors = 0;
  uint64_t totalSectors = 0;
};

class CNTFSCloneDst {
 public:
  static constexpr int kLetters = 26;

  // `confPath`: the receiver's conf.ini (program folder + "conf.ini").
  explicit CNTFSCloneDst(std::string confPath);
  // Stops and joins any thread still running, then frees everything.
  virtual ~CNTFSCloneDst();
  CNTFSCloneDst(const CNTFSCloneDst&) = delete;
  CNTFSCloneDst& operator=(const CNTFSCloneDst&) = delete;

  // Buffers, decoder and pool: 0, 2000 (buffers or decoder) or 5 (pool).
  int InitCloneDst();
  // The listening stream on the IPv6 flag's address; false (logged) when it
  // cannot be made or does not listen.
  bool InitSocketStream(bool encrypted, const char* passPhrase);
  // The whole run. False when the stream or a thread cannot be started or
  // the pass ended with a status other than 0 and 2001; true after the
  // outcome line was appended (or its append failed, which is logged).
  bool StartCloneWork(bool encrypted, const char* passPhrase);
  // Executes one plain message (head and units) on the target; returns the
  // status it gives. Disk-writer thread only (and tests).
  uint32_t ParseMsgProc(const uint8_t* message, uint64_t length);
  // Closes the stream, frees the buffers and releases the pool.
  void DestroyCloneDst();

  // Tests: the port to listen on (0: any free one; see ListeningPort) and
  // the folder of the TLS stream's certificate and key files.
  void SetListenPort(int port) { m_port = port; }
  void SetStreamConfigDir(std::string folder) { m_streamConfigDir = std::move(folder); }
  // The bound port once listening, else -1.
  int ListeningPort() const;

  // Builds mpVolumes and m_diskMap from the VOLUME_INFO_ lines. False (the
  // job answers 2012) for a line that is malformed, names another file
  // system, or does not match a partition entry stored on its disk; false
  // with m_status 2013 when a disk cannot be opened.
  bool GetVolumeInfoFromConf();
  // One line: "VOLUME_INFO_<letter>=" and eight decimal numbers. False for
  // anything else (a letter outside A-Z, a number that is not all digits or
  // does not fit its field, a missing or extra field).
  bool ParseConfVolInfo(const char* line, VolumeInfor& out);
  bool BackupConfVolInfo(VolumeInfor& in);

  // Clears the boot signature of every target disk and rescans it: 0 or
  // 2014. The disks that had the signature are noted for
  // UnhideUnwrittenDisks.
  int HideVolumeStatus();
  // For a pass that ends without restoring and without having written into
  // any partition: every disk HideVolumeStatus took the signature from gets
  // it back, flushed, and is rescanned, so the disks are as they were. False
  // (logged) when a disk cannot be given it back.
  bool UnhideUnwrittenDisks();
  // Reconfigures every bound volume, gives the disks their signatures back,
  // waits for the target volumes to return and gives them their letters:
  // 0, 2003, 2015, 2016 or 2017.
  int RestoreVolumeStatus();

  // Adapts the copied volume at `index` (letter - 'A') to its target
  // partition: the NTFS bitmap first, then the boot sector.
  bool ReconfigDstVolume(char letter, uint32_t index);
  bool ReconfigBootSector(uint32_t index);
  bool ReconfigBitmapFileRecord(char letter, uint32_t index);

  // What the reconfiguration of one volume gave in this run: not run (no
  // volume bound, or the restore stopped before it), done, or failed.
  enum class ReconfigResult { kNotRun, kDone, kFailed };
  ReconfigResult ReconfigOutcome(char letter) const;

  // Test seam: the reconfiguration stops, as a crash would, before its
  // (limit + 1)-th disk write of this job (-1: no limit). ReconfigWrites
  // counts the writes made.
  void SetReconfigWriteLimit(int limit) { m_reconfigWriteLimit = limit; }
  int ReconfigWrites() const { return m_reconfigWrites; }

  // Binds the volume of `letter` for this pass (what a begin-volume message
  // does): m_pVolumeList and m_stOriData get its entry. False for a letter
  // without a volume.
  bool BindVolume(char letter);

  // The timings and limits of the restore (tests shorten them).
  ReceiverTimings& timings() { return m_timings; }

  std::map<char, std::shared_ptr<CloneVolume>> mpVolumes;
  std::map<uint32_t, std::shared_ptr<CHardDisk>> m_diskMap;
  std::array<std::shared_ptr<CloneVolume>, kLetters> m_pVolumeList;
  std::array<OriData, kLetters> m_stOriData{};
  // The status reported to the engine and its position.
  StatusLatch m_status;
  // 2013 when the volume table failed because a disk could not be opened
  // (logged; the message's answer is 2012).
  uint32_t m_tableStatus = 0;

  // The run's state (receive_run.h).
  ReceiveRun m_run;
  // Set by the main thread once the snapshot-complete notice says yes.
  std::atomic<uint32_t> isSnapComplete{0};

  // Flushes every target disk of the table: true when all were flushed (or
  // there is none yet). Any thread.
  bool FlushTargets();

 protected:
  // The server stream for the run (an SSLStream when `encrypted`, else a
  // VSocket), not yet listening; null when it cannot be made. Tests give a
  // stream whose faults they choose.
  virtual std::unique_ptr<VSocket> NewStream(bool encrypted);

 private:
  void RecvSocketThreadEntry();
  void SendSocketThreadEntry();
  void ReadBufferThreadEntry();
  // What became of one framed message.
  enum class Received {
    kTaken,    // queued for the disk writer, or handed over for decoding
    kSkipped,  // it repeats the last one taken before the connection broke
    kEnded,    // the connection's reading ends (status set on a fault of the message)
  };
  // Reads and checks one framed message. A plain one is read into a pool
  // block, kMessageOffset bytes in, and queued once every body handed over
  // before it was decoded; a compressed body is read into the decode
  // stage's buffer and handed over (DecodeBody).
  Received ReceiveMessage();
  // The decode stage's work, on its thread: decodes a compressed body (its
  // plain size checked) into a pool block and queues it. False when it was
  // dropped (the run ends, an error stands) or did not decode (2009).
  bool DecodeBody(const uint8_t* body, uint32_t size);
  // Reads exactly `size` bytes; false when the connection ends first.
  bool ReadBody(char* buffer, uint32_t size);
  // A pool block of `size` bytes, waiting while all are lent; null when the
  // run stops receiving meanwhile, and also when the connection ends
  // (receiving thread) or the decode stage stops or an error stands
  // (`forDecoding`, the decode stage's thread).
  uint8_t* TakeBlock(uint32_t size, bool forDecoding);
  // Queues the block holding a message of realSize bytes for the disk
  // writer, which then owns it; false (block returned) when no node can be
  // made.
  bool QueueMessage(uint8_t* block, uint32_t realSize);
  // After a fault of the stream: reads and drops what still comes until the
  // connection ends, so its end (close, reset, keepalive expiry) is seen.
  void DrainConnection();
  // Ends the current connection: it is closed here, which wakes its other
  // thread.
  void EndConnection();
  // Returns the block of every queued node and deletes the nodes.
  void DropQueued();
  // Stops and joins the connection's threads.
  void JoinConnection();
  // Clears every flag, wakes the blocked threads and joins them.
  void StopThreads();
  // A run that ends without restoring (after its threads were joined):
  // when no byte went into a partition, the disks it hid get their
  // signatures back (UnhideUnwrittenDisks); otherwise they stay hidden.
  void EndUnrestored();
  // Polls the snapshot-complete notice (main thread, while done).
  bool NoticeSeen();
  uint32_t ControlMessage(const uint8_t* message, int index);
  uint32_t DataMessage(const uint8_t* message, uint64_t length, int index);
  // The copied volume's boot sector, in the message that carries unit 0,
  // must fit the target partition: 0 or the status that refuses it.
  uint32_t CheckCopiedSize(const CloneVolume& volume, const stCloneHead& head, const uint8_t* units, char letter);

  KzpDecoder* m_pDecoder = nullptr;  // the codec library's, never freed here
  // Compressed bodies are read into its buffers and decoded on its thread.
  DecodeStage m_decodeStage{kMaxCompressedBodySize};
  std::unique_ptr<VSocket> m_pStream;
  CMTMemoryPool m_memPool;
  bool m_poolInitialised = false;
  CVolBuffer m_readBuffer;
  // Wake the polling side of the queue: the disk writer when a message is
  // queued, the thread waiting for a block (the decode stage's, or the
  // receiving thread's for a plain message) when a block returns.
  WakeSignal m_messageQueued;
  WakeSignal m_blockReturned;
  // The current connection is open: its two threads go on while set.
  std::atomic<bool> m_connectionOpen{false};
  // The disk writer goes on while set.
  std::atomic<bool> m_writerRuns{false};
  std::thread m_writerThread;
  std::thread m_recvThread;
  std::thread m_sendThread;

  // The decoder across connections: the number of the connection being read
  // (receiving threads, one at a time), and what identifies the last message
  // taken: a plain message's head and length, or a compressed body's length
  // (its bytes are kept by m_decodeStage). The decoder and m_lastMessage are
  // used by the decode stage's thread while it decodes, and by the receiving
  // thread only while the stage is idle.
  uint32_t m_connectionNumber = 0;
  struct MessageKey {
    bool compressed = false;
    uint8_t head[kCloneHeadSize] = {};
    uint32_t size = 0;
  };
  MessageKey m_lastMessage;
  uint32_t m_messagesOnConnection = 0;
  // The disk writer has handled a RESET / hidden the disks in this run.
  bool m_resetHandled = false;
  bool m_disksHidden = false;
  // The disks whose signature HideVolumeStatus cleared (disk writer; the
  // main thread reads it after joining the writer).
  std::vector<std::shared_ptr<CHardDisk>> m_hiddenDisks;
  // A data message began to write into a partition (disk writer; read by
  // the main thread after joining it).
  bool m_partitionWritten = false;
  // Reads of the snapshot-complete notice (main thread).
  uint32_t m_noticeReads = 0;

  // The target disks to flush, published by the disk writer once the table
  // is built; m_targetsLock guards the list.
  std::mutex m_targetsLock;
  std::vector<std::shared_ptr<CHardDisk>> m_targets;
  int m_port = CLONE_PORT;
  std::string m_streamConfigDir;

  // A polled volume: its GUID path and where it lies.
  struct PolledVolume {
    std::string guidPath;  // "\\?\Volume{...}\"
    std::string letterRoot;  // "X:\" or empty
    uint32_t diskNumber = 0;
    uint32_t partitionNumber = 0;
    uint8_t fileSystem = CloneVolume::kFsNone;
  };
  bool PollPartition(std::map<std::string, PolledVolume>& polled);
  bool RestoreVolume(std::map<std::string, PolledVolume>& polled);
  // True when every target volume (disk, partition number) is among the
  // polled volumes.
  bool AllTargetsReturned(const std::map<std::string, PolledVolume>& polled) const;

  // The writer of a reconfiguration step, within the test's write limit.
  ReconfigWriter NewReconfigWriter() const;

  std::string m_confPath;
  ReceiverTimings m_timings;
  std::array<ReconfigResult, kLetters> m_reconfigResult{};
  int m_reconfigWriteLimit = -1;
  int m_reconfigWrites = 0;
};
