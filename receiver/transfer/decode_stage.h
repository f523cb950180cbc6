// DecodeStage: the receiver's decoding of compressed bodies on a thread of
// its own, so that the receiving thread reads (and in TLS decrypts) the next
// body while the one before is decoded. Bodies are decoded one at a time, in
// the order they were handed over.
//
// Two body buffers: the receiving thread reads into Buffer(), then Hand()s
// it over; Hand waits until the body before was decoded, so the receiving
// thread never writes into a buffer being decoded. The last body decoded
// stays in its buffer until a later body was decoded, so that a message sent
// again after a broken connection can be recognised (RepeatsLast).
//
// The work (decode, take a block, queue it) is the owner's function, run on
// the stage's thread; it returns whether the body was taken. The owner must
// not call into its own state that the work touches unless the stage is
// idle (WaitIdle): that is what orders plain messages, the decoder's
// restart and the repeat check after the bodies handed before them.
//
// Threads: one receiving thread at a time calls Buffer, Hand, WaitIdle and
// RepeatsLast; Start and Stop are called by the run's thread. One mutex
// guards the state and the hand-over; every change of the state goes through
// the table below and is logged (the moves of each body at debug level, the
// others as information), and the stage is checked before each change and
// after it. A move the table does not hold is refused: an error line,
// nothing changes.
//
// The transitions (Allowed):
//   notStarted, stopped -> idle   Start: the thread is about to run
//   idle       -> notStarted      the system refused the thread
//   idle       -> pending         Hand: a body waits for the thread
//   pending    -> busy            the thread begins the work on it
//   busy       -> idle            the work returned
//   busy       -> stopping        Stop while the work runs
//   stopping   -> stopped         the work returned after the stop
//   notStarted, idle, pending -> stopped
//                                 Stop; a body still pending is dropped
// Stopping() holds in stopping and stopped, until the next Start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class DecodeStage {
 public:
  enum class State { kNotStarted, kIdle, kPending, kBusy, kStopping, kStopped };

  // Decodes the body of `size` bytes; true when it was taken (decoded and
  // queued), false when it was dropped or failed.
  using Work = std::function<bool(const uint8_t* body, uint32_t size)>;

  explicit DecodeStage(uint32_t bufferSize);
  ~DecodeStage();
  DecodeStage(const DecodeStage&) = delete;
  DecodeStage& operator=(const DecodeStage&) = delete;

  // Allocates the two buffers; false when they cannot be had.
  bool Init();
  // Frees the buffers (after Stop).
  void Release();
  // Starts the thread that runs `work` on every body handed over; false
  // when the system refuses a thread. Forgets any last body.
  bool Start(Work work);
  // Drops a body not yet begun, waits for the one being decoded and joins
  // the thread. The work should give up soon once Stopping() is true.
  void Stop();
  bool Stopping() const;

  // The buffer the next body is read into (bufferSize bytes).
  uint8_t* Buffer();
  // Hands the body of `size` bytes in Buffer() over for decoding, once the
  // body before it was decoded. False (nothing handed) when the stage is
  // stopping or not started.
  bool Hand(uint32_t size);
  // Waits until every body handed over was decoded or dropped.
  void WaitIdle();
  // With the stage idle: whether `body` of `size` bytes repeats the last
  // body the work took.
  bool RepeatsLast(const uint8_t* body, uint32_t size);

  State state() const;
  // The state's name as the log writes it.
  static const char* Name(State state);
  // Whether the table holds the transition `from` -> `to`.
  static bool Allowed(State from, State to);

 private:
  void DecodeThreadEntry();
  // The one place the state changes, with m_lock held, after the caller
  // checked the stage and set the body's buffer: moves to `next` when the
  // table holds it, logs the move, checks the stage again and wakes the
  // waiters. False when refused (logged, nothing changes).
  bool To(State next);
  // Asserts, in debug builds, that the buffers agree with the state: the
  // receiving thread's buffer (m_next) is never the one pending or being
  // worked on, nor, while idle, the one the last body taken is kept in.
  void AssertConsistent() const;

  const uint32_t m_bufferSize;
  std::unique_ptr<uint8_t[]> m_buffers[2];
  Work m_work;
  std::thread m_thread;

  mutable std::mutex m_lock;  // guards everything below
  std::condition_variable m_changed;
  State m_state = State::kNotStarted;
  // The buffer Buffer() gives: read by the receiving thread, changed only
  // under m_lock (Hand, Start).
  uint32_t m_next = 0;
  uint32_t m_bodyIndex = 0;  // pending, busy, stopping: the body's buffer
  uint32_t m_bodySize = 0;
  bool m_haveLast = false;  // the work took a body, kept in m_lastIndex
  uint32_t m_lastIndex = 0;
  uint32_t m_lastSize = 0;
};
