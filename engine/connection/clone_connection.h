// CloneConnection: a clone job's stream to the receiver (plain TCP or TLS),
// its reconnection and the writing of the engine's framed messages. Every
// connect and reconnect that succeeds starts a new generation, by which the
// status reader and a repair tell connections apart.
//
// Ownership: the connection owns its stream from Create until Delete.
// Threads: Create, Connect and Delete run while no other thread reads or
// writes the stream (the status reader is stopped first); Write and
// Reconnect run on the one thread that sends at a time (the sender, or the
// pass's thread); Read is the status reader's; Shut may be called from any
// thread, also during Create, Connect and Delete, to wake a blocked read,
// write or connect. The flags and counters are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vsocket.h"

class CloneConnection {
 public:
  static constexpr int kMaxRetryTimes = 10;  // reconnections per job initialisation

  CloneConnection() = default;
  ~CloneConnection();
  CloneConnection(const CloneConnection&) = delete;
  CloneConnection& operator=(const CloneConnection&) = delete;

  // A new stream, TLS with its files from `configDir` (when not empty) when
  // `encrypt`; the previous one is deleted. False when it cannot be made.
  bool Create(bool encrypt, const std::string& configDir);
  // Connects the stream: the stream's result (0 on success, which starts a
  // new generation).
  int Connect(const char* address, const char* password, int port);
  bool HasStream() const { return m_stream != nullptr; }
  // Shuts the stream down (a blocked read, write or connect returns); it
  // stays owned.
  void Shut();
  void Delete();

  // The status reader's read of `length` bytes: what the stream returns.
  int Read(char* buffer, int length);
  // One framed message: the 4-byte block head, then the body. False when
  // reconnecting is off, `sending` is false, there is no stream, or a write
  // fails; a network error (not a peer's close) also asks for a repair.
  bool Write(uint32_t head, const void* body, uint32_t size, bool sending);
  // Bytes of a message where they lie.
  struct Part {
    const void* data;
    uint32_t size;
  };
  // One framed message laid out by the caller, head included: the parts
  // written one after another. Fails as Write does.
  bool WriteParts(const Part* parts, size_t count, bool sending);
  // Reconnects after a broken write, pausing before each attempt, while
  // reconnecting is on, `sendSideRuns` holds and the job's reconnections
  // (kMaxRetryTimes) are not used up. Clears the request for a repair. True
  // with a new generation.
  bool Reconnect(const std::function<bool()>& sendSideRuns);

  // Reconnecting and writing are on until the job is stopped or the
  // receiver reported an error.
  void AllowReconnect(bool allowed) { m_reconnect = allowed ? 1 : 0; }
  bool ReconnectAllowed() const { return m_reconnect.load() != 0; }
  // A new job initialisation: all reconnections are available again, no
  // repair is asked for.
  void ResetRetries();
  int Retries() const { return m_retries.load(); }
  bool RepairNeeded() const { return m_repairNeeded.load() != 0; }
  void ClearRepairNeeded() { m_repairNeeded = 0; }
  uint64_t Generation() const { return m_generation.load(); }

 private:
  // Whether a message may be written now; logs why not.
  bool MayWrite(bool sending) const;
  // One write of a message part ("head" or "data").
  bool WritePart(const void* bytes, uint32_t size, const char* what);

  std::mutex m_streamLock;  // guards replacing m_stream against Shut
  std::unique_ptr<VSocket> m_stream;
  std::atomic<int> m_reconnect{1};
  std::atomic<int> m_retries{0};
  std::atomic<int> m_repairNeeded{0};
  std::atomic<uint64_t> m_generation{0};
};
