// The receiver program checked from outside: a peer that writes the clone
// stream byte by byte (testing/clone_peer) talks to the real velkord.exe,
// which serves a target disk with guard bytes around its partitions. A whole
// pass must arrive and be answered exactly; hostile framing, messages and
// connections, and damaged targets, must be refused with their status, must
// write nothing, and must never end in the success notice.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "background_program.h"
#include "clone_peer.h"
#include "certificates.h"
#include "command.h"
#include "disk_write_lock.h"
#include "fake_receiver.h"
#include "held_writes.h"
#include "machine_fixture.h"
#include "private_network.h"
#include "target_fixture.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using clonetest::ClonePeer;
using clonetest::CloneMessage;
using clonetest::CompressedFrame;
using clonetest::Framed;
using clonetest::PlainFrame;
using receivertest::kMiB;
using receivertest::kSector;

constexpr uint16_t kPort = 8900;
constexpr uint32_t kStatusWaitMs = 20000;
constexpr uint32_t kExitWaitMs = 60000;
constexpr uint32_t kStillRunningMs = 300;
constexpr size_t kPassBlock = 512;  // the pass phrase on standard input, zero-padded

constexpr uint64_t kNtfsStart = 2048;
constexpr uint64_t kNtfsBytes = 36 * kMiB;
constexpr uint64_t kFatStart = kNtfsStart + kNtfsBytes / kSector + 2048;  // a guarded gap between them
constexpr uint64_t kFatBytes = 16 * kMiB;
constexpr uint64_t kDiskBytes = kFatStart * kSector + kFatBytes + kMiB;
constexpr uint32_t kCluster = 4096;
constexpr uint64_t kNtfsClusters = kNtfsBytes / kCluster;
constexpr uint32_t kMaxUnitBytes = 0x2000000;
constexpr char kGuard = static_cast<char>(0xA5);
constexpr size_t kHeadBytes = 16;  // a message's head, before its units

// The wire's values, written down here from the protocol's tables.
constexpr uint8_t kCtrl = 1, kData = 2;
constexpr uint8_t kNtfs = 1, kFat32 = 2;
constexpr uint32_t kBeginVolume = 1, kBeginData = 2, kEndClone = 6, kStop = 7;
constexpr uint32_t kCompressed = 0x80000000u;
constexpr uint32_t kBroken = UINT32_MAX;  // case result: the connection is dropped, the run goes on
constexpr const char* kOutcome = "RECONF_RESTORE_INFOR_NOTICE";

std::string Control(uint32_t value, uint8_t letter = 'Z', uint8_t fileSystem = 0) {
  return PlainFrame(CloneMessage(kCtrl, letter, fileSystem, value, 0));
}
std::string Prelude() {
  return Control(kBeginVolume, 'E', kNtfs) + Control(kBeginVolume, 'F', kFat32) + Control(kBeginData);
}
std::string Status(uint32_t status, char letter, uint64_t lcn) {
  return CloneMessage(3, static_cast<uint8_t>(letter), 0, status, lcn);
}

void Fill(const std::string& path, uint64_t at, uint64_t length, char byte) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  const std::string bytes(length, byte);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ReceiverPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clonetest::EnterPrivateNetwork(); }

  void SetUp() override {
    disk_ = std::make_unique<receivertest::TargetDisk>(
        machine_, 0, kDiskBytes,
        std::vector<receivertest::TargetPartition>{{kNtfsStart, kNtfsBytes / kSector, "7"},
                                                   {kFatStart, kFatBytes / kSector, "c"}});
    for (const auto& [at, length] : Guards()) Fill(disk_->path(), at, length, kGuard);
    const std::string ntfs = machine_.dir().File("format-ntfs.img");
    const std::string fat = machine_.dir().File("format-fat.img");
    clonetest::MakeNtfsImage(ntfs, {.sizeBytes = kNtfsBytes, .clusterSize = kCluster, .hiddenSectors = kNtfsStart});
    clonetest::MakeFat32Image(fat, {.sizeBytes = kFatBytes, .sectorsPerCluster = 1, .hiddenSectors = kFatStart});
    disk_->Place(1, ntfs);
    disk_->Place(2, fat);
    receiverDir_ = machine_.dir().File("receiver");
    fs::create_directories(receiverDir_ + "/Logs");
    fs::copy_file(VELKORD_BINARY, receiverDir_ + "/velkord.exe");
    // A stale success line of an earlier run: the receiver must remove it.
    WriteConf(disk_->Line('E', 1, kNtfsBytes / kSector - 1, kNtfs) + "\n" +
              disk_->Line('F', 2, kFatBytes / kSector, kFat32) + "\n" + kOutcome + "=yes\nSNAP_COMPLETE_NOTICE=yes\n");
  }

  // The regions outside every partition (not sector 0, which holds the table).
  static std::vector<std::pair<uint64_t, uint64_t>> Guards() {
    return {{kSector, kNtfsStart * kSector - kSector},
            {kNtfsStart * kSector + kNtfsBytes, kFatStart * kSector - (kNtfsStart * kSector + kNtfsBytes)},
            {kFatStart * kSector + kFatBytes, kMiB}};
  }

  void WriteConf(const std::string& text) { clonetest::WriteFileBytes(receiverDir_ + "/conf.ini", text); }
  std::string Conf() const { return clonetest::ReadFileBytes(receiverDir_ + "/conf.ini"); }
  std::string Image() const { return receivertest::ReadImage(disk_->path()); }

  // Plain TCP, or TLS with the shared certificates (the key's pass phrase
  // on standard input).
  void StartReceiver(bool tls = false) {
    std::string input;
    if (tls) {
      clonetest::WriteStreamConfig(receiverDir_ + "/config", true);
      input = clonetest::SharedCertificates().passPhrase;
      input.resize(kPassBlock, '\0');
    }
    receiver_ = std::make_unique<clonetest::BackgroundProgram>(
        std::vector<std::string>{receiverDir_ + "/velkord.exe", tls ? "-e" : "-p"},
        std::map<std::string, std::string>{{"CLONE_MACHINE", machine_.DescriptionPath()},
                                           {"VELKORD_TEST_TIMINGS", "short"}},
        input, machine_.dir().File("receiver.out"));
  }
  // The engine's side of a TLS connection: the shared client certificate.
  static const clonetest::TlsIdentity* Tls() {
    static const clonetest::TlsIdentity identity = [] {
      const auto& set = clonetest::SharedCertificates();
      return clonetest::TlsIdentity{set.caCert, set.client.cert, set.client.key, set.passPhrase};
    }();
    return &identity;
  }
  std::string ReceiverOutput() const {
    std::string text = clonetest::ReadFileBytes(machine_.dir().File("receiver.out"));
    for (const auto& entry : fs::directory_iterator(receiverDir_ + "/Logs")) text += clonetest::ReadFileBytes(entry.path());
    return text;
  }

  // The first status of a connection: no position yet, status 0.
  void ExpectFreshStatus(ClonePeer& peer) {
    const auto first = peer.ReadStatus(kStatusWaitMs);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, Status(0, '[', 0));
  }

  // Ends a run that must not have succeeded: it exits 0 and writes no notice.
  void ExpectEndWithoutNotice() {
    EXPECT_EQ(receiver_->Wait(kExitWaitMs), std::optional<int>(0)) << ReceiverOutput();
    EXPECT_EQ(Conf().find(kOutcome), std::string::npos) << Conf();
  }

  // Nothing was written, and a disk the run hid has its boot signature
  // back: the target is exactly as it was.
  void ExpectUnwritten(const std::string& before) {
    const std::string now = Image();
    ASSERT_EQ(now.size(), before.size());
    EXPECT_EQ(now.substr(510, 2), before.substr(510, 2)) << "the boot signature was not given back";
    EXPECT_TRUE(now == before) << "the target changed";
  }

  // Scenarios shared by several tests (below).
  void PowerLossAfter(bool done);
  enum class End { kClose, kReset, kTlsWithoutNotify };
  void ErrorThenEnd(End end);
  enum class Break { kAfterMessage, kMidBody, kBeforeItsStatus };
  void ReconnectKeepingTheEncoder(Break b);

  clonetest::MachineFixture machine_;
  std::unique_ptr<receivertest::TargetDisk> disk_;
  std::string receiverDir_;
  std::unique_ptr<clonetest::BackgroundProgram> receiver_;
};

// Sends a volume image whole, in messages of at most 32 MiB of units,
// alternately plain and compressed.
void SendVolume(ClonePeer& peer, char letter, uint8_t fileSystem, const std::string& image, uint32_t unit) {
  const uint64_t perMessage = kMaxUnitBytes / unit;
  const uint64_t units = image.size() / unit;
  bool compress = false;
  for (uint64_t at = 0; at < units; at += perMessage, compress = !compress) {
    const uint64_t count = std::min(perMessage, units - at);
    std::string message = CloneMessage(kData, static_cast<uint8_t>(letter), fileSystem,
                                       static_cast<uint32_t>(count), at);
    message.append(image, at * unit, count * unit);
    ASSERT_TRUE(peer.Send(compress ? CompressedFrame(message) : PlainFrame(message)));
  }
}

// Reads statuses until 2001: every one before it is a well-formed 0 or 2010.
std::optional<clonetest::StatusMessage> WaitDone(ClonePeer& peer) {
  while (const auto status = peer.ReadStatus(kStatusWaitMs)) {
    EXPECT_EQ(status->bytes.substr(0, 1), "\x03");
    EXPECT_EQ(status->bytes.substr(2, 2), std::string(2, '\0'));
    if (status->status == 2001) return status;
    if (status->status != 0 && status->status != 2010) {
      ADD_FAILURE() << "status " << status->status;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

TEST_F(ReceiverPeerTest, WholePassArrivesAndIsAnsweredExactly) {
  const std::string ntfsSource = machine_.dir().File("source-ntfs.img");
  const std::string fatSource = machine_.dir().File("source-fat.img");
  clonetest::MakeNtfsImage(ntfsSource,
                           {.sizeBytes = kNtfsBytes, .clusterSize = kCluster, .hiddenSectors = kNtfsStart});
  clonetest::NtfsAddFile(ntfsSource, "/outside.txt", "written by the outside peer\n");
  clonetest::MakeFat32Image(fatSource, {.sizeBytes = kFatBytes, .sectorsPerCluster = 1, .hiddenSectors = kFatStart});
  const std::string ntfs = clonetest::ReadFileBytes(ntfsSource);
  const std::string fat = clonetest::ReadFileBytes(fatSource);

  StartReceiver();
  ClonePeer peer(kPort);
  ASSERT_TRUE(peer.connected());
  ExpectFreshStatus(peer);
  // Everything is sent before a status is read again: the receiver must not
  // depend on the peer reading while it writes. The first NTFS message is a
  // plain body of exactly the largest size.
  ASSERT_TRUE(peer.Send(Prelude()));
  SendVolume(peer, 'E', kNtfs, ntfs, kCluster);
  SendVolume(peer, 'F', kFat32, fat, kSector);
  ASSERT_TRUE(peer.Send(Control(kEndClone)));
  const auto done = WaitDone(peer);
  ASSERT_TRUE(done.has_value()) << ReceiverOutput();
  EXPECT_EQ(done->bytes, Status(2001, 'E', kNtfsClusters));
  peer.Close();

  EXPECT_EQ(receiver_->Wait(kExitWaitMs), std::optional<int>(0)) << ReceiverOutput();
  const std::string conf = Conf();
  const std::string outcome = std::string("\n") + kOutcome + "=yes";
  ASSERT_GE(conf.size(), outcome.size());
  EXPECT_EQ(conf.substr(conf.size() - outcome.size()), outcome) << conf;
  EXPECT_EQ(conf.find(kOutcome), conf.size() - outcome.size() + 1) << "the stale line was kept: " << conf;

  const std::string image = Image();
  EXPECT_EQ(image.substr(510, 2), "\x55\xAA");
  for (const auto& [at, length] : Guards()) EXPECT_EQ(image.substr(at, length), std::string(length, kGuard)) << at;
  // Past each boot sector (which carries the target's geometry) the volumes
  // arrived byte for byte.
  EXPECT_TRUE(image.compare(kNtfsStart * kSector + kSector, kNtfsBytes - kSector, ntfs, kSector) == 0);
  EXPECT_TRUE(image.compare(kFatStart * kSector + 2 * kSector, kFatBytes - 2 * kSector, fat, 2 * kSector) == 0);
  const std::string cut = disk_->Cut(1, machine_.dir().File("cut-ntfs.img"));
  EXPECT_EQ(clonetest::RunCommand({"ntfscat", cut, "/outside.txt"}).output, "written by the outside peer\n");
}

// A copied NTFS volume smaller than its partition whose bitmap record is
// damaged: the pass is written and answered 2001, but the bitmap cannot be
// grown, so the outcome is "no", never "yes".
TEST_F(ReceiverPeerTest, DamagedBitmapRecordEndsInNo) {
  constexpr uint64_t kSourceBytes = 32 * kMiB;
  constexpr uint64_t kBitmapRecord = 6;
  constexpr uint64_t kRecordBytes = 1024;
  const std::string source = machine_.dir().File("source-ntfs.img");
  clonetest::MakeNtfsImage(source, {.sizeBytes = kSourceBytes, .clusterSize = kCluster, .hiddenSectors = kNtfsStart});
  std::string ntfs = clonetest::ReadFileBytes(source);
  uint64_t mftCluster = 0;
  for (int i = 0; i < 8; ++i) mftCluster |= uint64_t{static_cast<uint8_t>(ntfs[0x30 + i])} << (8 * i);
  const uint64_t record = mftCluster * kCluster + kBitmapRecord * kRecordBytes;
  ASSERT_EQ(ntfs.substr(record, 4), "FILE");
  ntfs.replace(record, 4, "XXXX");

  StartReceiver();
  ClonePeer peer(kPort);
  ASSERT_TRUE(peer.connected());
  ExpectFreshStatus(peer);
  ASSERT_TRUE(peer.Send(Prelude()));
  SendVolume(peer, 'E', kNtfs, ntfs, kCluster);
  ASSERT_TRUE(peer.Send(Control(kEndClone)));
  const auto done = WaitDone(peer);
  ASSERT_TRUE(done.has_value()) << ReceiverOutput();
  EXPECT_EQ(done->bytes, Status(2001, 'E', kSourceBytes / kCluster));
  peer.Close();
  EXPECT_EQ(receiver_->Wait(kExitWaitMs), std::optional<int>(0)) << ReceiverOutput();
  const std::string conf = Conf();
  const std::string outcome = std::string("\n") + kOutcome + "=no";
  ASSERT_GE(conf.size(), outcome.size());
  EXPECT_EQ(conf.substr(conf.size() - outcome.size()), outcome) << conf;
  EXPECT_EQ(conf.find(std::string(kOutcome) + "=yes"), std::string::npos) << conf;
  const std::string image = Image();
  for (const auto& [at, length] : Guards()) EXPECT_EQ(image.substr(at, length), std::string(length, kGuard)) << at;
}

// A peer that ends the pass and closes at once, before the end was handled:
// the pass is complete, so the run must still end and restore the targets
// rather than wait for a connection that never comes.
TEST_F(ReceiverPeerTest, EndAndCloseAtOnceStillEndTheRun) {
  StartReceiver();
  {
    ClonePeer peer(kPort);
    ASSERT_TRUE(peer.connected());
    ExpectFreshStatus(peer);
    ASSERT_TRUE(peer.Send(Prelude() + Control(kEndClone)));
  }
  EXPECT_EQ(receiver_->Wait(kExitWaitMs), std::optional<int>(0)) << ReceiverOutput();
  const std::string conf = Conf();
  const std::string outcome = std::string("\n") + kOutcome + "=yes";
  ASSERT_GE(conf.size(), outcome.size());
  EXPECT_EQ(conf.substr(conf.size() - outcome.size()), outcome) << conf;
  EXPECT_EQ(Image().substr(510, 2), "\x55\xAA");
}

// What a hostile peer sends, and what the receiver must answer.
struct Hostile {
  const char* name;
  bool prelude;             // the begin messages first (bind E and F, hide the disk)
  std::string (*bytes)();   // then these
  uint32_t status;          // the status the receiver must report, or kBroken
  // Applied to the target disk and the conf.ini text before the run.
  void (*damage)(const std::string& disk, std::string& conf) = nullptr;
};

void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

std::string Data(char letter, uint8_t fileSystem, uint32_t count, uint64_t at, size_t bytes) {
  return PlainFrame(CloneMessage(kData, static_cast<uint8_t>(letter), fileSystem, count, at, bytes, 0x5C));
}
// The first cluster of a copied NTFS volume whose boot sector claims
// `sectors` sectors of 512 bytes.
std::string NtfsBootCluster(uint64_t sectors) {
  std::string m = CloneMessage(kData, 'E', kNtfs, 1, 0, kCluster, 0);
  m[kHeadBytes + 0x0C] = 0x02;  // 512 bytes per sector
  for (int i = 0; i < 8; ++i) m[kHeadBytes + 0x28 + i] = static_cast<char>((sectors >> (8 * i)) & 0xFF);
  return PlainFrame(m);
}
// A compressed body whose RealSize and codec stream are given.
std::string CompressedBody(uint32_t realSize, const std::string& stream) {
  std::string body(4, '\0');
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>((realSize >> (8 * i)) & 0xFF);
  return Framed(kCompressed | static_cast<uint32_t>(body.size() + stream.size()), body + stream);
}
std::string SmallControl() { return CloneMessage(kCtrl, 'Z', 0, 5, 0); }
// The codec stream of a 16-byte control message (from liblz4 directly).
std::string ControlStream() { return CompressedFrame(SmallControl()).substr(8); }

const Hostile kHostile[] = {
    {"TruncatedHead", false, [] { return std::string("\x10\x00", 2); }, kBroken},
    {"CloseInsideBody", true, [] { return Framed(1000, std::string(10, 'x')); }, kBroken},
    {"CloseBeforeTheEnd", true, [] { return std::string(); }, kBroken},
    {"PlainBodyOnePastLimit", false, [] { return Framed(0x2000011, ""); }, 2008},
    {"CompressedBodyOnePastLimit", false, [] { return Framed(kCompressed | 0x4000021, ""); }, 2008},
    {"PlainBodyShorterThanHead", false, [] { return Framed(3, std::string("\x01Z\x00", 3)); }, 2002},
    {"CompressedBodyWithoutStream", false, [] { return Framed(kCompressed | 2, std::string(2, '\x10')); }, 2002},
    {"StatusTypeFromPeer", false, [] { return PlainFrame(CloneMessage(3, 'Z', 0, 0, 0)); }, 2002},
    {"SmallLetter", false, [] { return Control(kBeginData, 'a'); }, 2002},
    {"LetterAfterZ", false, [] { return Control(kBeginData, '['); }, 2002},
    {"UnusedControlValue", false, [] { return Control(3); }, 2002},
    {"ShortControl", false, [] { return PlainFrame(CloneMessage(kCtrl, 'Z', 0, kEndClone, 0).substr(0, 12)); }, 2002},
    {"DataBeforeBeginVolume", false, [] { return Data('E', kNtfs, 1, 0, kCluster); }, 2005},
    {"BeginVolumeWithoutTarget", false, [] { return Control(kBeginVolume, 'G', kNtfs); }, 2005},
    {"FileSystemOfAnotherVolume", true, [] { return Data('E', kFat32, 8, 0, kCluster); }, 2002},
    {"ClustersBeyondBlock", true, [] { return Data('E', kNtfs, 8193, 0, 0); }, 2006},
    {"BodyShorterThanCount", true, [] { return Data('E', kNtfs, 2, 0, kCluster); }, 2002},
    {"ClusterPastPartition", true, [] { return Data('E', kNtfs, 1, kNtfsClusters, kCluster); }, 2007},
    {"ClustersAcrossPartitionEnd", true, [] { return Data('E', kNtfs, 2, kNtfsClusters - 1, 2 * kCluster); }, 2007},
    {"ClusterOverflowingSectors", true, [] { return Data('E', kNtfs, 1, uint64_t{1} << 61, kCluster); }, 2007},
    {"SectorsPastFat32Partition", true, [] { return Data('F', kFat32, 2, kFatBytes / kSector - 1, 2 * kSector); },
     2007},
    // A target smaller than the copied volume: refused before its first write.
    {"CopiedVolumeLargerThanItsPartition", true, [] { return NtfsBootCluster(kNtfsBytes / kSector + 8); }, 2007},
    {"StreamThatDoesNotDecode", false, [] { return CompressedBody(16, std::string("\x08\x00\x00\x00garbage!", 12)); },
     2009},
    {"RealSizeOnePastLimit", false, [] { return CompressedBody(0x2000011, ControlStream()); }, 2008},
    {"RealSizeLongerThanStream", false, [] { return CompressedBody(32, ControlStream()); }, 2009},
    {"RealSizeShorterThanStream", false, [] { return CompressedBody(8, ControlStream()); }, 2009},
    {"CodecBlockLengthLie", false,
     [] {
       std::string stream = ControlStream();
       stream.replace(0, 4, "\xF0\xFF\xFF\x7F", 4);
       return CompressedBody(16, stream);
     },
     2009},
    {"TargetBootSectorDamaged", false, [] { return Control(kBeginVolume, 'E', kNtfs); }, 2018,
     [](const std::string& disk, std::string&) { Fill(disk, kNtfsStart * kSector + 3, 8, 'X'); }},
    {"PartitionPastTheImage", false,
     [] {
       // Were the volume bound, this sector would lie past the end of the disk.
       return Control(kBeginVolume, 'F', kFat32) + Data('F', kFat32, 1, kDiskBytes / kSector - kFatStart, kSector);
     },
     2012,
     [](const std::string& disk, std::string& conf) {
       // The second MBR entry, and the agent's line for it, run past the
       // end of the image.
       const receivertest::TargetPartition grown{kFatStart, kDiskBytes / kSector, "c"};
       std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
       f.seekp(446 + 16 + 12);
       const uint32_t sectors = static_cast<uint32_t>(grown.sizeSectors);
       const char le[4] = {static_cast<char>(sectors & 0xFF), static_cast<char>((sectors >> 8) & 0xFF),
                           static_cast<char>((sectors >> 16) & 0xFF), static_cast<char>(sectors >> 24)};
       f.write(le, 4);
       const size_t line = conf.find("VOLUME_INFO_F=");
       conf.replace(line, conf.find('\n', line) - line,
                    receivertest::VolumeInfoLine('F', 0, 2, grown, grown.sizeSectors, kFat32));
     }},
};

class HostilePeerTest : public ReceiverPeerTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostilePeerTest, IsRefusedAndNothingIsWritten) {
  const Hostile& c = GetParam();
  if (c.damage != nullptr) {
    std::string conf = Conf();
    c.damage(disk_->path(), conf);
    WriteConf(conf);
  }
  const std::string before = Image();
  StartReceiver();
  {
    ClonePeer peer(kPort);
    ASSERT_TRUE(peer.connected());
    ExpectFreshStatus(peer);
    if (c.prelude) {
      ASSERT_TRUE(peer.Send(Prelude()));
    }
    peer.Send(c.bytes());
    if (c.status != kBroken) {
      EXPECT_TRUE(peer.WaitStatus(c.status, kStatusWaitMs).has_value())
          << "last status " << peer.last().status << "\n" << ReceiverOutput();
      // An error status stays while the connection lasts.
      const auto again = peer.ReadStatus(kStatusWaitMs);
      EXPECT_TRUE(again && again->status == c.status);
    }
  }
  if (c.status == kBroken) {
    // The run goes on: the next connection is served; a stop ends it.
    EXPECT_FALSE(receiver_->Wait(kStillRunningMs).has_value()) << ReceiverOutput();
    ClonePeer next(kPort);
    ASSERT_TRUE(next.connected());
    ExpectFreshStatus(next);
    next.Send(Control(kStop, 'E', kNtfs));
  }
  ExpectEndWithoutNotice();
  ExpectUnwritten(before);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePeerTest, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// A flood of connections that close at once, and one that stays silent, do
// not stop the run: the peer after them is served.
TEST_F(ReceiverPeerTest, FloodAndSilentConnectionsLeaveTheRunServing) {
  constexpr int kFlood = 100;
  StartReceiver();
  for (int i = 0; i < kFlood; ++i) {
    ClonePeer peer(kPort);
    ASSERT_TRUE(peer.connected()) << i;
  }
  {
    ClonePeer silent(kPort);
    ASSERT_TRUE(silent.connected());
    ExpectFreshStatus(silent);
    EXPECT_FALSE(receiver_->Wait(kStillRunningMs).has_value());
  }
  ClonePeer peer(kPort);
  ASSERT_TRUE(peer.connected());
  // Statuses of the flood may still be queued for closed sockets: wait for
  // this connection's first one.
  ExpectFreshStatus(peer);
  peer.Send(Control(kStop, 'E', kNtfs));
  ExpectEndWithoutNotice();
}

// In TLS mode, peers that open a connection and never start the handshake
// (or stop half-way), more of them than the receiver runs side by side, do
// not hold it: the engine behind them is served well within its own
// handshake limit.
TEST_F(ReceiverPeerTest, StalledTlsHandshakesGiveWayToAWaitingConnection) {
  constexpr uint32_t kEngineHandshakeMs = 8000;
  constexpr int kStalled = 24;
  StartReceiver(true);
  std::vector<std::unique_ptr<ClonePeer>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<ClonePeer>(kPort));
    ASSERT_TRUE(stalled.back()->connected()) << i;
    // Every other one sends the first bytes of a TLS record header, and
    // nothing more.
    if (i % 2 == 1) {
      ASSERT_TRUE(stalled.back()->Send(std::string("\x16\x03\x01", 3)));
    }
  }
  ClonePeer engine(kPort, kEngineHandshakeMs, Tls());
  ASSERT_TRUE(engine.connected()) << ReceiverOutput();
  ExpectFreshStatus(engine);
  engine.Send(Control(kStop, 'E', kNtfs));
  ExpectEndWithoutNotice();
}

}  // namespace

namespace {

std::string SourceNtfs(clonetest::MachineFixture& machine, uint64_t bytes) {
  const std::string path = machine.dir().File("source-ntfs.img");
  clonetest::MakeNtfsImage(path, {.sizeBytes = bytes, .clusterSize = kCluster, .hiddenSectors = kNtfsStart});
  clonetest::NtfsAddFile(path, "/outside.txt", std::string(300000, 'o') + "end\n");
  return clonetest::ReadFileBytes(path);
}

// Messages of `clusters` clusters each over the image, from cluster `from`.
std::vector<std::string> NtfsMessages(const std::string& image, uint32_t clusters) {
  std::vector<std::string> messages;
  const uint64_t total = image.size() / kCluster;
  for (uint64_t at = 0; at < total; at += clusters) {
    const uint64_t count = std::min<uint64_t>(clusters, total - at);
    std::string m = CloneMessage(kData, 'E', kNtfs, static_cast<uint32_t>(count), at);
    m.append(image, at * kCluster, count * kCluster);
    messages.push_back(std::move(m));
  }
  return messages;
}

// Reads statuses until one reports cluster `lcn` of E.
bool WaitPosition(ClonePeer& peer, uint64_t lcn) {
  while (const auto status = peer.ReadStatus(kStatusWaitMs)) {
    if (status->status == 0 && status->letter == 'E' && status->lastLcn == lcn) return true;
    if (status->status != 0 && status->status != 2010) return false;
  }
  return false;
}

}  // namespace

// With the layer holding every write no flush made durable, the receiver is
// killed and the power lost right after a status: every cluster below the
// reported position survives; after 2001 the whole pass does.
void ReceiverPeerTest::PowerLossAfter(bool done) {
  {
    machine_.SetHoldUnflushedWrites(true);
    // No notice: the run waits after 2001 and restores nothing.
    WriteConf(disk_->Line('E', 1, kNtfsBytes / kSector - 1, kNtfs) + "\n" +
              disk_->Line('F', 2, kFatBytes / kSector, kFat32) + "\n");
    const std::string ntfs = SourceNtfs(machine_, kNtfsBytes);
    const auto messages = NtfsMessages(ntfs, 1024);
    StartReceiver();
    {
      ClonePeer peer(kPort);
      ASSERT_TRUE(peer.connected());
      ExpectFreshStatus(peer);
      ASSERT_TRUE(peer.Send(Prelude()));
      uint64_t covered = ntfs.size();
      if (done) {
        for (const auto& m : messages) ASSERT_TRUE(peer.Send(PlainFrame(m)));
        ASSERT_TRUE(peer.Send(Control(kEndClone)));
        ASSERT_TRUE(WaitDone(peer).has_value()) << ReceiverOutput();
      } else {
        ASSERT_TRUE(peer.Send(PlainFrame(messages[0]) + PlainFrame(messages[1])));
        ASSERT_TRUE(WaitPosition(peer, 2048)) << ReceiverOutput();
        covered = 2048 * kCluster;
      }
      receiver_->Kill();
      receiver_->Wait(kExitWaitMs);
      ASSERT_TRUE(platform::SimulatePowerLoss());
      const std::string image = Image();
      EXPECT_TRUE(image.compare(kNtfsStart * kSector, covered, ntfs, 0, covered) == 0)
          << "clusters below the reported position were lost";
    }
  }
}

TEST_F(ReceiverPeerTest, WhatAPositionReportsSurvivesAPowerLoss) { PowerLossAfter(false); }
TEST_F(ReceiverPeerTest, WhatDoneReportsSurvivesAPowerLoss) { PowerLossAfter(true); }

// After an error status the engine's connection ends (an orderly close or a
// reset, as a crashed engine leaves it): the run ends with it, without the
// outcome line.
void ReceiverPeerTest::ErrorThenEnd(End end) {
  {
    const bool tls = end == End::kTlsWithoutNotify;
    StartReceiver(tls);
    {
      ClonePeer peer(kPort, kStatusWaitMs, tls ? Tls() : nullptr);
      ASSERT_TRUE(peer.connected()) << ReceiverOutput();
      ExpectFreshStatus(peer);
      ASSERT_TRUE(peer.Send(Control(3)));
      ASSERT_TRUE(peer.WaitStatus(2002, kStatusWaitMs).has_value()) << ReceiverOutput();
      if (end == End::kReset) peer.Reset();
      if (end == End::kClose) peer.Close();
      if (end == End::kTlsWithoutNotify) peer.CloseWithoutNotify();
    }
    ExpectEndWithoutNotice();
  }
}

TEST_F(ReceiverPeerTest, AnErrorThenACloseEndsTheRun) { ErrorThenEnd(End::kClose); }
TEST_F(ReceiverPeerTest, AnErrorThenAResetEndsTheRun) { ErrorThenEnd(End::kReset); }
TEST_F(ReceiverPeerTest, AnErrorThenTlsWithoutCloseNotifyEndsTheRun) { ErrorThenEnd(End::kTlsWithoutNotify); }

// A TLS connection that ends without close-notify in the middle of a pass
// (the engine crashed or lost its connection) is a break, never the end of
// the pass: the run waits for the engine's repair on a new connection, with
// the position kept, and the pass completes into an exact copy.
TEST_F(ReceiverPeerTest, TlsWithoutCloseNotifyMidPassIsABreak) {
  const std::string ntfs = SourceNtfs(machine_, kNtfsBytes);
  const auto messages = NtfsMessages(ntfs, 1024);
  StartReceiver(true);
  {
    ClonePeer first(kPort, kStatusWaitMs, Tls());
    ASSERT_TRUE(first.connected()) << ReceiverOutput();
    ExpectFreshStatus(first);
    ASSERT_TRUE(first.Send(Prelude() + PlainFrame(messages[0]) + PlainFrame(messages[1])));
    ASSERT_TRUE(WaitPosition(first, 2048)) << ReceiverOutput();
    first.CloseWithoutNotify();
  }
  EXPECT_FALSE(receiver_->Wait(kStillRunningMs).has_value()) << "the break ended the run";
  EXPECT_EQ(Conf().find(std::string("\n") + kOutcome), std::string::npos) << Conf();
  ClonePeer second(kPort, kStatusWaitMs, Tls());
  ASSERT_TRUE(second.connected()) << ReceiverOutput();
  const auto position = second.ReadStatus(kStatusWaitMs);
  ASSERT_TRUE(position.has_value()) << ReceiverOutput();
  EXPECT_EQ(position->bytes, Status(0, 'E', 2048));
  ASSERT_TRUE(second.Send(Prelude()));
  for (size_t i = 2; i < messages.size(); ++i) ASSERT_TRUE(second.Send(PlainFrame(messages[i])));
  ASSERT_TRUE(second.Send(Control(kEndClone)));
  ASSERT_TRUE(WaitDone(second).has_value()) << ReceiverOutput();
  second.Close();
  EXPECT_EQ(receiver_->Wait(kExitWaitMs), std::optional<int>(0)) << ReceiverOutput();
  EXPECT_NE(Conf().find(std::string("\n") + kOutcome + "=yes"), std::string::npos) << Conf();
  // Past the boot sector (which carries the target's geometry) the volume
  // arrived byte for byte.
  EXPECT_TRUE(Image().compare(kNtfsStart * kSector + kSector, kNtfsBytes - kSector, ntfs, kSector) == 0)
      << "the copy differs";
}

// With every block of the pool lent (the disk writer held in a write, three
// messages queued behind it, a fourth waiting for a block) the status is
// 2010; once the write goes on and blocks come back it is 0 again, with the
// position of everything written.
TEST_F(ReceiverPeerTest, AllBlocksLentIsBufferFullThenZero) {
  const std::string ntfs = SourceNtfs(machine_, kNtfsBytes);
  const auto messages = NtfsMessages(ntfs, 1024);
  StartReceiver();
  ClonePeer peer(kPort);
  ASSERT_TRUE(peer.connected());
  ExpectFreshStatus(peer);
  ASSERT_TRUE(peer.Send(Prelude() + PlainFrame(messages[0])));
  ASSERT_TRUE(WaitPosition(peer, 1024)) << ReceiverOutput();
  constexpr uint32_t kHeld = 5;    // one in the write, three queued, one waiting for a block
  constexpr uint32_t kSmall = 16;  // clusters: small enough to stay in the socket's buffers
  {
    // Every write to the disk waits while a snapshot holds its lock.
    const platform::DiskWriteLock snapshot(0, platform::DiskWriteLock::Mode::Exclusive);
    ASSERT_TRUE(snapshot.held());
    for (uint32_t i = 0; i < kHeld; ++i) {
      const uint64_t at = 1024 + uint64_t{i} * kSmall;
      std::string m = CloneMessage(kData, 'E', kNtfs, kSmall, at);
      m.append(ntfs, at * kCluster, kSmall * kCluster);
      ASSERT_TRUE(peer.Send(PlainFrame(m)));
    }
    ASSERT_TRUE(peer.WaitStatus(2010, kStatusWaitMs).has_value()) << "last " << peer.last().status;
  }
  // The first status that is not 2010 is 0; the position then reaches the
  // end of the held messages.
  std::optional<clonetest::StatusMessage> next;
  while ((next = peer.ReadStatus(kStatusWaitMs)) && next->status == 2010) {
  }
  ASSERT_TRUE(next.has_value()) << ReceiverOutput();
  EXPECT_EQ(next->status, 0u);
  if (next->lastLcn != 1024 + kHeld * kSmall) {
    EXPECT_TRUE(WaitPosition(peer, 1024 + kHeld * kSmall)) << ReceiverOutput();
  }
  peer.Close();
  receiver_->Kill();
  receiver_->Wait(kExitWaitMs);
}

// END_CLONE with no volume begun: nothing arrived, the outcome is "no".
TEST_F(ReceiverPeerTest, EndWithoutAnyVolumeIsNo) {
  StartReceiver();
  ClonePeer peer(kPort);
  ASSERT_TRUE(peer.connected());
  ExpectFreshStatus(peer);
  ASSERT_TRUE(peer.Send(Control(kEndClone)));
  ASSERT_TRUE(WaitDone(peer).has_value()) << ReceiverOutput();
  peer.Close();
  EXPECT_EQ(receiver_->Wait(kExitWaitMs), std::optional<int>(0)) << ReceiverOutput();
  const std::string conf = Conf();
  EXPECT_NE(conf.find(std::string("\n") + kOutcome + "=no"), std::string::npos) << conf;
  EXPECT_EQ(conf.find(std::string(kOutcome) + "=yes"), std::string::npos) << conf;
}

// An error after data went into a partition: the disks stay hidden, with
// what was written, and no outcome line says anything of them.
TEST_F(ReceiverPeerTest, AnErrorAfterDataKeepsTheDisksHidden) {
  StartReceiver();
  {
    ClonePeer peer(kPort);
    ASSERT_TRUE(peer.connected());
    ExpectFreshStatus(peer);
    ASSERT_TRUE(peer.Send(Prelude() + Data('E', kNtfs, 1, 1, kCluster)));
    ASSERT_TRUE(WaitPosition(peer, 2)) << ReceiverOutput();
    ASSERT_TRUE(peer.Send(Data('E', kNtfs, 1, kNtfsClusters, kCluster)));
    ASSERT_TRUE(peer.WaitStatus(2007, kStatusWaitMs).has_value()) << ReceiverOutput();
  }
  ExpectEndWithoutNotice();
  const std::string image = Image();
  EXPECT_EQ(image.substr(510, 2), std::string(2, '\0'));
  EXPECT_EQ(image.substr(kNtfsStart * kSector + kCluster, kCluster), std::string(kCluster, '\x5C'));
}

// STOP_CLONE is answered with status 2 before the connection closes.
TEST_F(ReceiverPeerTest, StopIsAnsweredWithStatusTwo) {
  StartReceiver();
  ClonePeer peer(kPort);
  ASSERT_TRUE(peer.connected());
  ExpectFreshStatus(peer);
  ASSERT_TRUE(peer.Send(Prelude() + Control(kStop, 'E', kNtfs)));
  EXPECT_TRUE(peer.WaitStatus(2, kStatusWaitMs).has_value()) << "last " << peer.last().status;
  ExpectEndWithoutNotice();
}

// 2001, then the connection is reset before the notice: once the notice
// arrives the run restores and says yes.
TEST_F(ReceiverPeerTest, DoneThenResetStillEndsInYesOnTheNotice) {
  WriteConf(disk_->Line('E', 1, kNtfsBytes / kSector - 1, kNtfs) + "\n" +
            disk_->Line('F', 2, kFatBytes / kSector, kFat32) + "\n");
  const std::string ntfs = SourceNtfs(machine_, kNtfsBytes);
  StartReceiver();
  {
    ClonePeer peer(kPort);
    ASSERT_TRUE(peer.connected());
    ExpectFreshStatus(peer);
    ASSERT_TRUE(peer.Send(Prelude()));
    for (const auto& m : NtfsMessages(ntfs, 8192)) ASSERT_TRUE(peer.Send(PlainFrame(m)));
    ASSERT_TRUE(peer.Send(Control(kEndClone)));
    ASSERT_TRUE(WaitDone(peer).has_value()) << ReceiverOutput();
    peer.Reset();
  }
  EXPECT_FALSE(receiver_->Wait(kStillRunningMs).has_value());
  WriteConf(Conf() + "SNAP_COMPLETE_NOTICE=yes\n");
  EXPECT_EQ(receiver_->Wait(kExitWaitMs), std::optional<int>(0)) << ReceiverOutput();
  EXPECT_NE(Conf().find(std::string("\n") + kOutcome + "=yes"), std::string::npos) << Conf();
}

// A connection that stays open and silent does not hold the run: a newer
// one is served at once, with the position kept, and completes the pass.
TEST_F(ReceiverPeerTest, TheNewestConnectionWins) {
  const std::string ntfs = SourceNtfs(machine_, kNtfsBytes);
  const auto messages = NtfsMessages(ntfs, 1024);
  StartReceiver();
  ClonePeer frozen(kPort);
  ASSERT_TRUE(frozen.connected());
  ExpectFreshStatus(frozen);
  ASSERT_TRUE(frozen.Send(Prelude() + PlainFrame(messages[0])));
  ASSERT_TRUE(WaitPosition(frozen, 1024)) << ReceiverOutput();
  ClonePeer peer(kPort);
  ASSERT_TRUE(peer.connected());
  const auto first = peer.ReadStatus(kStatusWaitMs);
  ASSERT_TRUE(first.has_value()) << "the newer connection was not served";
  EXPECT_EQ(first->bytes, Status(0, 'E', 1024));
  ASSERT_TRUE(peer.Send(Prelude()));
  for (size_t i = 1; i < messages.size(); ++i) ASSERT_TRUE(peer.Send(PlainFrame(messages[i])));
  ASSERT_TRUE(peer.Send(Control(kEndClone)));
  ASSERT_TRUE(WaitDone(peer).has_value()) << ReceiverOutput();
  peer.Close();
  EXPECT_EQ(receiver_->Wait(kExitWaitMs), std::optional<int>(0)) << ReceiverOutput();
  EXPECT_NE(Conf().find(std::string("\n") + kOutcome + "=yes"), std::string::npos) << Conf();
}

// An engine that keeps its codec stream across a reconnection and writes the
// interrupted message again in full: every case ends in 2001 and an exact
// copy, each message decoded once.
void ReceiverPeerTest::ReconnectKeepingTheEncoder(Break b) {
  {
    WriteConf(disk_->Line('E', 1, kNtfsBytes / kSector - 1, kNtfs) + "\n" +
              disk_->Line('F', 2, kFatBytes / kSector, kFat32) + "\n");
    const std::string ntfs = SourceNtfs(machine_, kNtfsBytes);
    const auto messages = NtfsMessages(ntfs, 256);
    constexpr size_t kBreakAt = 5;
    clonetest::StreamEncoder encoder;
    std::vector<std::string> frames;
    for (const auto& m : messages) frames.push_back(encoder.Frame(m));
    StartReceiver();
    {
      ClonePeer first(kPort);
      ASSERT_TRUE(first.connected());
      ExpectFreshStatus(first);
      ASSERT_TRUE(first.Send(Prelude()));
      for (size_t i = 0; i < kBreakAt; ++i) ASSERT_TRUE(first.Send(frames[i]));
      ASSERT_TRUE(WaitPosition(first, kBreakAt * 256)) << ReceiverOutput();
      if (b == Break::kMidBody) {
        ASSERT_TRUE(first.Send(frames[kBreakAt].substr(0, frames[kBreakAt].size() / 2)));
      }
      if (b == Break::kBeforeItsStatus) {
        ASSERT_TRUE(first.Send(frames[kBreakAt]));
        ASSERT_TRUE(WaitPosition(first, (kBreakAt + 1) * 256)) << ReceiverOutput();
      }
      first.Reset();
    }
    ClonePeer second(kPort);
    ASSERT_TRUE(second.connected());
    // The interrupted (or last) message again in full, then the rest.
    for (size_t i = kBreakAt; i < frames.size(); ++i) {
      ASSERT_TRUE(second.Send(frames[i]));
    }
    ASSERT_TRUE(second.Send(Control(kEndClone)));
    const auto done = WaitDone(second);
    ASSERT_TRUE(done.has_value()) << ReceiverOutput();
    EXPECT_EQ(done->bytes, Status(2001, 'E', kNtfsClusters));
    second.Close();
    receiver_->Kill();
    receiver_->Wait(kExitWaitMs);
    EXPECT_TRUE(Image().compare(kNtfsStart * kSector, kNtfsBytes, ntfs) == 0) << "the copy differs";
  }
}

TEST_F(ReceiverPeerTest, ReconnectAfterACompleteMessage) { ReconnectKeepingTheEncoder(Break::kAfterMessage); }
TEST_F(ReceiverPeerTest, ReconnectMidBodyAndSendItAgain) { ReconnectKeepingTheEncoder(Break::kMidBody); }
TEST_F(ReceiverPeerTest, ReconnectAfterTheWholeMessageAndSendItAgain) {
  ReconnectKeepingTheEncoder(Break::kBeforeItsStatus);
}
