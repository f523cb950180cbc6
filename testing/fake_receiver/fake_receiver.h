// A fake clone receiver for the engine's tests: it listens (plain TCP or
// TLS), reads and records every framed message, decodes compressed bodies
// with a decoder of its own, writes data messages into blank target images,
// answers with status messages (scripted where a test asks), and can cut the
// connection in the middle of a message. Like the real receiver it keeps its
// state (bound letters, position, status, decoder) across connections and
// ends its run after END_CLONE, a stop or a clean close. The decoder restarts
// only on the engine's repair sign: on a connection after the first, a first
// message that is an uncompressed BEGIN_VOLUME. Repeated BEGIN_VOLUME,
// BEGIN_DATA and RESET change nothing; data before any BEGIN_DATA of the run
// is refused with 2002 (the real receiver hides the targets at BEGIN_DATA).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class VSocket;
class KzpDecoder;

namespace clonetest {

struct FakeTarget {
  std::string image;  // a file the data of the letter is written into (created when missing)
  uint32_t unitSize;  // cluster size (NTFS) or sector size (FAT32) of the source volume
};

struct FakeReceiverOptions {
  int port = 0;                     // 0: any free port (see port())
  bool tls = false;
  std::string configDir;            // TLS: folder with ca_v2.pem, cert_data_v2.pem, prikey_data_v2.pem
  std::string passPhrase;           // TLS: the key's pass phrase
  uint32_t statusIntervalMs = 50;   // the real receiver writes one every 2 s
  // After this many data messages were handled the status becomes
  // errorStatus and the fake stops handling messages (0: never).
  uint32_t errorAfterData = 0;
  uint32_t errorStatus = 0;
  uint32_t endStatus = 2001;        // the answer to END_CLONE
  bool bufferFull = false;          // report 2010 after each data message
  uint32_t handleDelayMs = 0;       // a slow target: pause after each message
  // Cuts the connection (RST) while reading the message that follows the
  // given number of handled messages, after half its body.
  std::set<uint32_t> cutAfterHandled;
  bool cutAtEndClone = false;       // the first END_CLONE is read and dropped, then the cut
  // After this many data messages were handled the fake stops reading (a
  // stalled target) until Release() or its destruction (0: never).
  uint32_t stallAfterData = 0;
};

struct RecordedMessage {
  uint8_t msgType;
  uint8_t letter;
  uint8_t fileSystem;
  uint32_t value;      // msgval or unit count
  uint64_t value64;    // start
  bool compressed;
  uint32_t plainSize;  // length of the plain message
  uint32_t connection; // 1 for the first accepted connection
};

class FakeReceiver {
 public:
  FakeReceiver(FakeReceiverOptions options, std::map<char, FakeTarget> targets);
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  int port() const { return port_; }
  // Waits (up to timeoutMs) until the run ended: END_CLONE, a stop, an error
  // or a clean close. True when it did.
  bool WaitForEnd(uint32_t timeoutMs);
  std::vector<RecordedMessage> Messages();
  uint32_t Connections();
  uint32_t Cuts();
  // Data units written per letter.
  uint64_t UnitsWritten(char letter);
  uint32_t Status();
  // Ends a stall (stallAfterData).
  void Release();

 private:
  void AcceptLoop();
  void StatusLoop(std::shared_ptr<VSocket> stream, uint32_t connection);
  // Reads and handles messages until the connection ends; false when the
  // run ended.
  bool Serve(VSocket& stream, uint32_t connection);
  uint32_t Handle(const uint8_t* message, uint32_t length, bool compressed, uint32_t connection, bool* endRun);

  FakeReceiverOptions options_;
  std::map<char, FakeTarget> targets_;
  std::shared_ptr<VSocket> listener_;
  int port_ = -1;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards everything below
  std::condition_variable ended_;
  bool runEnded_ = false;
  uint32_t status_ = 0;
  uint8_t lastLetter_ = '[';
  uint64_t lastLcn_ = 0;
  bool doneSent_ = false;
  std::set<char> bound_;
  std::vector<RecordedMessage> messages_;
  uint32_t handled_ = 0;
  uint32_t dataHandled_ = 0;
  uint32_t connections_ = 0;
  uint32_t cuts_ = 0;
  bool endCut_ = false;
  std::map<char, uint64_t> unitsWritten_;
  uint64_t statusVersion_ = 0;   // bumped when the verdict is set
  uint64_t writtenVersion_ = 0;  // the newest version a status write carried
  bool statusPoked_ = false;
  bool beginData_ = false;   // a BEGIN_DATA arrived in this run
  bool resetSeen_ = false;   // a RESET arrived in this run
  bool released_ = false;
  std::unique_ptr<KzpDecoder> decoder_;  // used by the serving thread only
};

// Copies the certificate set's files into `folder` under the names the TLS
// stream looks for: the server's (receiver) or the client's (engine).
void WriteStreamConfig(const std::string& folder, bool server);

}  // namespace clonetest
