// CReceiveConnection: the receiver's listening stream and the connection it
// serves. Each accepted connection gets a receiving thread (reads and checks
// the framed messages: plain ones go through a pool block to the disk
// writer, compressed ones to the decoder) and a status thread (writes the
// status and position to the engine every interval). One connection is
// served at a time: a newer one replaces it, with all the run's state kept.
//
// Threads: the run's thread calls everything public; the two connection
// threads are this class's own. m_connectionOpen tells both connection
// threads to go on; closing the stream wakes a blocked read. The run's
// state changes only through ReceiveRun.
//
// Durability: a position and 2001 are written only after the target disks
// were flushed (CVolumeTable::FlushTargets); a failed flush is status 2007.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "body_decoder.h"
#include "message_queue.h"
#include "protocol.h"
#include "receive_run.h"
#include "receiver_limits.h"
#include "status_latch.h"
#include "volume_table.h"

class VSocket;

class CReceiveConnection {
 public:
  // What AcceptNext did.
  enum class Accepted {
    kNone,          // no connection came within the poll, or its accept failed
    kServing,       // a new connection is served by its two threads
    kThreadFailed,  // the system refused a thread (logged)
  };

  CReceiveConnection(ReceiveRun& run, StatusLatch& status, CMessageQueue& queue, CBodyDecoder& decoder,
                     CVolumeTable& table, const ReceiverTimings& timings);
  ~CReceiveConnection();
  CReceiveConnection(const CReceiveConnection&) = delete;
  CReceiveConnection& operator=(const CReceiveConnection&) = delete;

  // The port to listen on (0: any free one).
  void SetPort(int port) { m_port = port; }
  // Listens on `stream` (made by the caller for `encrypted`; null when it
  // could not be) on the IPv6 flag's address; false (logged) when it cannot.
  bool Listen(std::unique_ptr<VSocket> stream, bool encrypted, const char* passPhrase);
  // The bound port once listening, else -1.
  int ListeningPort() const;
  // Why the last Listen did not listen, naming the port and the socket
  // error; empty when it listened.
  const std::string& ListenFailure() const { return m_listenFailure; }
  // Closes the stream (after Join).
  void Close();

  // A new run: the connections are counted from 1 again.
  void Reset() { m_connectionNumber = 0; }
  // Waits up to the poll interval for a connection and serves it; the
  // current one is ended and joined first.
  Accepted AcceptNext();
  // The connection served ended by itself (not replaced by a newer one).
  bool EndedByItself() const { return m_recvThread.joinable() && !m_connectionOpen; }
  bool Open() const { return m_connectionOpen; }
  // Ends the connection and joins its threads.
  void Join();
  // Waits for the status thread alone: after a stop it writes status 2 and
  // then closes the connection itself.
  void JoinStatusThread();

 private:
  // What became of one framed message.
  enum class Received {
    kTaken,    // queued for the disk writer, or handed over for decoding
    kSkipped,  // it repeats the last one taken before the connection broke
    kEnded,    // the connection's reading ends (status set on a fault of the message)
  };
  void RecvSocketThreadEntry();
  void SendSocketThreadEntry();
  // Reads and checks one framed message. A plain one is read into a pool
  // block, kMessageOffset bytes in, and queued once every body handed over
  // before it was decoded; a compressed body is read into the decoder's
  // buffer and handed over.
  Received ReceiveMessage();
  // Reads exactly `size` bytes; false when the connection ends first.
  bool ReadBody(char* buffer, uint32_t size);
  // After a fault of the stream: reads and drops what still comes until the
  // connection ends, so its end (close, reset, keepalive expiry) is seen.
  void DrainConnection();
  // Ends the current connection: it is closed here, which wakes its other
  // thread.
  void EndConnection();

  ReceiveRun& m_run;
  StatusLatch& m_status;
  CMessageQueue& m_queue;
  CBodyDecoder& m_decoder;
  CVolumeTable& m_table;
  const ReceiverTimings& m_timings;
  std::unique_ptr<VSocket> m_pStream;
  int m_port = CLONE_PORT;
  std::string m_listenFailure;
  // The current connection is open: its two threads go on while set.
  std::atomic<bool> m_connectionOpen{false};
  std::thread m_recvThread;
  std::thread m_sendThread;
  // The number of the connection being read (set by the run's thread before
  // its receiving thread starts), and the messages read on it (that thread's).
  uint32_t m_connectionNumber = 0;
  uint32_t m_messagesOnConnection = 0;
};
