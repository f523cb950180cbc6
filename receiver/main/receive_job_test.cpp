// The receive job's threads in one process: a client plays the engine over
// plain TCP, copies an NTFS volume in plain and compressed messages, breaks
// its connection in the middle of a message and continues on a new one as
// our engine's repair does (begin messages, a fresh encoder), and ends the
// pass. The job answers with its status and position, restores the
// target and appends its outcome. A status write that fails ends the
// connection, so neither side waits on it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "clone_dst.h"
#include "clone_peer.h"
#include "command.h"
#include "conf_items.h"
#include "kzp_encoder.h"
#include "protocol.h"
#include "target_fixture.h"
#include "vsocket.h"

namespace {

using receivertest::kMiB;
using receivertest::kSector;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kVolumeBytes = 8 * kMiB;
constexpr uint32_t kCluster = 4096;
constexpr uint32_t kClustersPerMessage = 256;
constexpr uint32_t kBreakAfterMessages = 3;
constexpr uint32_t kWaitMs = 20000;  // bound of every wait for the job

// A free loopback port (bound and released again).
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t length = sizeof(addr);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
  close(s);
  return ntohs(addr.sin_port);
}

std::vector<uint8_t> Message(const stCloneHead& head, const uint8_t* units = nullptr, size_t bytes = 0) {
  std::vector<uint8_t> m(kCloneHeadSize + bytes);
  EncodeCloneHead(head, m.data());
  if (bytes != 0) std::copy(units, units + bytes, m.begin() + kCloneHeadSize);
  return m;
}

// The engine's side of one connection.
struct Engine {
  VSocket stream;
  KzpEncoder* encoder = KzpEncoderFactory().GetKzpEncoder(KZP_TYPE_LZ4_STREAM);

  bool Connect(int port) {
    encoder->ReInit();  // every connection starts a fresh compressed stream
    for (int i = 0; i < 500; ++i) {
      if (stream.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", "", port) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool Send(const std::vector<uint8_t>& plain, bool compressed) {
    std::vector<uint8_t> body = plain;
    if (compressed) {
      body.resize(kRealSizeSize + encoder->GetKzpEncodeMaxSize(plain.size()));
      uint64_t length = 0;
      if (!encoder->Encode(reinterpret_cast<const char*>(plain.data()), 0, 0, 0, plain.size(),
                           reinterpret_cast<char*>(body.data() + kRealSizeSize), &length, -1)) {
        return false;
      }
      PutLe32(body.data(), static_cast<uint32_t>(plain.size()));
      body.resize(kRealSizeSize + length);
    }
    uint8_t head[kEncoderHeadSize];
    PutLe32(head, MakeEncoderHead(compressed, static_cast<uint32_t>(body.size())));
    return stream.write(reinterpret_cast<const char*>(head), sizeof head) == sizeof head &&
           stream.write(reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size())) ==
               static_cast<int>(body.size());
  }
  // The next status message.
  stCloneHead Status() {
    uint8_t bytes[kCloneHeadSize] = {};
    EXPECT_EQ(stream.read(reinterpret_cast<char*>(bytes), kCloneHeadSize), static_cast<int>(kCloneHeadSize));
    return DecodeCloneHead(bytes);
  }
};

// A stream whose next write can be made to fail, as a broken network or a
// peer gone under the write leaves it.
class StatusFaultStream : public VSocket {
 public:
  void FailNextWrite(int result) {
    m_result = result;
    m_armed = true;
  }
  int write(const char* buffer, int length) override {
    if (m_armed.exchange(false)) return m_result;
    return VSocket::write(buffer, length);
  }

 private:
  std::atomic<bool> m_armed{false};
  std::atomic<int> m_result{-1};
};

class FaultyStreamJob : public CNTFSCloneDst {
 public:
  using CNTFSCloneDst::CNTFSCloneDst;
  std::atomic<StatusFaultStream*> stream{nullptr};

 protected:
  std::unique_ptr<VSocket> NewStream(bool) override {
    auto made = std::make_unique<StatusFaultStream>();
    stream = made.get();
    return made;
  }
};

// A target disk with one partition twice the size of the copied NTFS volume,
// which holds one file; conf.ini names the partition as E: and already says
// the snapshot is complete.
class ReceiveJobThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<receivertest::TargetDisk>(machine_, 1, kStart * kSector + 2 * kVolumeBytes,
                                                       std::vector<receivertest::TargetPartition>{
                                                           {kStart, 2 * kVolumeBytes / kSector, "7"}});
    const std::string formatted = machine_.dir().File("formatted.img");
    const std::string source = machine_.dir().File("source.img");
    clonetest::MakeNtfsImage(formatted,
                             {.sizeBytes = 2 * kVolumeBytes, .clusterSize = kCluster, .hiddenSectors = kStart});
    clonetest::MakeNtfsImage(source, {.sizeBytes = kVolumeBytes, .clusterSize = kCluster, .hiddenSectors = 63});
    clonetest::NtfsAddFile(source, "/copied.txt", file_);
    disk_->Place(1, formatted);
    const std::string folder = machine_.dir().File("receiver") + "/";
    std::filesystem::create_directories(folder);
    SetReceiverFolder(folder);
    clonetest::WriteFileBytes(GetReceiverPaths().conf,
                              disk_->Line('E', 1, 2 * kVolumeBytes / kSector - 1, 1) + "\nSNAP_COMPLETE_NOTICE=yes\n");
    volume_ = clonetest::ReadFileBytes(source);
  }

  static void ShortTimings(CNTFSCloneDst& job) {
    ReceiverTimings& t = job.Timings();
    t.statusIntervalMs = 20;
    t.snapPollMs = 20;
    t.rescanPauseMs = 0;
    t.maxRescans = 2;
  }
  uint32_t Messages() const { return static_cast<uint32_t>(volume_.size() / (kClustersPerMessage * kCluster)); }
  // Data message i: kClustersPerMessage clusters of the volume.
  std::vector<uint8_t> Data(uint32_t i) const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(volume_.data());
    return Message(MakeDataHead('E', FS_NTFS, kClustersPerMessage, uint64_t{i} * kClustersPerMessage),
                   bytes + uint64_t{i} * kClustersPerMessage * kCluster, kClustersPerMessage * kCluster);
  }
  std::string Conf() const { return clonetest::ReadFileBytes(GetReceiverPaths().conf); }
  // The copied file as ntfs-3g reads it from the target partition.
  std::string CopiedFile() {
    return clonetest::RunCommand({"ntfscat", disk_->Cut(1, machine_.dir().File("cut.img")), "/copied.txt"}).output;
  }

  clonetest::MachineFixture machine_;
  std::unique_ptr<receivertest::TargetDisk> disk_;
  const std::string file_ = std::string(200000, 'q').append("end");
  std::string volume_;
};

// A plain frame around a message, as bytes for the test's peer.
std::string Frame(const std::vector<uint8_t>& plain) {
  uint8_t head[kEncoderHeadSize];
  PutLe32(head, MakeEncoderHead(false, static_cast<uint32_t>(plain.size())));
  return std::string(reinterpret_cast<const char*>(head), sizeof head) +
         std::string(reinterpret_cast<const char*>(plain.data()), plain.size());
}

// Reads statuses until one reports cluster `lcn` of E with status 0.
bool WaitPosition(clonetest::ClonePeer& peer, uint64_t lcn) {
  while (const auto status = peer.ReadStatus(kWaitMs)) {
    if (status->status == VLKC_OK && status->letter == 'E' && status->lastLcn == lcn) return true;
  }
  return false;
}

TEST_F(ReceiveJobThreadTest, APassWithABrokenConnectionCompletes) {
  CNTFSCloneDst job(GetReceiverPaths().conf);
  ShortTimings(job);
  const int port = FreePort();
  job.SetListenPort(port);
  ASSERT_EQ(job.InitCloneDst(), 0);
  auto run = std::async(std::launch::async, [&] { return job.StartCloneWork(false, ""); });

  const uint32_t messages = Messages();
  auto data = [&](uint32_t i) { return Data(i); };
  {
    Engine engine;
    ASSERT_TRUE(engine.Connect(port));
    ASSERT_TRUE(engine.Send(Message(MakeControlHead(MSG_CTRL_BEGIN_VOLUME, 'E', FS_NTFS)), false));
    ASSERT_TRUE(engine.Send(Message(MakeControlHead(MSG_CTRL_BEGIN_DATA)), false));
    for (uint32_t i = 0; i < kBreakAfterMessages; ++i) ASSERT_TRUE(engine.Send(data(i), i % 2 == 1));
    // Once they are written (a reset would drop bytes still in flight)...
    stCloneHead written{};
    for (int i = 0; i < 500 && written.LastLCN != uint64_t{kBreakAfterMessages} * kClustersPerMessage; ++i) {
      written = engine.Status();
    }
    ASSERT_EQ(written.LastLCN, uint64_t{kBreakAfterMessages} * kClustersPerMessage);
    // Half of the next message, then the connection goes.
    const auto next = data(kBreakAfterMessages);
    uint8_t head[kEncoderHeadSize];
    PutLe32(head, MakeEncoderHead(false, static_cast<uint32_t>(next.size())));
    ASSERT_EQ(engine.stream.write(reinterpret_cast<const char*>(head), sizeof head), 4);
    ASSERT_EQ(engine.stream.write(reinterpret_cast<const char*>(next.data()), static_cast<int>(next.size() / 2)),
              static_cast<int>(next.size() / 2));
    engine.stream.CloseSocket();
  }
  Engine engine;
  ASSERT_TRUE(engine.Connect(port));
  // On the new connection the position of everything written before.
  const stCloneHead position = engine.Status();
  EXPECT_EQ(position.status, 0u);
  EXPECT_EQ(position.head.volPathName, 'E');
  EXPECT_EQ(position.LastLCN, uint64_t{kBreakAfterMessages} * kClustersPerMessage);
  // Our engine's repair: the begin messages again (its encoder starts afresh
  // there), then the data from the reported position.
  ASSERT_TRUE(engine.Send(Message(MakeControlHead(MSG_CTRL_BEGIN_VOLUME, 'E', FS_NTFS)), false));
  ASSERT_TRUE(engine.Send(Message(MakeControlHead(MSG_CTRL_BEGIN_DATA)), false));
  for (uint32_t i = kBreakAfterMessages; i < messages; ++i) ASSERT_TRUE(engine.Send(data(i), i % 2 == 0));
  ASSERT_TRUE(engine.Send(Message(MakeControlHead(MSG_CTRL_END_CLONE)), false));
  stCloneHead status{};
  for (int i = 0; i < 500 && status.status != VLKC_DST_CLONE_DONE; ++i) {
    status = engine.Status();
    ASSERT_TRUE(status.status == 0 || status.status == VLKC_DST_BUFFER_FULL || status.status == VLKC_DST_CLONE_DONE)
        << status.status;
  }
  EXPECT_EQ(status.status, VLKC_DST_CLONE_DONE);
  engine.stream.CloseSocket();
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready) << "the run hangs";
  EXPECT_TRUE(run.get());
  const std::string conf = Conf();
  EXPECT_NE(conf.find("\nRECONF_RESTORE_INFOR_NOTICE=yes"), std::string::npos) << conf;
  EXPECT_TRUE(CopiedFile() == file_);
  job.DestroyCloneDst();
}

// A status write fails in the middle of the pass: the job ends that
// connection at once (neither side waits on it). With the status 0 the run
// waits for the engine's repair and completes; with an error status standing
// the run ends as an error, without an outcome line.
TEST_F(ReceiveJobThreadTest, AFailedStatusWriteEndsTheConnection) {
  struct Case {
    const char* name;
    bool errorFirst;
    int failedWrite;  // what the write returns: -1 an error, 0 the peer closed
  };
  const Case cases[] = {
      {"status 0, the write fails", false, -1},
      {"status 0, the peer closed under the write", false, 0},
      {"an error status stands, the write fails", true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::WriteFileBytes(GetReceiverPaths().conf,
                              disk_->Line('E', 1, 2 * kVolumeBytes / kSector - 1, 1) + "\nSNAP_COMPLETE_NOTICE=yes\n");
    FaultyStreamJob job(GetReceiverPaths().conf);
    ShortTimings(job);
    const int port = FreePort();
    job.SetListenPort(port);
    ASSERT_EQ(job.InitCloneDst(), 0);
    auto run = std::async(std::launch::async, [&] { return job.StartCloneWork(false, ""); });
    {
      clonetest::ClonePeer peer(static_cast<uint16_t>(port), kWaitMs);
      ASSERT_TRUE(peer.connected());
      ASSERT_TRUE(peer.Send(Frame(Message(MakeControlHead(MSG_CTRL_BEGIN_VOLUME, 'E', FS_NTFS))) +
                            Frame(Message(MakeControlHead(MSG_CTRL_BEGIN_DATA)))));
      for (uint32_t i = 0; i < kBreakAfterMessages; ++i) ASSERT_TRUE(peer.Send(Frame(Data(i))));
      ASSERT_TRUE(WaitPosition(peer, uint64_t{kBreakAfterMessages} * kClustersPerMessage));
      if (c.errorFirst) {
        ASSERT_TRUE(peer.Send(Frame(Message(MakeControlHead(3)))));  // no such control message: 2002
        ASSERT_TRUE(peer.WaitStatus(VLKC_DST_MSG_ERROR, kWaitMs).has_value()) << peer.last().status;
      }
      ASSERT_NE(job.stream.load(), nullptr);
      job.stream.load()->FailNextWrite(c.failedWrite);
      EXPECT_TRUE(peer.WaitClosed(kWaitMs)) << "the connection stayed open after its status write failed";
    }
    if (c.errorFirst) {
      ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready) << "the run hangs";
      EXPECT_FALSE(run.get());
      EXPECT_EQ(Conf().find("RECONF_RESTORE_INFOR_NOTICE"), std::string::npos) << Conf();
      continue;
    }
    clonetest::ClonePeer peer(static_cast<uint16_t>(port), kWaitMs);
    ASSERT_TRUE(peer.connected());
    const auto position = peer.ReadStatus(kWaitMs);
    ASSERT_TRUE(position.has_value()) << "the new connection is not served";
    EXPECT_EQ(position->status, VLKC_OK);
    EXPECT_EQ(position->lastLcn, uint64_t{kBreakAfterMessages} * kClustersPerMessage);
    ASSERT_TRUE(peer.Send(Frame(Message(MakeControlHead(MSG_CTRL_BEGIN_VOLUME, 'E', FS_NTFS))) +
                          Frame(Message(MakeControlHead(MSG_CTRL_BEGIN_DATA)))));
    for (uint32_t i = kBreakAfterMessages; i < Messages(); ++i) ASSERT_TRUE(peer.Send(Frame(Data(i))));
    ASSERT_TRUE(peer.Send(Frame(Message(MakeControlHead(MSG_CTRL_END_CLONE)))));
    ASSERT_TRUE(peer.WaitStatus(VLKC_DST_CLONE_DONE, kWaitMs).has_value()) << peer.last().status;
    peer.Close();
    ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready) << "the run hangs";
    EXPECT_TRUE(run.get());
    EXPECT_NE(Conf().find("\nRECONF_RESTORE_INFOR_NOTICE=yes"), std::string::npos) << Conf();
    EXPECT_TRUE(CopiedFile() == file_);
  }
}

}  // namespace
