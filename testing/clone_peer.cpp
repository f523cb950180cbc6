/*
 * Builds clone-stream wire bytes by hand and talks to the receiver over one loopback TCP
 * connection, plain or wrapped in OpenSSL TLS. Message heads and frames are put together with
 * little-endian helpers. CompressedFrame compresses each 64 KiB piece on its own, while
 * StreamEncoder keeps one LZ4 stream and a history ring across calls, so later frames may refer
 * back to earlier input. ClonePeer's constructor retries the connect until its deadline and then,
 * with TLS, does the handshake; Send, ReadStatus and WaitClosed then use whichever of the socket
 * or SSL object it set up. Close, CloseWithoutNotify and Reset differ only in what they do before
 * CloseSocket releases both.
 */
#include "clone_peer.h"

#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace clonetest {

namespace {

// Both the outgoing message head and each status message from the receiver are this long;
// ReadStatus reads exactly this many bytes per status.
constexpr size_t kHeadSize = 16;
// The most input handed to one LZ4 call; each piece becomes one length-prefixed block in the body.
constexpr size_t kCodecPiece = 65536;
constexpr size_t kCodecRing = 0x7FFFFF;  // the stream codec's history ring
// Set in a frame's head word to mark a compressed body; the low 31 bits still carry the body's
// length.
constexpr uint32_t kCompressedBit = 0x80000000u;
constexpr uint32_t kConnectRetryMs = 20;

// Appends the low `width` bytes of value, least significant first; e.g. value 0x0102 with width 4
// appends 02 01 00 00.
void PutLe(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reverses PutLe; the caller keeps at + width within bytes. Each byte passes through uint8_t so
// that a char with its top bit set does not sign-extend into the higher bits.
uint64_t GetLe(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

using Clock = std::chrono::steady_clock;

// Clamped at 0 once the deadline has passed, so a poll given this value returns at once instead of
// receiving a negative (infinite) timeout.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Byte 3 is always zero, the value fills bytes 4 to 7 and the position bytes 8 to 15, so the head
// is kHeadSize bytes before any fill.
std::string CloneMessage(uint8_t type, uint8_t letter, uint8_t fileSystem, uint32_t value, uint64_t position,
                         size_t units, char fill) {
  std::string m;
  m.push_back(static_cast<char>(type));
  m.push_back(static_cast<char>(letter));
  m.push_back(static_cast<char>(fileSystem));
  m.push_back(0);
  PutLe(m, value, 4);
  PutLe(m, position, 8);
  m.append(units, fill);
  return m;
}

std::string Framed(uint32_t headWord, const std::string& body) {
  std::string out;
  PutLe(out, headWord, 4);
  return out + body;
}

// The head word is the message's own length, so bit 31 stays clear for any message under 2 GiB.
std::string PlainFrame(const std::string& message) { return Framed(static_cast<uint32_t>(message.size()), message); }

// The body is the 4-byte realSize and then, per piece, a 4-byte compressed length and that many
// LZ4 bytes. realSize is written as given and may differ from message.size(). An empty message
// yields only the realSize word, and a failing block yields an empty string.
std::string CompressedFrame(const std::string& message, uint32_t realSize) {
  std::string body;
  PutLe(body, realSize, 4);
  for (size_t at = 0; at < message.size(); at += kCodecPiece) {
    const int piece = static_cast<int>(std::min(kCodecPiece, message.size() - at));
    // LZ4_compressBound gives the worst-case output for `piece` input bytes, so one call always
    // fits.
    std::string block(static_cast<size_t>(LZ4_compressBound(piece)), '\0');
    const int n = LZ4_compress_default(message.data() + at, block.data(), piece, static_cast<int>(block.size()));
    if (n <= 0) return {};
    PutLe(body, static_cast<uint32_t>(n), 4);
    body.append(block, 0, static_cast<size_t>(n));
  }
  // The length in the head word covers the realSize word and every block's length prefix as well
  // as the blocks.
  return Framed(kCompressedBit | static_cast<uint32_t>(body.size()), body);
}

ClonePeer::ClonePeer(uint16_t port, uint32_t timeoutMs, const TlsIdentity* tls) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One deadline covers all attempts. Each failed attempt closes its socket and opens a new one
  // for the next try; when time runs out fd_ stays -1, which connected() reports.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failure to create a socket ends the attempts at once, without retrying.
    if (fd_ < 0) return;
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    close(fd_);
    fd_ = -1;
    if (RemainingMs(deadline) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMs));
  }
  if (tls == nullptr) return;
  // SSL_write cannot pass MSG_NOSIGNAL: a write to a closed connection must
  // fail, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  // Every blocking TLS call on the socket has the same bound.
  const timeval bound{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
  // These bounds also cover SSL_connect below, so a receiver that never answers the handshake
  // cannot block the constructor indefinitely.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  // The context requires TLS 1.3 at least, verifies the receiver against the given CA and presents
  // the client certificate; any step that fails leaves ok false and skips the rest.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_load_verify_locations(ctx, tls->caCert.c_str(), nullptr) == 1 &&
            SSL_CTX_use_certificate_file(ctx, tls->cert.c_str(), SSL_FILETYPE_PEM) == 1;
  if (ok) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // OpenSSL's default password callback takes non-null userdata as the pass phrase, so it must
    // be set before the encrypted key is loaded on the next line.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(tls->passPhrase.c_str()));
    ok = SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) == 1;
  }
  if (ok) ssl_ = SSL_new(ctx);  // holds its own reference to the context
  SSL_CTX_free(ctx);
  // Short-circuiting keeps SSL_set_fd and the handshake from running after a failed setup.
  ok = ok && ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  if (!ok) {
    // Clearing OpenSSL's error queue keeps later OpenSSL calls in the test from seeing stale
    // errors; CloseSocket leaves connected() false.
    ERR_clear_error();
    CloseSocket();
  }
}

ClonePeer::~ClonePeer() { Close(); }

// Loops because send and SSL_write may take fewer bytes than offered; pieces are capped at
// INT32_MAX since SSL_write takes an int length. The first failing write returns false with the
// connection still open; an empty string just reports whether the socket is open.
bool ClonePeer::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const size_t piece = std::min<size_t>(bytes.size() - done, INT32_MAX);
    const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(piece))
                                      : send(fd_, bytes.data() + done, piece, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

int ClonePeer::Receive(char* buffer, size_t size, uint32_t timeoutMs, bool* timedOut) {
  *timedOut = false;
  if (fd_ < 0) return -1;
  // Decrypted bytes may already wait inside the SSL object, where poll cannot see them, so poll is
  // skipped while SSL_pending reports any. A poll error is reported as a timeout too.
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeoutMs)) <= 0) {
      *timedOut = true;
      return -1;
    }
  }
  if (ssl_ == nullptr) return static_cast<int>(recv(fd_, buffer, size, 0));
  const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
  if (n > 0) return n;
  const int error = SSL_get_error(ssl_, n);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ) {
    *timedOut = true;  // the socket's receive bound passed within a record
    return -1;
  }
  // ZERO_RETURN is the receiver's close-notify, mapped to 0 like the end of a plain TCP stream;
  // any other failure gives -1.
  return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

// Collects short reads until exactly kHeadSize bytes, never asking for more, so the next status
// stays in the socket. One deadline covers the whole message. The letter comes from byte 1, the
// status from bytes 4 to 7 and lastLcn from bytes 8 to 15; only a complete message updates last_.
std::optional<StatusMessage> ClonePeer::ReadStatus(uint32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string bytes;
  while (fd_ >= 0 && bytes.size() < kHeadSize) {
    char buffer[kHeadSize];
    bool timedOut = false;
    const int n = Receive(buffer, kHeadSize - bytes.size(), static_cast<uint32_t>(RemainingMs(deadline)), &timedOut);
    if (n <= 0) return std::nullopt;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (bytes.size() < kHeadSize) return std::nullopt;
  StatusMessage status;
  status.bytes = bytes;
  status.letter = static_cast<uint8_t>(bytes[1]);
  status.status = static_cast<uint32_t>(GetLe(bytes, 4, 4));
  status.lastLcn = GetLe(bytes, 8, 8);
  last_ = status;
  return status;
}

// Messages with another status are read and dropped, though each still updates last_ through
// ReadStatus. The deadline covers all reads together, e.g. 1000 ms in total however many messages
// arrive.
std::optional<StatusMessage> ClonePeer::WaitStatus(uint32_t status, uint32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const auto message = ReadStatus(static_cast<uint32_t>(RemainingMs(deadline)));
    if (!message) return std::nullopt;
    if (message->status == status) return message;
  }
}

// Incoming data is discarded. A read of 0, or a failure that is not a timeout, counts as the end;
// a timeout, including a TLS read that ran into the socket's receive bound, gives false. A socket
// already closed gives false.
bool ClonePeer::WaitClosed(uint32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0) {
    char buffer[4096];
    bool timedOut = false;
    const int n = Receive(buffer, sizeof buffer, static_cast<uint32_t>(RemainingMs(deadline)), &timedOut);
    if (timedOut) return false;
    if (n <= 0) return true;
  }
  return false;
}

void ClonePeer::Reset() {
  // Linger on with zero time makes the close drop unsent data and send RST instead of FIN;
  // CloseSocket frees the TLS object without a shutdown, so no close-notify goes out.
  if (fd_ < 0) return;
  const linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  CloseSocket();
}

void ClonePeer::CloseWithoutNotify() { CloseSocket(); }

StreamEncoder::StreamEncoder() : stream_(LZ4_createStream()), ring_(kCodecRing, '\0') {}

StreamEncoder::~StreamEncoder() { LZ4_freeStream(stream_); }

// Each piece is copied into the ring and compressed from there, because LZ4's streaming calls
// refer back to earlier input in place, which must stay unchanged. Pieces stop at 64 KiB and at
// the ring's end, and then the position wraps to 0. E.g. at position 0x7FF000 a 64 KiB message
// splits into 0xFFF bytes up to the ring's end and 61441 bytes from its start.
std::string StreamEncoder::Frame(const std::string& message) {
  std::string body;
  // The real size is always the whole message's length.
  PutLe(body, message.size(), 4);
  for (size_t at = 0; at < message.size();) {
    const size_t piece = std::min({kCodecPiece, message.size() - at, ring_.size() - position_});
    char* slot = ring_.data() + position_;
    std::copy(message.begin() + static_cast<std::ptrdiff_t>(at),
              message.begin() + static_cast<std::ptrdiff_t>(at + piece), slot);
    std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(piece))), '\0');
    const int n = LZ4_compress_fast_continue(stream_, slot, block.data(), static_cast<int>(piece),
                                             static_cast<int>(block.size()), 1);
    if (n <= 0) return {};
    PutLe(body, static_cast<uint32_t>(n), 4);
    body.append(block, 0, static_cast<size_t>(n));
    position_ = (position_ + piece) % ring_.size();
    at += piece;
  }
  return Framed(kCompressedBit | static_cast<uint32_t>(body.size()), body);
}

void ClonePeer::Close() {
  if (fd_ < 0) return;
  // SSL_shutdown sends the close-notify alert and returns without waiting for the receiver's own
  // alert.
  if (ssl_ != nullptr) SSL_shutdown(ssl_);  // the close-notify alert
  CloseSocket();
}

void ClonePeer::CloseSocket() {
  // SSL_free accepts null, so plain connections pass through here too. ssl_ and fd_ are both
  // reset, so a second call only clears the error queue.
  SSL_free(ssl_);
  ssl_ = nullptr;
  ERR_clear_error();
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace clonetest
