// CNTFSCloneDst: the receive job of the clone receiver, one per process run
// and one pass, and the face the program and the tests use. It listens for
// the engine on port 8900 (plain or TLS), writes every message it receives
// to the target volumes, reports the status and position to the engine, and
// at the end of the pass reconfigures and restores the copied volumes and
// writes the outcome to conf.ini. The work is done by its parts:
//   ReceiveRun          the run's state (listening, connected, reconnect,
//                       done, error sent, stopped, restoring, end of pass)
//   StatusLatch         the status and position reported to the engine
//   CReceiveConnection  the listening stream, the connection served, its
//                       receiving and status threads
//   CBodyDecoder        the LZ4 stream, decoded on the decode stage's thread
//   CMessageQueue       the pool blocks and the queue to the disk writer
//   CTargetWriter       the disk-writer thread
//   CMessageProc        one message executed on the target
//   CVolumeTable        the target volumes, their disks and bindings
//   CDiskHiding         hiding the target disks and giving them back
//   CVolumeReconfig     the reconfiguration of the copied volumes
//   CVolumeRestore      the restore at the end of the pass
//
// Threads: the caller's thread runs StartCloneWork (accept loop, joins, the
// end-of-pass restore); one disk-writer thread serves the whole run and alone
// touches the volume table and the disks during the pass; one decoding
// thread decodes compressed bodies while the next is received; each
// connection gets one receiving and one status thread. The run's state
// changes only through ReceiveRun (one lock); the status and position live
// in StatusLatch (its own lock); the pool and the queue have their own locks.
//
// Durability: a position, 2001 and the outcome are reported only after the
// target disks were flushed (FlushTargets); a failed flush is status 2007.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "body_decoder.h"
#include "disk_hiding.h"
#include "target_writer.h"
#include "message_proc.h"
#include "message_queue.h"
#include "receive_connection.h"
#include "receive_run.h"
#include "receiver_limits.h"
#include "status_latch.h"
#include "volume_reconfig.h"
#include "volume_restore.h"
#include "volume_table.h"

class VSocket;

class CNTFSCloneDst {
 public:
  static constexpr int kLetters = CVolumeTable::kLetters;
  using ReconfigResult = CVolumeReconfig::ReconfigResult;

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
  // Why the last InitSocketStream did not listen, naming the port and the
  // socket error; empty when it listened.
  const std::string& ListenFailure() const { return m_connection.ListenFailure(); }
  // The start-up check of TLS mode: the CA, certificate and key files (the
  // key with `passPhrase`) load and match, as each connection needs them.
  // False with *failure naming the file and the reason.
  bool CheckStreamFiles(const char* passPhrase, std::string* failure);
  // The whole run. False when the stream or a thread cannot be started or
  // the pass ended with a status other than 0 and 2001; true after the
  // outcome line was appended (or its append failed, which is logged).
  bool StartCloneWork(bool encrypted, const char* passPhrase);
  // Executes one plain message (head and units) on the target; returns the
  // status it gives. Disk-writer thread only (and tests).
  uint32_t ParseMsgProc(const uint8_t* message, uint64_t length) { return m_messages.ParseMsgProc(message, length); }
  // Closes the stream, frees the buffers and releases the pool.
  void DestroyCloneDst();

  // Tests: the port to listen on (0: any free one; see ListeningPort) and
  // the folder of the TLS stream's certificate and key files.
  void SetListenPort(int port) { m_connection.SetPort(port); }
  void SetStreamConfigDir(std::string folder) { m_streamConfigDir = std::move(folder); }
  // The bound port once listening, else -1.
  int ListeningPort() const { return m_connection.ListeningPort(); }
  // The timings and limits of the run and the restore (tests shorten them).
  ReceiverTimings& Timings() { return m_timings; }

  // The target volume table (CVolumeTable): built by the first
  // begin-volume message, or directly.
  bool GetVolumeInfoFromConf() { return m_table.GetVolumeInfoFromConf(); }
  static bool ParseConfVolInfo(const char* line, VolumeInfor& out) { return CVolumeTable::ParseConfVolInfo(line, out); }
  // Binds the volume of `letter` for this pass (what a begin-volume message
  // does). False for a letter without a volume.
  bool BindVolume(char letter) { return m_table.BindVolume(letter); }
  // Flushes every target disk of the table: true when all were flushed (or
  // there is none yet). Any thread.
  bool FlushTargets() { return m_table.FlushTargets(); }

  // Hiding the target disks and giving them back (CDiskHiding).
  int HideVolumeStatus() { return m_hiding.HideVolumeStatus(); }
  bool UnhideUnwrittenDisks() { return m_hiding.UnhideUnwrittenDisks(); }
  // The restore at the end of a pass (CVolumeRestore): 0, 2003, 2015, 2016
  // or 2017.
  int RestoreVolumeStatus() { return m_restore.RestoreVolumeStatus(); }
  // The reconfiguration of one copied volume (CVolumeReconfig).
  bool ReconfigDstVolume(char letter, uint32_t index) { return m_reconfig.ReconfigDstVolume(letter, index); }
  ReconfigResult ReconfigOutcome(char letter) const { return m_reconfig.ReconfigOutcome(letter); }
  void SetReconfigWriteLimit(int limit) { m_reconfig.SetReconfigWriteLimit(limit); }
  int ReconfigWrites() const { return m_reconfig.ReconfigWrites(); }

  // Read-only views for tests and tools.
  const CVolumeTable& Table() const { return m_table; }
  const StatusLatch& Status() const { return m_status; }
  const ReceiveRun& Run() const { return m_run; }

 protected:
  // The server stream for the run (an SSLStream when `encrypted`, else a
  // VSocket), not yet listening; null when it cannot be made. Tests give a
  // stream whose faults they choose.
  virtual std::unique_ptr<VSocket> NewStream(bool encrypted);

 private:
  // Ends the connection, the decode stage and the disk writer, and joins
  // their threads.
  void StopThreads();
  // Polls the snapshot-complete notice (the run's thread, while done).
  bool NoticeSeen();

  const std::string m_confPath;
  std::string m_streamConfigDir;
  ReceiverTimings m_timings;
  ReceiveRun m_run;
  StatusLatch m_status;
  CVolumeTable m_table;
  CDiskHiding m_hiding{m_table};
  CVolumeReconfig m_reconfig{m_table};
  CVolumeRestore m_restore{m_table, m_reconfig, m_timings};
  CMessageProc m_messages{m_table, m_hiding, m_status, m_run};
  CMessageQueue m_queue{m_run, m_status, m_timings};
  CTargetWriter m_writer{m_queue, m_messages, m_status, m_run, m_timings};
  CBodyDecoder m_decoder{m_queue, m_status, m_run};
  CReceiveConnection m_connection{m_run, m_status, m_queue, m_decoder, m_table, m_timings};
  // The snapshot-complete notice said yes (the run's thread).
  bool m_snapComplete = false;
  uint32_t m_noticeReads = 0;
};
