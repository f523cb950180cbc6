/*
 * Runs each compressed body on a thread of its own through one guarded state machine. Hand moves a
 * filled buffer to pending, and the thread takes it to busy, runs the work with the lock released,
 * then moves back to idle. Two buffers alternate through m_next: while body 0 decodes, the
 * receiving thread fills buffer 1. A body taken by the work stays in its buffer for RepeatsLast
 * until the next body is decoded. Every state change goes through To under m_lock, and its
 * notify_all is what wakes Hand, WaitIdle, Stop's join and the thread.
 */
#include "decode_stage.h"

#include <cassert>
#include <cstring>
#include <new>
#include <system_error>

#include "log_writer.h"

using State = DecodeStage::State;

DecodeStage::DecodeStage(uint32_t bufferSize) : m_bufferSize(bufferSize) {}

DecodeStage::~DecodeStage() { Stop(); }

const char* DecodeStage::Name(State state) {
  switch (state) {
    case State::kNotStarted: return "not started";
    case State::kIdle: return "idle";
    case State::kPending: return "body pending";
    case State::kBusy: return "decoding";
    case State::kStopping: return "stopping";
    case State::kStopped: return "stopped";
  }
  return "?";
}

bool DecodeStage::Allowed(State from, State to) {
  switch (from) {
    case State::kNotStarted: return to == State::kIdle || to == State::kStopped;
    case State::kIdle: return to == State::kPending || to == State::kNotStarted || to == State::kStopped;
    case State::kPending: return to == State::kBusy || to == State::kStopped;
    case State::kBusy: return to == State::kIdle || to == State::kStopping;
    case State::kStopping: return to == State::kStopped;
    case State::kStopped: return to == State::kIdle;
  }
  return false;
}

void DecodeStage::AssertConsistent() const {
  switch (m_state) {
    case State::kPending:
      assert(m_bodyIndex != m_next && m_bodySize <= m_bufferSize);
      break;
    case State::kBusy:
    case State::kStopping:
      assert(m_bodyIndex != m_next);
      break;
    case State::kIdle:
      assert(!m_haveLast || m_lastIndex != m_next);
      break;
    case State::kNotStarted:
    case State::kStopped:
      break;
  }
}

bool DecodeStage::To(State next) {
  // A move to the current state succeeds without a log line or a wake-up; this is what lets Stop
  // on a stopped or stopping stage pass quietly.
  if (next == m_state) return true;
  if (!Allowed(m_state, next)) {
    LOG_ERROR("Decode stage: %s -> %s refused", Name(m_state), Name(next));
    return false;
  }
  // A body's own moves come several times a second: debug lines.
  const bool perBody = next == State::kPending || next == State::kBusy ||
                       (m_state == State::kBusy && next == State::kIdle);
  if (perBody) {
    LOG_DEBUG("Decode stage: %s -> %s (%u bytes)", Name(m_state), Name(next), m_bodySize);
  } else {
    LOG_INFO("Decode stage: %s -> %s", Name(m_state), Name(next));
  }
  m_state = next;
  AssertConsistent();
  m_changed.notify_all();
  return true;
}

bool DecodeStage::Init() {
  for (auto& buffer : m_buffers) {
    // Allocating with nothrow turns a failure into a false return instead of an exception; a
    // buffer that already exists is kept, so a second Init allocates nothing.
    if (!buffer) buffer.reset(new (std::nothrow) uint8_t[m_bufferSize]);
    if (!buffer) return false;
  }
  return true;
}

void DecodeStage::Release() {
  for (auto& buffer : m_buffers) buffer.reset();
}

bool DecodeStage::Start(Work work) {
  // Joining any earlier thread first keeps m_work from being replaced while that thread may still
  // call it.
  Stop();
  m_work = std::move(work);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    AssertConsistent();
    // Resetting m_next and m_haveLast is what makes a body from the previous run not count as a
    // repeat.
    m_next = 0;
    m_haveLast = false;
    if (!To(State::kIdle)) return false;
  }
  try {
    m_thread = std::thread(&DecodeStage::DecodeThreadEntry, this);
  } catch (const std::system_error& error) {
    std::lock_guard<std::mutex> guard(m_lock);
    LOG_ERROR("Decode stage: no thread: %s", error.what());
    // Going back to notStarted makes later Hand calls return false, because no thread would ever
    // pick a body up.
    To(State::kNotStarted);
    return false;
  }
  return true;
}

void DecodeStage::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    AssertConsistent();
    // The work on a body ends by itself; a pending body is dropped.
    To(m_state == State::kBusy || m_state == State::kStopping ? State::kStopping : State::kStopped);
  }
  if (m_thread.joinable()) m_thread.join();
}

bool DecodeStage::Stopping() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_state == State::kStopping || m_state == State::kStopped;
}

State DecodeStage::state() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_state;
}

// Read without the lock: only Hand and Start change m_next, and both run on the caller's side.
uint8_t* DecodeStage::Buffer() { return m_buffers[m_next].get(); }

bool DecodeStage::Hand(uint32_t size) {
  std::unique_lock<std::mutex> lock(m_lock);
  // The wait is over in stopping too; the check that follows then refuses, since only idle accepts
  // a body.
  m_changed.wait(lock, [&] { return m_state != State::kPending && m_state != State::kBusy; });
  if (m_state != State::kIdle) return false;  // stopping, stopped or not started
  AssertConsistent();
  m_bodyIndex = m_next;
  m_bodySize = size;
  // The flip sends the next read to the other buffer, for example from 0 to 1 while body 0 is
  // pending.
  m_next ^= 1;
  return To(State::kPending);
}

void DecodeStage::WaitIdle() {
  std::unique_lock<std::mutex> lock(m_lock);
  // Besides idle, this also returns in notStarted and stopped, so it never hangs on a stage that
  // has stopped.
  m_changed.wait(lock, [&] {
    return m_state != State::kPending && m_state != State::kBusy && m_state != State::kStopping;
  });
}

bool DecodeStage::RepeatsLast(const uint8_t* body, uint32_t size) {
  std::lock_guard<std::mutex> guard(m_lock);
  // This does not wait: while a body is still in flight, the answer is false.
  const bool settled = m_state != State::kPending && m_state != State::kBusy && m_state != State::kStopping;
  return settled && m_haveLast && m_lastSize == size && std::memcmp(m_buffers[m_lastIndex].get(), body, size) == 0;
}

void DecodeStage::DecodeThreadEntry() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (true) {
    // The thread cannot see stopping here, because only the thread's own busy state can lead to
    // it.
    m_changed.wait(lock, [&] { return m_state == State::kPending || m_state == State::kStopped; });
    if (m_state == State::kStopped) break;
    AssertConsistent();
    To(State::kBusy);
    const uint32_t index = m_bodyIndex;
    const uint32_t size = m_bodySize;
    // The work runs unlocked so that Hand can wait on m_changed and Stop can set stopping in the
    // meantime.
    lock.unlock();
    const bool taken = m_work(m_buffers[index].get(), size);
    lock.lock();
    AssertConsistent();
    // A body not taken cannot be the one a repeat is compared with; the one
    // before it may have been overwritten meanwhile.
    m_haveLast = taken;
    m_lastIndex = index;
    m_lastSize = size;
    // After a stop during the work, this moves to stopped, and the next wait ends the loop so that
    // Stop's join returns.
    To(m_state == State::kStopping ? State::kStopped : State::kIdle);
  }
}
