// A clone-stream peer for outside checks of the receiver program: it builds
// every byte it sends by hand (framing, message heads, compressed bodies
// made with liblz4 directly) and reads the receiver's bare 16-byte status
// messages back, so the program is judged against the wire format alone and
// not against the project's own protocol code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

union LZ4_stream_u;
struct ssl_st;

namespace clonetest {

// The 16-byte message head: type, letter, file system, a zero byte, the
// 32-bit value and the 64-bit position, little-endian; `units` bytes of
// `fill` follow it.
std::string CloneMessage(uint8_t type, uint8_t letter, uint8_t fileSystem, uint32_t value, uint64_t position,
                         size_t units = 0, char fill = 0);
// A framed body: the 4-byte head word, then the body.
std::string Framed(uint32_t headWord, const std::string& body);
// A plain frame (bit 31 clear) around `message`.
std::string PlainFrame(const std::string& message);
// A compressed frame: RealSize `realSize`, then `message` in the stream
// codec's format (64 KiB pieces, each a little-endian length and one LZ4
// block made by liblz4 alone).
std::string CompressedFrame(const std::string& message, uint32_t realSize);
inline std::string CompressedFrame(const std::string& message) {
  return CompressedFrame(message, static_cast<uint32_t>(message.size()));
}

// Compressed frames of one continuing codec stream, as an engine writes
// them across its messages (and across a reconnection, without starting
// afresh): the input goes through a history ring of 0x7FFFFF bytes in
// pieces of at most 64 KiB, cut at the ring's end, each compressed against
// the ring's earlier contents.
class StreamEncoder {
 public:
  StreamEncoder();
  ~StreamEncoder();
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;
  std::string Frame(const std::string& message);

 private:
  LZ4_stream_u* stream_;
  std::string ring_;
  size_t position_ = 0;
};

// One status message as read, with its fields taken apart.
struct StatusMessage {
  std::string bytes;  // the 16 bytes
  uint32_t status = 0;
  uint8_t letter = 0;
  uint64_t lastLcn = 0;
};

// The files of a TLS client: the CA that signs the receiver's certificate,
// the client's certificate and its key (encrypted under `passPhrase`).
struct TlsIdentity {
  std::string caCert;
  std::string cert;
  std::string key;
  std::string passPhrase;
};

// One TCP connection to the receiver on 127.0.0.1, plain or in TLS 1.3
// (made with OpenSSL directly). Owns its socket and TLS object.
class ClonePeer {
 public:
  // Connects to `port`, retrying for up to `timeoutMs` while nothing listens;
  // with `tls`, then makes a TLS handshake within `timeoutMs` and checks the
  // receiver's certificate against the CA (connected() is false when it
  // fails).
  explicit ClonePeer(uint16_t port, uint32_t timeoutMs = 10000, const TlsIdentity* tls = nullptr);
  ~ClonePeer();
  ClonePeer(const ClonePeer&) = delete;
  ClonePeer& operator=(const ClonePeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes all of `bytes`; false when the connection refused them.
  bool Send(const std::string& bytes);
  // The next status message within `timeoutMs`; nothing on a timeout or a
  // closed connection.
  std::optional<StatusMessage> ReadStatus(uint32_t timeoutMs);
  // Reads status messages until one carries `status`; nothing when none did
  // within `timeoutMs` (the last one read is kept in last()).
  std::optional<StatusMessage> WaitStatus(uint32_t status, uint32_t timeoutMs);
  const StatusMessage& last() const { return last_; }
  // Reads and drops what comes until the receiver ends the connection: true
  // when it did within `timeoutMs`.
  bool WaitClosed(uint32_t timeoutMs);
  // An orderly close: in TLS the close-notify alert first, then FIN.
  void Close();
  // The TCP connection closes (FIN) without a TLS close-notify, as a peer
  // that crashed or lost its TLS state leaves it; in plain TCP, Close().
  void CloseWithoutNotify();
  // An abrupt end: the connection is reset (RST), as by a crashed peer.
  void Reset();

 private:
  // One receive into `buffer`: its count, 0 at the end of the connection,
  // -1 on an error or when nothing came within `timeoutMs` (*timedOut set).
  int Receive(char* buffer, size_t size, uint32_t timeoutMs, bool* timedOut);
  void CloseSocket();

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  StatusMessage last_;
};

}  // namespace clonetest
