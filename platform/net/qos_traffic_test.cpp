// The Traffic Control stand-in: its interfaces, results and object rules,
// and the pacing it puts on the process's sockets.
#include "qos_traffic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "loopback_traffic.h"
#include "machine_fixture.h"

namespace {

// The value clonetest::MaxPacingRate reports for a socket with no pacing; every check of an
// unpaced socket compares against it.
constexpr uint32_t kUnlimited = 0xFFFFFFFF;
constexpr ULONG kRate = 270600;

// TcRegisterClient refuses a null notify handler, so the tests pass this one, which does nothing.
void Notify(HANDLE, HANDLE, ULONG, HANDLE, ULONG, PVOID) {}

// A flow at `rate` with a DiffServ class and the end of the list.
struct Flow {
  // Room for the flow header plus 20 bytes of objects: the 12-byte DiffServ class and the 8-byte
  // end-of-list header.
  alignas(TC_GEN_FLOW) unsigned char bytes[offsetof(TC_GEN_FLOW, TcObjects) + 20] = {};
  // The defaults make a valid flow: code point 36 fits six bits and the list ends properly; each
  // case in ResultsFollowTheObjectRules spoils one of these.
  explicit Flow(ULONG rate, ULONG dsField = 36, bool endOfList = true) {
    TC_GEN_FLOW head{};
    // Both directions get the same spec, with the peak at twice the rate so the peak is never
    // below it; kRate gives a peak of 541200.
    for (FLOWSPEC* flowRates : {&head.SendingFlowspec, &head.ReceivingFlowspec}) {
      *flowRates = FLOWSPEC{rate, rate / 4, rate * 2, 100, 100, SERVICETYPE_QUALITATIVE, 340, 340};
    }
    // Exactly the 12 + 8 bytes written below; one case lowers it to 16 so the objects run past
    // their length.
    head.TcObjectsLength = 20;
    std::memcpy(bytes, &head, offsetof(TC_GEN_FLOW, TcObjects));
    const QOS_DS_CLASS ds{{QOS_OBJECT_DS_CLASS, 12}, dsField};
    // With endOfList false the last header carries the DS class type instead, so the list never
    // ends.
    const QOS_OBJECT_HDR end{endOfList ? QOS_OBJECT_END_OF_LIST : QOS_OBJECT_DS_CLASS, 8};
    std::memcpy(bytes + offsetof(TC_GEN_FLOW, TcObjects), &ds, sizeof(ds));
    std::memcpy(bytes + offsetof(TC_GEN_FLOW, TcObjects) + sizeof(ds), &end, sizeof(end));
  }
  TC_GEN_FLOW* get() { return reinterpret_cast<TC_GEN_FLOW*>(bytes); }
  FLOWSPEC& sending() { return get()->SendingFlowspec; }
};

// A loopback listener and connections to it.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  std::vector<int> sockets;
  Listener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The address was zero-filled, so bind used port 0 and the kernel chose one; getsockname
    // writes that port back, which Connect and port() then use.
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(listen(fd, 8), 0);
  }
  ~Listener() {
    for (int s : sockets) close(s);
    close(fd);
  }
  // Uses the POSIX connect, not the Winsock one, so a new socket is paced only when a test calls
  // PaceConnectedSocket itself; the destructor closes every socket kept here.
  int Connect() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    sockets.push_back(s);
    return s;
  }
  // Kept in network byte order because IP_PATTERN ports are compared in that order.
  uint16_t port() const { return address.sin_port; }  // network byte order
};

class QosTrafficTest : public ::testing::Test {
 protected:
  // The machine description names two interfaces, and enumeration lists them in this order.
  void SetUp() override { machine_.SetTrafficInterfaces({"eth7", "lo"}); }
  // A registered client with the first interface open.
  void Open() {
    TCI_CLIENT_FUNC_LIST handlers{Notify, nullptr, nullptr, nullptr};
    ASSERT_EQ(TcRegisterClient(CURRENT_TCI_VERSION, nullptr, &handlers, &client_), NO_ERROR);
    std::wstring name = L"eth7";
    // The name must be an enumerated interface, or the call gives ERROR_NOT_FOUND.
    ASSERT_EQ(TcOpenInterfaceW(name.data(), client_, nullptr, &interface_), NO_ERROR);
  }
  HANDLE AddFlow(ULONG rate) {
    Flow flow(rate);
    HANDLE handle = nullptr;
    EXPECT_EQ(TcAddFlow(interface_, nullptr, 0, flow.get(), &handle), NO_ERROR);
    return handle;
  }
  // Deletes the flows (their filters gone), closes the interface and
  // deregisters the client.
  void Close(const std::vector<HANDLE>& flows) {
    // Flows go before the interface and the interface before the client; deleting too early gives
    // ERROR_TC_SUPPORTED_OBJECTS_EXIST, so callers delete their filters first.
    for (HANDLE flow : flows) EXPECT_EQ(TcDeleteFlow(flow), NO_ERROR);
    EXPECT_EQ(TcCloseInterface(interface_), NO_ERROR);
    EXPECT_EQ(TcDeregisterClient(client_), NO_ERROR);
  }
  // Matches the protocol to the loopback destination at port; the source fields stay zero under a
  // zero mask, so any source matches, and a portMask of 0 drops the port check too.
  HANDLE AddFilter(HANDLE flow, uint16_t port, UCHAR protocol = IPPROTO_TCP, USHORT portMask = 0xFFFF) {
    IP_PATTERN pattern{}, mask{};
    pattern.DstAddr = htonl(INADDR_LOOPBACK);
    pattern.S_un.S_un_ports.s_dstport = port;
    pattern.ProtocolId = protocol;
    mask.DstAddr = 0xFFFFFFFF;
    mask.S_un.S_un_ports.s_dstport = portMask;
    mask.ProtocolId = 0xFF;
    return AddFilter(flow, pattern, mask);
  }
  HANDLE AddFilter(HANDLE flow, IP_PATTERN pattern, IP_PATTERN mask) {
    // TcAddFilter requires the TCP/IP address type and the 24-byte pattern size.
    TC_GEN_FILTER filter{NDIS_PROTOCOL_ID_TCP_IP, sizeof(IP_PATTERN), &pattern, &mask};
    HANDLE handle = nullptr;
    EXPECT_EQ(TcAddFilter(flow, &filter, &handle), NO_ERROR);
    return handle;
  }

  clonetest::MachineFixture machine_;
  HANDLE client_ = nullptr;
  HANDLE interface_ = nullptr;
};

TEST_F(QosTrafficTest, InterfacesComeFromTheMachineDescription) {
  TCI_CLIENT_FUNC_LIST handlers{Notify, nullptr, nullptr, nullptr};
  ASSERT_EQ(TcRegisterClient(CURRENT_TCI_VERSION, nullptr, &handlers, &client_), NO_ERROR);
  // At 8 bytes the buffer is too small for any descriptor, so the call fails and writes the size
  // it needs into size.
  ULONG size = 8;
  alignas(TC_IFC_DESCRIPTOR) unsigned char buffer[1600];
  ASSERT_EQ(TcEnumerateInterfaces(client_, &size, reinterpret_cast<TC_IFC_DESCRIPTOR*>(buffer)),
            ERROR_INSUFFICIENT_BUFFER);
  const ULONG needed = size;
  ASSERT_LE(needed, sizeof(buffer));
  size = sizeof(buffer);
  ASSERT_EQ(TcEnumerateInterfaces(client_, &size, reinterpret_cast<TC_IFC_DESCRIPTOR*>(buffer)), NO_ERROR);
  // A large enough buffer gets exactly the size the failed call asked for.
  EXPECT_EQ(size, needed);
  std::vector<std::wstring> names;
  // The names are stored after each record, so records differ in size and the walk advances by
  // each one's Length; copying a record out reads it whatever its offset.
  for (ULONG at = 0; at < size;) {
    TC_IFC_DESCRIPTOR d;
    std::memcpy(&d, buffer + at, sizeof(d));
    names.emplace_back(d.pInterfaceName);
    // The ID carries the interface's name as well.
    EXPECT_EQ(std::wstring(d.pInterfaceID), names.back());
    at += d.Length;
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"eth7", L"lo"}));

  std::wstring unknown = L"eth8";
  EXPECT_EQ(TcOpenInterfaceW(unknown.data(), client_, nullptr, &interface_), ERROR_NOT_FOUND);

  // An empty description is a machine without the scheduler: enumeration succeeds and writes 0
  // bytes.
  machine_.SetTrafficInterfaces({});
  size = sizeof(buffer);
  EXPECT_EQ(TcEnumerateInterfaces(client_, &size, reinterpret_cast<TC_IFC_DESCRIPTOR*>(buffer)), NO_ERROR);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(TcDeregisterClient(client_), NO_ERROR);
  // Deregistering frees the handle, so a second call gives ERROR_INVALID_HANDLE.
  EXPECT_EQ(TcDeregisterClient(client_), ERROR_INVALID_HANDLE);
}

TEST_F(QosTrafficTest, ResultsFollowTheObjectRules) {
  TCI_CLIENT_FUNC_LIST noHandler{};
  HANDLE ignored = nullptr;
  // The version is checked before the handler list: version 1 fails on the version even with a
  // null notify handler.
  EXPECT_EQ(TcRegisterClient(1, nullptr, &noHandler, &ignored), ERROR_INCOMPATIBLE_TCI_VERSION);
  EXPECT_EQ(TcRegisterClient(CURRENT_TCI_VERSION, nullptr, &noHandler, &ignored), ERROR_INVALID_PARAMETER);
  Open();

  struct FlowCase {
    const char* name;
    void (*spoil)(Flow&);
    ULONG flags;
    ULONG result;
  } flowCases[] = {
      {"a token rate of 0", [](Flow& f) { f.sending().TokenRate = 0; }, 0, ERROR_INVALID_TOKEN_RATE},
      {"a peak below the rate", [](Flow& f) { f.sending().PeakBandwidth = kRate - 1; }, 0, ERROR_INVALID_PEAK_RATE},
      {"an unknown service type", [](Flow& f) { f.sending().ServiceType = 7; }, 0, ERROR_INVALID_SERVICE_TYPE},
      {"a DiffServ code point of 64", [](Flow& f) { f = Flow(kRate, 64); }, 0, ERROR_INVALID_DS_CLASS},
      {"no end of the list", [](Flow& f) { f = Flow(kRate, 36, false); }, 0, ERROR_TC_OBJECT_LENGTH_INVALID},
      {"objects longer than their length", [](Flow& f) { f.get()->TcObjectsLength = 16; }, 0,
       ERROR_TC_OBJECT_LENGTH_INVALID},
      {"flags", [](Flow&) {}, 1, ERROR_INVALID_PARAMETER},
  };
  // Each case starts from a valid flow and spoils one thing, so its result shows that one rule.
  for (const auto& c : flowCases) {
    Flow flow(kRate);
    c.spoil(flow);
    EXPECT_EQ(TcAddFlow(interface_, nullptr, c.flags, flow.get(), &ignored), c.result) << c.name;
  }

  const HANDLE flowHandle = AddFlow(kRate);
  IP_PATTERN pattern{}, mask{};
  TC_GEN_FILTER wrongType{1, sizeof(IP_PATTERN), &pattern, &mask};
  TC_GEN_FILTER wrongSize{NDIS_PROTOCOL_ID_TCP_IP, 20, &pattern, &mask};
  EXPECT_EQ(TcAddFilter(flowHandle, &wrongType, &ignored), ERROR_INVALID_ADDRESS_TYPE);
  EXPECT_EQ(TcAddFilter(flowHandle, &wrongSize, &ignored), ERROR_INVALID_PARAMETER);
  // A client handle in place of a flow handle still gives ERROR_INVALID_PARAMETER with the wrong
  // size.
  EXPECT_EQ(TcAddFilter(client_, &wrongSize, &ignored), ERROR_INVALID_PARAMETER);
  // No socket here connects to port 9, so this filter paces nothing; it only holds the flow open
  // for the teardown checks.
  const HANDLE filter = AddFilter(flowHandle, htons(9));

  // Objects go in order: filter, flow, interface, client.
  EXPECT_EQ(TcDeregisterClient(client_), ERROR_TC_SUPPORTED_OBJECTS_EXIST);
  EXPECT_EQ(TcCloseInterface(interface_), ERROR_TC_SUPPORTED_OBJECTS_EXIST);
  EXPECT_EQ(TcDeleteFlow(flowHandle), ERROR_TC_SUPPORTED_OBJECTS_EXIST);
  // A filter handle is not accepted as a flow handle.
  EXPECT_EQ(TcDeleteFlow(filter), ERROR_INVALID_HANDLE);
  EXPECT_EQ(TcDeleteFilter(filter), NO_ERROR);
  EXPECT_EQ(TcDeleteFilter(filter), ERROR_INVALID_HANDLE);
  Close({flowHandle});
}

TEST_F(QosTrafficTest, MatchingSocketsArePacedUntilTheFilterGoes) {
  Listener limited, other;
  // Connected before any filter exists, so only adding a filter can pace it.
  const int before = limited.Connect();
  const int elsewhere = other.Connect();
  Open();
  const HANDLE flowHandle = AddFlow(kRate);
  // Same destination, but UDP, so the TCP socket stays unpaced.
  const HANDLE udpOnly = AddFilter(flowHandle, limited.port(), IPPROTO_UDP);
  EXPECT_EQ(clonetest::MaxPacingRate(before), kUnlimited);
  const HANDLE filter = AddFilter(flowHandle, limited.port());
  EXPECT_EQ(clonetest::MaxPacingRate(before), kRate);
  EXPECT_EQ(clonetest::MaxPacingRate(elsewhere), kUnlimited);

  // A later connection (from a new source port) is paced when it connects.
  const int after = limited.Connect();
  // Connected to the other listener, so it matches no filter; PaceConnectedSocket still returns
  // true and leaves it unpaced.
  const int notYetMatched = other.Connect();
  // Listener::Connect uses the POSIX connect, so the test makes the call that the Winsock connect
  // makes.
  EXPECT_TRUE(platform::PaceConnectedSocket(after));
  EXPECT_TRUE(platform::PaceConnectedSocket(notYetMatched));
  EXPECT_EQ(clonetest::MaxPacingRate(after), kRate);
  EXPECT_EQ(clonetest::MaxPacingRate(notYetMatched), kUnlimited);

  // A slower flow on a filter that ignores the port paces both listeners'
  // sockets; the lower rate wins while both filters stand.
  const HANDLE slowFlow = AddFlow(kRate / 2);
  // A port mask of 0 matches any loopback TCP destination, so both listeners' sockets match;
  // before now matches two filters and gets the lower rate, kRate / 2.
  const HANDLE anyPort = AddFilter(slowFlow, 0, IPPROTO_TCP, 0);
  EXPECT_EQ(clonetest::MaxPacingRate(before), kRate / 2);
  EXPECT_EQ(clonetest::MaxPacingRate(elsewhere), kRate / 2);
  EXPECT_EQ(TcDeleteFilter(anyPort), NO_ERROR);
  // Deleting the slower filter puts before back at kRate, the rate of the filter it still matches,
  // and leaves elsewhere unpaced.
  EXPECT_EQ(clonetest::MaxPacingRate(before), kRate);
  EXPECT_EQ(clonetest::MaxPacingRate(elsewhere), kUnlimited);

  EXPECT_EQ(TcDeleteFilter(filter), NO_ERROR);
  EXPECT_EQ(clonetest::MaxPacingRate(before), kUnlimited);
  // udpOnly still stands but matches no TCP socket.
  EXPECT_EQ(clonetest::MaxPacingRate(after), kUnlimited);
  EXPECT_EQ(TcDeleteFilter(udpOnly), NO_ERROR);
  const int last = limited.Connect();
  EXPECT_TRUE(platform::PaceConnectedSocket(last));
  // With every filter gone, a new connection stays unpaced.
  EXPECT_EQ(clonetest::MaxPacingRate(last), kUnlimited);
  // Neither flow has a filter left, so both can be deleted.
  Close({slowFlow, flowHandle});
}

// The source side counts wherever the mask selects it: an exact source port
// of 0 matches no connection, and a filter pinned to one connection's port
// does not follow the stream to a new connection.
TEST_F(QosTrafficTest, EveryFieldTheMaskSelectsCounts) {
  Listener listener;
  const int s = listener.Connect();
  sockaddr_in own{};
  socklen_t length = sizeof(own);
  // The connection's own address and port, which some cases below pin in the pattern.
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&own), &length), 0);
  Open();
  const HANDLE flowHandle = AddFlow(kRate);

  // Each case sets only the pattern and mask for the source address and port; the destination and
  // protocol always match the listener.
  struct Case {
    const char* name;
    ULONG sourceAddress, sourceAddressMask;
    USHORT sourcePort, sourcePortMask;
    bool paced;
  } cases[] = {
      {"an exact source port of 0", 0, 0, 0, 0xFFFF, false},
      {"the connection's own source port", 0, 0, own.sin_port, 0xFFFF, true},
      {"another source port under a zero mask", 0, 0, htons(1), 0, true},
      {"another exact source address", htonl(0x0A000001), 0xFFFFFFFF, 0, 0, false},
      {"the connection's own source address", own.sin_addr.s_addr, 0xFFFFFFFF, 0, 0, true},
  };
  for (const auto& c : cases) {
    IP_PATTERN pattern{}, mask{};
    pattern.SrcAddr = c.sourceAddress;
    pattern.DstAddr = htonl(INADDR_LOOPBACK);
    pattern.S_un.S_un_ports.s_srcport = c.sourcePort;
    pattern.S_un.S_un_ports.s_dstport = listener.port();
    pattern.ProtocolId = IPPROTO_TCP;
    mask.SrcAddr = c.sourceAddressMask;
    mask.DstAddr = 0xFFFFFFFF;
    mask.S_un.S_un_ports.s_srcport = c.sourcePortMask;
    mask.S_un.S_un_ports.s_dstport = 0xFFFF;
    mask.ProtocolId = 0xFF;
    const HANDLE filter = AddFilter(flowHandle, pattern, mask);
    // s connected before this filter existed, so any pacing here comes from adding the filter.
    EXPECT_EQ(clonetest::MaxPacingRate(s), c.paced ? kRate : kUnlimited) << c.name;
    const int next = listener.Connect();
    EXPECT_TRUE(platform::PaceConnectedSocket(next));
    // A new connection gets a new source port, so it is paced only when the case matched and
    // ignores the source port: the own-port case paces s but not next, while the own-address case
    // paces both.
    const bool followsTheStream = c.paced && c.sourcePortMask == 0;
    EXPECT_EQ(clonetest::MaxPacingRate(next), followsTheStream ? kRate : kUnlimited) << c.name;
    EXPECT_EQ(TcDeleteFilter(filter), NO_ERROR);
    // Deleting the filter unpaces s before the next case adds its own filter.
    EXPECT_EQ(clonetest::MaxPacingRate(s), kUnlimited) << c.name;
  }
  Close({flowHandle});
}

}  // namespace
