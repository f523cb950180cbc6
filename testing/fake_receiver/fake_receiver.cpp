/*
 * Runs a test server that listens plain or over TLS and serves one engine connection at a time.
 * Each frame is an encoder head and a body, which may be LZ4-compressed with a leading plain size.
 * Each decoded clone message is checked and recorded, then handled as a control message or written
 * into its drive letter's target image. A status thread per connection writes status heads at an
 * interval or when poked. Serve bumps statusVersion_ and waits for writtenVersion_ to reach it, so
 * it knows a status went out. Shared state is under mutex_, and ended_ wakes every waiter. Options
 * inject resets, stalls, delays, forced errors and buffer-full replies.
 */
#include "fake_receiver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "certificates.h"
#include "kzp_encoder.h"
#include "protocol.h"
#include "ssl_stream.h"
#include "vsocket.h"

namespace clonetest {

namespace {

// A server stream whose connection can be cut with a reset, as a broken
// network does, instead of the orderly close of CloseSocket.
template <class Base>
class CuttableStream : public Base {
 public:
  // SO_LINGER on with a zero timeout makes the close send a reset instead of a FIN.
  void Cut() {
    const auto connection = this->connection();
    if (connection) {
      linger hard{1, 0};
      setsockopt(connection->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    this->CloseSocket();
  }
  void ShrinkReceiveBuffer() {
    const auto connection = this->connection();
    const int size = 65536;
    if (connection) setsockopt(connection->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
};

// The static casts are valid only because the constructor creates listener_ as a CuttableStream of
// the base chosen by the same tls flag.
void ShrinkReceiveBuffer(VSocket& stream, bool tls) {
  if (tls) {
    static_cast<CuttableStream<SSLStream>&>(stream).ShrinkReceiveBuffer();
  } else {
    static_cast<CuttableStream<VSocket>&>(stream).ShrinkReceiveBuffer();
  }
}

void CutStream(VSocket& stream, bool tls) {
  if (tls) {
    static_cast<CuttableStream<SSLStream>&>(stream).Cut();
  } else {
    static_cast<CuttableStream<VSocket>&>(stream).Cut();
  }
}

// Opens without truncation so other parts of the image stay. pwrite is repeated for short writes,
// and the result is false if the open fails or a write returns zero or an error.
bool WriteAt(const std::string& path, const uint8_t* data, uint64_t length, uint64_t offset) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  close(fd);
  return done == length;
}

}  // namespace

FakeReceiver::FakeReceiver(FakeReceiverOptions options, std::map<char, FakeTarget> targets)
    : options_(std::move(options)), targets_(std::move(targets)) {
  // One decoder serves all connections; Serve reinitialises it only when a later connection opens
  // with BEGIN_VOLUME.
  decoder_.reset(KzpDecoderFactory().NewKzpDecoder(KZP_TYPE_LZ4_STREAM));
  if (decoder_ == nullptr) throw std::runtime_error("fake receiver has no decoder");
  if (options_.tls) {
    auto stream = std::make_shared<CuttableStream<SSLStream>>();
    stream->setConfigDir(options_.configDir);
    listener_ = stream;
  } else {
    listener_ = std::make_shared<CuttableStream<VSocket>>();
  }
  if (listener_->init(VSOCKET_TYPE_SERVER, "0.0.0.0", options_.passPhrase.c_str(), options_.port) != 0) {
    throw std::runtime_error("fake receiver cannot listen on port " + std::to_string(options_.port));
  }
  // port_ is the port actually listened on, which the destructor's waker connects to.
  port_ = listener_->listeningPort();
  // The accept thread starts last, after listener_ and port_ are set.
  acceptThread_ = std::thread(&FakeReceiver::AcceptLoop, this);
}

FakeReceiver::~FakeReceiver() {
  // Setting released_ as well frees a Serve waiting in a stall.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    ended_.notify_all();
  }
  // Wakes a waiting accept with a connection of our own, and a waiting read
  // by closing the current connection. The waker closes at once: a TLS
  // accept would otherwise wait for its handshake until it timed out.
  VSocket waker;
  waker.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", "", port_);
  waker.CloseSocket();
  listener_->CloseSocket();
  if (acceptThread_.joinable()) acceptThread_.join();
}

// A failed accept is retried. Each accepted connection gets the next number, which makes the
// previous status thread stop, plus its own status thread and Serve. When Serve returns false, the
// run has ended and the loop stops.
void FakeReceiver::AcceptLoop() {
  for (;;) {
    if (stopping_) return;
    if (listener_->acceptClient() != 1) continue;
    if (stopping_) return;
    uint32_t connection = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection = ++connections_;
    }
    // A small receive buffer, so that a stall soon blocks the engine's writes.
    if (options_.stallAfterData != 0) ShrinkReceiveBuffer(*listener_, options_.tls);
    std::thread statusThread(&FakeReceiver::StatusLoop, this, listener_, connection);
    const bool goOn = Serve(*listener_, connection);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!goOn) runEnded_ = true;
      ended_.notify_all();
    }
    // Closing before the join makes any pending status write fail, so the join cannot hang on it.
    listener_->CloseSocket();
    statusThread.join();
    if (!goOn) return;
  }
}

// Writes the current status head, then waits for the interval or a poke, stop, run end or newer
// connection. It returns after sending CLONE_DONE once, when its connection is superseded, or when
// a write fails. writtenVersion_ records the newest version whose status has gone out.
void FakeReceiver::StatusLoop(std::shared_ptr<VSocket> stream, uint32_t connection) {
  for (;;) {
    uint8_t bytes[kCloneHeadSize];
    uint64_t version = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopping_ || connections_ != connection || doneSent_) return;
      EncodeCloneHead(MakeStatusHead(status_, lastLetter_, lastLcn_), bytes);
      if (status_ == VLKC_DST_CLONE_DONE) doneSent_ = true;
      // Taking the version together with the encoded status means writtenVersion_ confirms only
      // statuses encoded after that poke.
      version = statusVersion_;
    }
    if (stream->write(reinterpret_cast<const char*>(bytes), kCloneHeadSize) != static_cast<int>(kCloneHeadSize)) return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (version > writtenVersion_) writtenVersion_ = version;
      ended_.notify_all();
      ended_.wait_for(lock, std::chrono::milliseconds(options_.statusIntervalMs),
                      [&] { return stopping_ || runEnded_ || connections_ != connection || statusPoked_; });
      statusPoked_ = false;
      // If the run ended with a status other than CLONE_DONE, the loop ends. A CLONE_DONE status
      // instead gets one more pass, which writes it and sets doneSent_.
      if (runEnded_ && !doneSent_ && status_ != VLKC_DST_CLONE_DONE) return;
    }
  }
}

// Returns true to accept another connection: after a read error, a bad head or size, or a cut. It
// returns false when the run ended: after an orderly close, an end message, or a read error while
// stopping.
bool FakeReceiver::Serve(VSocket& stream, uint32_t connection) {
  KzpDecoder* decoder = decoder_.get();
  bool halted = false;
  bool first = true;
  for (;;) {
    uint8_t headBytes[kEncoderHeadSize];
    const int got = stream.read(reinterpret_cast<char*>(headBytes), kEncoderHeadSize);
    if (got == 0) return false;  // an orderly close by the engine ends the run
    if (got < 0) return !stopping_;
    const dwEncoderHead head = GetLe32(headBytes);
    const uint32_t size = DataSizeOri(head);
    bool cutHere = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // cutAfterHandled holds counts of handled messages, and erasing makes each count fire once.
      // For example, {3} cuts halfway through the body of the frame read after three messages were
      // handled.
      cutHere = options_.cutAfterHandled.erase(handled_) > 0;
    }
    const uint32_t headCheck = CheckEncoderHead(head);
    if (headCheck != VLKC_OK) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A bad head sets the status and returns without reading its body.
      status_ = headCheck;
      return true;
    }
    std::vector<uint8_t> body(size);
    // Reading only half the body leaves the engine mid-frame when the reset arrives.
    const uint32_t toRead = cutHere ? size / 2 : size;
    if (toRead > 0 && stream.read(reinterpret_cast<char*>(body.data()), static_cast<int>(toRead)) != static_cast<int>(toRead)) {
      return !stopping_;
    }
    if (cutHere) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++cuts_;
      CutStream(stream, options_.tls);
      return true;
    }
    // The clone head is decoded from the raw body here, which holds only for an uncompressed
    // frame. A reinit drops the LZ4 stream state carried over from the previous connection.
    if (first && connection > 1 && !IsCompressed(head) && size >= kCloneHeadSize) {
      const stCloneHead message = DecodeCloneHead(body.data());
      if (message.head.msgType == MSG_TYPE_CTRL && message.msgval == MSG_CTRL_BEGIN_VOLUME) decoder->ReInit();
    }
    first = false;
    std::vector<uint8_t> plain;
    if (IsCompressed(head)) {
      // The body is a little-endian plain size followed by size − kRealSizeSize compressed bytes.
      const uint32_t realSize = GetLe32(body.data());
      if (CheckRealSize(realSize) != VLKC_OK) return true;
      plain.resize(realSize);
      uint64_t consumed = size - kRealSizeSize;
      int produced = static_cast<int>(realSize);
      if (!decoder->Decode(reinterpret_cast<const char*>(body.data() + kRealSizeSize), 0, 0, 0, &consumed,
                           reinterpret_cast<char*>(plain.data()), &produced, -1)) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = VLKC_DST_DECOMPRESS_ERROR;
        // Halted frames are still read, so the engine's sends keep draining, but none is handled
        // again on this connection.
        halted = true;
        continue;
      }
    } else {
      plain.swap(body);
    }
    if (halted) continue;
    const stCloneHead message = DecodeCloneHead(plain.data());
    // Only the first END_CLONE is cut; a later one is handled normally.
    if (options_.cutAtEndClone && message.head.msgType == MSG_TYPE_CTRL && message.msgval == MSG_CTRL_END_CLONE) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!endCut_) {
        endCut_ = true;
        ++cuts_;
        CutStream(stream, options_.tls);
        return true;
      }
    }
    bool endRun = false;
    const uint32_t status = Handle(plain.data(), static_cast<uint32_t>(plain.size()), IsCompressed(head), connection, &endRun);
    std::unique_lock<std::mutex> lock(mutex_);
    ++handled_;
    if (endRun) {
      // Hands the verdict to the status writer and ends the run after it went out.
      status_ = status;
      const uint64_t version = ++statusVersion_;
      statusPoked_ = true;
      ended_.notify_all();
      // Waits up to 10 s for the status thread to write this verdict before ending the run.
      ended_.wait_for(lock, std::chrono::seconds(10), [&] { return stopping_ || writtenVersion_ >= version; });
      return false;
    }
    // Has the status writer write the current status now, and waits until it did.
    const auto sendNow = [&] {
      const uint64_t version = ++statusVersion_;
      statusPoked_ = true;
      ended_.notify_all();
      ended_.wait_for(lock, std::chrono::seconds(10), [&] { return stopping_ || writtenVersion_ >= version; });
    };
    // A handled result replaces only OK or BUFFER_FULL, so an earlier error or injected status
    // stays.
    if (status_ == VLKC_OK || status_ == VLKC_DST_BUFFER_FULL) status_ = status;
    if (options_.errorAfterData != 0 && dataHandled_ >= options_.errorAfterData) {
      // The position goes out with a good status first, so a rerun knows it.
      sendNow();
      status_ = options_.errorStatus;
    }
    // An error goes out at once, not at the next interval, while the engine
    // is still sending; then nothing more is handled (no END_CLONE answers
    // over it).
    if (IsErrorStatus(status_)) {
      sendNow();
      halted = true;
    }
    // wait_for releases mutex_ while waiting, for up to 120 s or until Release or destruction.
    // Every later message waits again until released_ is set.
    if (options_.stallAfterData != 0 && dataHandled_ >= options_.stallAfterData) {
      ended_.wait_for(lock, std::chrono::seconds(120), [&] { return stopping_ || released_; });
    }
    if (options_.handleDelayMs != 0) {
      // Unlocks for the sleep so the status thread and the getters are not held up.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.handleDelayMs));
    }
  }
}

// Records every message, even one that later fails a check. The check uses the bound target's unit
// size, or 1 while the letter is unbound. Control messages bind a letter, start data, reset the
// position or end the run. Data needs BEGIN_DATA and a bound letter, and writes dwClusters units
// at ullStartLCN × unit in that letter's image.
uint32_t FakeReceiver::Handle(const uint8_t* message, uint32_t length, bool compressed, uint32_t connection,
                              bool* endRun) {
  const stCloneHead head = DecodeCloneHead(message);
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(RecordedMessage{head.head.msgType, head.head.volPathName, head.head.fileSystem, head.msgval,
                                      head.ullStartLCN, compressed, length, connection});
  const char letter = static_cast<char>(head.head.volPathName);
  const auto target = targets_.find(letter);
  const bool bound = bound_.count(letter) > 0 && target != targets_.end();
  const uint32_t check = CheckCloneMessage(message, length, bound ? target->second.unitSize : 1);
  if (check != VLKC_OK) return check;
  if (head.head.msgType == MSG_TYPE_CTRL) {
    switch (head.msgval) {
      case MSG_CTRL_BEGIN_VOLUME:
        if (target == targets_.end()) return VLKC_DST_VOLUME_NULL_ERROR;
        bound_.insert(letter);
        return VLKC_OK;
      case MSG_CTRL_BEGIN_DATA:
        beginData_ = true;
        return VLKC_OK;
      case MSG_CTRL_RESET:
        // A synchronisation starts from nothing; a repeated RESET (a repair)
        // keeps the position.
        if (!resetSeen_) {
          lastLetter_ = kNoPositionLetter;
          lastLcn_ = 0;
        }
        resetSeen_ = true;
        return VLKC_OK;
      case MSG_CTRL_END_CLONE:
        *endRun = true;
        return options_.endStatus;
      case MSG_CTRL_SRC_STOP_CLONE:
        *endRun = true;
        return VLKC_STOPPED;
      default:
        return VLKC_DST_MSG_ERROR;
    }
  }
  if (!beginData_) return VLKC_DST_MSG_ERROR;
  if (!bound) return VLKC_DST_VOLUME_NULL_ERROR;
  const uint64_t unit = target->second.unitSize;
  const uint64_t bytes = static_cast<uint64_t>(head.dwClusters) * unit;
  // Rejects a start whose byte offset would overflow. With unit 4096, for example, LCN 10 writes
  // at byte 40960.
  if (head.ullStartLCN > UINT64_MAX / unit) return VLKC_DST_WRITE_ERROR;
  if (!WriteAt(target->second.image, message + kCloneHeadSize, bytes, head.ullStartLCN * unit)) {
    return VLKC_DST_WRITE_ERROR;
  }
  unitsWritten_[letter] += head.dwClusters;
  ++dataHandled_;
  // Only NTFS data moves the reported position, which points just past the last unit written.
  if (head.head.fileSystem == FS_NTFS) {
    lastLetter_ = head.head.volPathName;
    lastLcn_ = head.ullStartLCN + head.dwClusters;
  }
  // With bufferFull, every successful data write answers BUFFER_FULL.
  return options_.bufferFull ? VLKC_DST_BUFFER_FULL : VLKC_OK;
}

// True once Serve has ended the run, false on timeout.
bool FakeReceiver::WaitForEnd(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return runEnded_; });
}

std::vector<RecordedMessage> FakeReceiver::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

uint32_t FakeReceiver::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

uint32_t FakeReceiver::Cuts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cuts_;
}

uint64_t FakeReceiver::UnitsWritten(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] adds a zero entry for a letter not yet written.
  return unitsWritten_[letter];
}

uint32_t FakeReceiver::Status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

// Ends a current stall; any later stall returns at once.
void FakeReceiver::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  ended_.notify_all();
}

// Copies the shared CA, plus the server's or the client's certificate and key, under that side's
// file names, overwriting existing copies.
void WriteStreamConfig(const std::string& folder, bool server) {
  namespace fs = std::filesystem;
  const CertificateSet& set = SharedCertificates();
  fs::create_directories(folder);
  const auto copy = [&](const std::string& from, const std::string& name) {
    fs::copy_file(from, folder + "/" + name, fs::copy_options::overwrite_existing);
  };
  copy(set.caCert, "ca_v2.pem");
  copy(server ? set.server.cert : set.client.cert, server ? "cert_data_v2.pem" : "cert_v2.pem");
  copy(server ? set.server.key : set.client.key, server ? "prikey_data_v2.pem" : "prikey_v2.pem");
}

}  // namespace clonetest
