// CBodyDecoder: the receiver's LZ4 stream across the connections of a run.
// Compressed bodies are decoded on the decode stage's thread into pool
// blocks and queued for the disk writer; this class also keeps what
// identifies the last message taken (a plain message's head and length, or a
// compressed body's length, its bytes kept by the stage), so that a message
// sent again in full after a broken connection is not taken twice.
//
// Threads: one receiving thread at a time calls Buffer, Hand, WaitIdle and
// the repeat checks; the decoder and the last message's key are used by the
// stage's thread while it decodes, and by the receiving thread only while
// the stage is idle (every call here that touches them waits for that).
// Init, Start, Stop and Release are the run's thread's.
#pragma once

#include <cstdint>

#include "decode_stage.h"
#include "message_queue.h"
#include "protocol.h"
#include "receive_run.h"
#include "receiver_limits.h"
#include "status_latch.h"

class KzpDecoder;

class CBodyDecoder {
 public:
  // What identifies a plain message: its head and length.
  struct PlainKey {
    uint8_t head[kCloneHeadSize] = {};
    uint32_t size = 0;
  };

  CBodyDecoder(CMessageQueue& queue, StatusLatch& status, const ReceiveRun& run)
      : m_queue(queue), m_status(status), m_run(run) {}
  CBodyDecoder(const CBodyDecoder&) = delete;
  CBodyDecoder& operator=(const CBodyDecoder&) = delete;

  // The codec library's decoder (never freed here) and the stage's buffers:
  // 0 or 2000 (logged).
  int Init();
  // Forgets the last message and starts the stage's thread; false when the
  // system refuses a thread.
  bool Start();
  // Drops a body not yet begun and joins the stage's thread.
  void Stop();
  // Frees the stage's buffers (after Stop).
  void Release();

  // The buffer the next compressed body is read into.
  uint8_t* Buffer() { return m_stage.Buffer(); }
  // Hands the body of `size` bytes in Buffer() over for decoding; false when
  // the stage is stopping.
  bool Hand(uint32_t size) { return m_stage.Hand(size); }
  // Waits until every body handed over was decoded and queued, or dropped.
  void WaitIdle() { m_stage.WaitIdle(); }

  // After the bodies before it were decoded: whether the plain message
  // `key` repeats the last message taken.
  bool RepeatsLastPlain(const PlainKey& key);
  // The plain message `key` was taken.
  void TookPlain(const PlainKey& key);
  // After the bodies before it were decoded: whether the compressed body in
  // Buffer() repeats the last message taken.
  bool RepeatsLastBody(const uint8_t* body, uint32_t size);
  // The engine's encoder starts afresh (a connection that begins with
  // BEGIN_VOLUME): so does the decoder, once the bodies before were decoded.
  void Restart();

 private:
  // The stage's work: decodes a compressed body (its plain size checked)
  // into a pool block and queues it. False when it was dropped (the run
  // ends, an error stands) or did not decode (2009).
  bool DecodeBody(const uint8_t* body, uint32_t size);

  CMessageQueue& m_queue;
  StatusLatch& m_status;
  const ReceiveRun& m_run;
  KzpDecoder* m_pDecoder = nullptr;  // the codec library's, never freed here
  DecodeStage m_stage{kMaxCompressedBodySize};
  // The last message taken: compressed (its bytes in the stage) or plain.
  bool m_lastCompressed = false;
  uint32_t m_lastBodySize = 0;
  PlainKey m_lastPlain;
};
