// The receive job's threads in one process: a client plays the engine over
// plain TCP, copies an NTFS volume in plain and compressed messages, breaks
// its connection in the middle of a message and continues on a new one as
// our engine's repair does (begin messages, a fresh encoder), and ends the
// pass. The job answers with its status and position, restores the
// target and appends its outcome.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "clone_dst.h"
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

TEST(ReceiveJobThreadTest, APassWithABrokenConnectionCompletes) {
  clonetest::MachineFixture machine;
  receivertest::TargetDisk disk(machine, 1, kStart * kSector + 2 * kVolumeBytes,
                                {{kStart, 2 * kVolumeBytes / kSector, "7"}});
  const std::string formatted = machine.dir().File("formatted.img");
  const std::string source = machine.dir().File("source.img");
  clonetest::MakeNtfsImage(formatted, {.sizeBytes = 2 * kVolumeBytes, .clusterSize = kCluster, .hiddenSectors = kStart});
  clonetest::MakeNtfsImage(source, {.sizeBytes = kVolumeBytes, .clusterSize = kCluster, .hiddenSectors = 63});
  const std::string file = std::string(200000, 'q') + "end";
  clonetest::NtfsAddFile(source, "/copied.txt", file);
  disk.Place(1, formatted);
  const std::string folder = machine.dir().File("receiver") + "/";
  std::filesystem::create_directories(folder);
  SetReceiverFolder(folder);
  clonetest::WriteFileBytes(GetReceiverPaths().conf,
                            disk.Line('E', 1, 2 * kVolumeBytes / kSector - 1, 1) + "\nSNAP_COMPLETE_NOTICE=yes\n");

  CNTFSCloneDst job(GetReceiverPaths().conf);
  ReceiverTimings& t = job.timings();
  t.statusIntervalMs = 20;
  t.snapPollMs = 20;
  t.rescanPauseMs = 0;
  t.maxRescans = 2;
  const int port = FreePort();
  job.SetListenPort(port);
  ASSERT_EQ(job.InitCloneDst(), 0);
  std::atomic<bool> result{false};
  std::thread run([&] { result = job.StartCloneWork(false, ""); });

  const std::string volume = clonetest::ReadFileBytes(source);
  const auto* bytes = reinterpret_cast<const uint8_t*>(volume.data());
  const uint32_t messages = static_cast<uint32_t>(volume.size() / (kClustersPerMessage * kCluster));
  auto data = [&](uint32_t i) {
    return Message(MakeDataHead('E', FS_NTFS, kClustersPerMessage, uint64_t{i} * kClustersPerMessage),
                   bytes + uint64_t{i} * kClustersPerMessage * kCluster, kClustersPerMessage * kCluster);
  };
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
  run.join();
  EXPECT_TRUE(result);
  const std::string conf = clonetest::ReadFileBytes(GetReceiverPaths().conf);
  EXPECT_NE(conf.find("\nRECONF_RESTORE_INFOR_NOTICE=yes"), std::string::npos) << conf;
  const auto copied = clonetest::RunCommand({"ntfscat", disk.Cut(1, machine.dir().File("cut.img")), "/copied.txt"});
  EXPECT_EQ(copied.exitCode, 0);
  EXPECT_TRUE(copied.output == file);
  job.DestroyCloneDst();
}

}  // namespace
