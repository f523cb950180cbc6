// The clone stream's bandwidth limit: the flow and filter it installs, its
// refusals and failures, and the pacing it puts on the engine's connection.
#include "traffic_control.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "clone_exports.h"
#include "log_writer.h"
#include "loopback_traffic.h"
#include "machine_fixture.h"
#include "vsocket.h"

namespace {

constexpr uint32_t kUnlimited = 0xFFFFFFFF;
constexpr int kLimitKBps = 256;
constexpr uint32_t kLimitTokenRate = 270600;  // 8 x 256 x 1024 / 7.75
constexpr int kTransferBytes = 2 << 20;

// A VSocket that shows its connection's descriptor.
class VisibleSocket : public VSocket {
 public:
  SOCKET fd() const { return connection()->fd(); }
};

class TrafficControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.SetTrafficInterfaces({"lo"});
    std::filesystem::create_directories(machine_.dir().File("Logs"));
    CLogWriter::SetLogFilePath((machine_.dir().File("Logs") + "/").c_str(), true);
    CLogWriter::OpenLogFile();
  }
  std::string LogText() {
    CLogWriter::ReleaseInstance();
    return clonetest::ReadFileBytes(CLogWriter::CurrentLogPath());
  }
  // Connects the client to the server (accepting on another thread).
  void Connect() {
    auto accepted = std::async(std::launch::async, [&] { return server_.acceptClient(); });
    ASSERT_EQ(port_ > 0 ? client_.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", nullptr, port_) : -1, 0);
    ASSERT_EQ(accepted.get(), 1);
  }
  // Seconds the client takes to send kTransferBytes that the server reads.
  double TransferSeconds() {
    const std::string data(kTransferBytes, 'x');
    const auto start = std::chrono::steady_clock::now();
    auto reader = std::async(std::launch::async, [&] {
      std::string got(data.size(), '\0');
      return server_.read(got.data(), static_cast<int>(got.size()));
    });
    EXPECT_EQ(client_.write(data.data(), static_cast<int>(data.size())), kTransferBytes);
    EXPECT_EQ(reader.get(), kTransferBytes);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  int Limit(int rateKBps) { return nt_add_traffic_control(6, "127.0.0.1", 0, "127.0.0.1", port_, rateKBps); }

  clonetest::MachineFixture machine_;
  VSocket server_;
  VisibleSocket client_;
  int port_ = server_.init(VSOCKET_TYPE_SERVER, "0.0.0.0", nullptr, 0) == 0 ? server_.listeningPort() : -1;
};

TEST(TrafficFlow, RatesGiveTheFlowRates) {
  struct Case {
    uint64_t kbps;
    ULONG tokenRate, bucket, peak;
  } cases[] = {
      {1000, 1057032, 327680, 8192000},
      {10, 10570, 3276, 81920},
      {256, kLimitTokenRate, 83886, 2097152},
      {524288, 554189328, 171798691, 0xFFFFFFFF},  // 8 x rate no longer fits: the peak saturates
      {4194304, 0xFFFFFFFF, 1374389534, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    const FLOWSPEC flowRates = TrafficFlowRates(c.kbps * 1024);
    EXPECT_EQ(flowRates.TokenRate, c.tokenRate) << c.kbps;
    EXPECT_EQ(flowRates.TokenBucketSize, c.bucket) << c.kbps;
    EXPECT_EQ(flowRates.PeakBandwidth, c.peak) << c.kbps;
    EXPECT_EQ(flowRates.Latency, 100u);
    EXPECT_EQ(flowRates.DelayVariation, 100u);
    EXPECT_EQ(flowRates.ServiceType, SERVICETYPE_QUALITATIVE);
    EXPECT_EQ(flowRates.MaxSduSize, 340u);
    EXPECT_EQ(flowRates.MinimumPolicedSize, 340u);
  }
}

// Addresses, destination port and protocol are exact; the source port is not
// compared, since the stream reconnects from a new port after a cut.
TEST(TrafficFlow, TheFilterComparesAllButTheSourcePortExactly) {
  TrafficRequest request;
  inet_pton(AF_INET, "10.1.2.3", &request.sourceAddress);
  inet_pton(AF_INET, "192.168.7.9", &request.destinationAddress);
  request.sourcePort = htons(4000);
  request.destinationPort = htons(8900);
  request.protocol = 6;
  IP_PATTERN pattern, mask;
  TrafficFilter(request, &pattern, &mask);
  unsigned char p[24], m[24];
  std::memcpy(p, &pattern, sizeof(p));
  std::memcpy(m, &mask, sizeof(m));
  const std::vector<unsigned char> expectedPattern = {0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3, 192, 168,
                                                      7, 9, 0x0F, 0xA0, 0x22, 0xC4, 6, 0, 0, 0};
  std::vector<unsigned char> expectedMask(24, 0);
  for (int i = 8; i <= 20; ++i) expectedMask[static_cast<size_t>(i)] = i == 16 || i == 17 ? 0 : 0xFF;
  EXPECT_EQ(std::vector<unsigned char>(p, p + 24), expectedPattern);
  EXPECT_EQ(std::vector<unsigned char>(m, m + 24), expectedMask);
}

// Each step that fails ends the add with its own text.
TEST_F(TrafficControlTest, EachFailingStepHasItsText) {
  struct Case {
    const char* text;
    void (*spoil)(TrafficControlCalls&);
  } cases[] = {
      {"TcRegisterClient error!",
       [](TrafficControlCalls& c) { c.registerClient = [](ULONG, HANDLE, TCI_CLIENT_FUNC_LIST*, HANDLE*) -> ULONG {
          return ERROR_NOT_READY;
        }; }},
      {"TcEnumerateInterfaces error!",
       [](TrafficControlCalls& c) { c.enumerateInterfaces = [](HANDLE, ULONG*, TC_IFC_DESCRIPTOR*) -> ULONG {
          return ERROR_INSUFFICIENT_BUFFER;
        }; }},
      {"no traffic control interfaces are available. QOS Packet Scheduler is not installed",
       [](TrafficControlCalls& c) { c.enumerateInterfaces = [](HANDLE, ULONG* size, TC_IFC_DESCRIPTOR*) -> ULONG {
          *size = 0;
          return NO_ERROR;
        }; }},
      {"TcOpenInterface error!",
       [](TrafficControlCalls& c) { c.openInterface = [](LPWSTR, HANDLE, HANDLE, HANDLE*) -> ULONG {
          return ERROR_NOT_FOUND;
        }; }},
      {"TcAddFlow error!",
       [](TrafficControlCalls& c) { c.addFlow = [](HANDLE, HANDLE, ULONG, TC_GEN_FLOW*, HANDLE*) -> ULONG {
          return ERROR_INVALID_TOKEN_RATE;
        }; }},
      {"TcAddFilter error!",
       [](TrafficControlCalls& c) { c.addFilter = [](HANDLE, TC_GEN_FILTER*, HANDLE*) -> ULONG {
          return ERROR_INVALID_ADDRESS_TYPE;
        }; }},
  };
  TrafficRequest request;
  request.protocol = 6;
  request.destinationAddress = htonl(INADDR_LOOPBACK);
  request.destinationPort = htons(static_cast<uint16_t>(port_));
  request.bytesPerSecond = 1024;
  for (const auto& c : cases) {
    TrafficControlCalls calls;
    c.spoil(calls);
    TrafficControl limit(calls);
    try {
      limit.AddTrafficControl(request);
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_FALSE(limit.active());
    limit.Clear();  // releases what the steps before obtained
  }
  // Everything was released: the layer's own add and clear still work.
  TrafficControl limit;
  EXPECT_TRUE(limit.AddTrafficControl(request));
  EXPECT_TRUE(limit.active());
  limit.Clear();
  EXPECT_FALSE(limit.active());
}

TEST_F(TrafficControlTest, RefusedRequestsKeepTheEarlierLimit) {
  Connect();
  ASSERT_EQ(Limit(kLimitKBps), 0);
  struct Case {
    const char* name;
    int protocol;
    const char* source;
    int sourcePort;
    const char* destination;
    int destinationPort;
    int rate;
  } cases[] = {
      {"a rate above the maximum", 6, "127.0.0.1", 0, "127.0.0.1", port_, kMaxTrafficKBps + 1},
      {"a rate of 0", 6, "127.0.0.1", 0, "127.0.0.1", port_, 0},
      {"a negative rate", 6, "127.0.0.1", 0, "127.0.0.1", port_, -1},
      {"an IPv6 source", 6, "::1", 0, "127.0.0.1", port_, 100},
      {"a destination that is no address", 6, "127.0.0.1", 0, "localhost", port_, 100},
      {"a short address", 6, "127.1", 0, "127.0.0.1", port_, 100},
      {"no source", 6, nullptr, 0, "127.0.0.1", port_, 100},
      {"no destination", 6, "127.0.0.1", 0, nullptr, port_, 100},
      {"a negative port", 6, "127.0.0.1", -1, "127.0.0.1", port_, 100},
      {"a port above 65535", 6, "127.0.0.1", 0, "127.0.0.1", 65536, 100},
      {"a protocol above 255", 262, "127.0.0.1", 0, "127.0.0.1", port_, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nt_add_traffic_control(c.protocol, c.source, c.sourcePort, c.destination, c.destinationPort, c.rate), 1)
        << c.name;
    EXPECT_TRUE(TrafficControl::Process().active()) << c.name;
    EXPECT_EQ(clonetest::MaxPacingRate(client_.fd()), kLimitTokenRate) << c.name;
  }
  // The highest rate passes the check (and is as good as no limit).
  EXPECT_EQ(Limit(kMaxTrafficKBps), 0);
  EXPECT_EQ(clonetest::MaxPacingRate(client_.fd()), kUnlimited);
  nt_delete_traffic_control();
  nt_delete_traffic_control();  // nothing installed: nothing happens
  EXPECT_FALSE(TrafficControl::Process().active());

  const std::string log = LogText();
  EXPECT_NE(log.find(">>NtAddTrafficControl: speed is too high"), std::string::npos);
  EXPECT_NE(log.find(">>Protocol=6 SrcIp=*.*.*.* SrcPort=0 DstIp=*.*.*.* DstPort="), std::string::npos);
  EXPECT_NE(log.find(">>NtDeleteTrafficControl"), std::string::npos);
  EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << "addresses are not logged";
}

TEST_F(TrafficControlTest, AMachineWithoutTheSchedulerFailsTheAdd) {
  machine_.SetTrafficInterfaces({});
  EXPECT_EQ(Limit(100), 1);
  EXPECT_FALSE(TrafficControl::Process().active());
  EXPECT_NE(LogText().find("<<AddTrafficControl error: no traffic control interfaces are available. QOS Packet "
                           "Scheduler is not installed"),
            std::string::npos);
}

// The engine's connection is paced while the limit stands, also after it
// reconnects from a new port; delete lifts it. The transfer times are coarse
// checks with wide margins: 2 MiB at 270,600 bytes/s needs about 7.7 s.
TEST_F(TrafficControlTest, TheStreamIsPacedAcrossReconnectionsUntilDeleted) {
  Connect();
  ASSERT_EQ(Limit(kLimitKBps), 0);
  EXPECT_EQ(clonetest::MaxPacingRate(client_.fd()), kLimitTokenRate);
  EXPECT_GE(TransferSeconds(), 4.0);

  auto accepted = std::async(std::launch::async, [&] { return server_.acceptClient(); });
  ASSERT_EQ(client_.connectToServer(), 0);
  ASSERT_EQ(accepted.get(), 1);
  EXPECT_EQ(clonetest::MaxPacingRate(client_.fd()), kLimitTokenRate);

  nt_delete_traffic_control();
  EXPECT_EQ(clonetest::MaxPacingRate(client_.fd()), kUnlimited);
  EXPECT_LT(TransferSeconds(), 4.0);
  EXPECT_NE(LogText().find("<<NtAddTrafficControl"), std::string::npos);
}

// A limit that names the stream's own source port still paces the stream
// after the connection is cut and made again from a new port; the rest of
// the filter stays exact: another destination port paces nothing.
TEST_F(TrafficControlTest, AReconnectionAfterACutIsStillPaced) {
  Connect();
  sockaddr_in own{};
  socklen_t length = sizeof(own);
  ASSERT_EQ(getsockname(client_.fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);
  ASSERT_EQ(nt_add_traffic_control(6, "127.0.0.1", ntohs(own.sin_port), "127.0.0.1", port_ + 1, kLimitKBps), 0);
  EXPECT_EQ(clonetest::MaxPacingRate(client_.fd()), kUnlimited);
  ASSERT_EQ(nt_add_traffic_control(6, "127.0.0.1", ntohs(own.sin_port), "127.0.0.1", port_, kLimitKBps), 0);
  EXPECT_EQ(clonetest::MaxPacingRate(client_.fd()), kLimitTokenRate);

  server_.CloseSocket();
  auto accepted = std::async(std::launch::async, [&] { return server_.acceptClient(); });
  ASSERT_EQ(client_.connectToServer(), 0);
  ASSERT_EQ(accepted.get(), 1);
  sockaddr_in now{};
  ASSERT_EQ(getsockname(client_.fd(), reinterpret_cast<sockaddr*>(&now), &length), 0);
  ASSERT_NE(now.sin_port, own.sin_port);
  EXPECT_EQ(clonetest::MaxPacingRate(client_.fd()), kLimitTokenRate);
  nt_delete_traffic_control();
}

}  // namespace
