/*
 * Limits one TCP/IP stream's bandwidth through the Windows Traffic Control API, with every Tc call
 * taken from a TrafficControlCalls table. NtAddTrafficControl checks the caller's numbers and
 * text, converts KB/s to bytes per second and passes a TrafficRequest to the process-wide
 * TrafficControl. AddTrafficControl clears the previous limit, then registers, opens the first
 * interface, adds the flow built by FlowBlock and the filter from TrafficFilter, throwing at the
 * first failing step; ClearLocked releases the handles in reverse order under the same mutex.
 */
#include "traffic_control.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "log_writer.h"
#include "overflow.h"
#include "winsock.h"

namespace {

constexpr uint64_t kBitsPerByte = 8;
constexpr double kTokenRateDivisor = 7.75;
constexpr uint64_t kBucketDivisor = 25;
constexpr ULONG kLatency = 100;
constexpr ULONG kDelayVariation = 100;
constexpr ULONG kPacketSize = 340;
constexpr ULONG kDsField = 36;
constexpr size_t kInterfaceBufferSize = 1600;
constexpr int kMaxPort = 65535;
constexpr int kMaxProtocol = 255;

// Clamps a 64-bit value to the ULONG maximum instead of letting the cast wrap.
ULONG Saturate(uint64_t value) {
  return value > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max() : static_cast<ULONG>(value);
}

void IgnoreNotification(HANDLE, HANDLE, ULONG, HANDLE, ULONG, PVOID) {}

// Throws the step's text after logging it with the call's result.
void Check(ULONG result, const char* text) {
  // Throwing lets AddTrafficControl stop at the first failed step while the handles already
  // obtained stay for the next Clear.
  if (result == NO_ERROR) return;
  LOG_ERROR("%s (%lu)", text, static_cast<unsigned long>(result));
  throw std::runtime_error(text);
}

// The flow with its two objects (a DiffServ class and the end of the list)
// in one block, as the scheduler reads it.
class FlowBlock {
 public:
  explicit FlowBlock(uint64_t bytesPerSecond) {
    // Placement new puts the TC_GEN_FLOW at the start of storage_, so the objects copied behind it
    // sit at offset TcObjects inside the same block.
    flow_ = new (storage_) TC_GEN_FLOW{};
    flow_->SendingFlowspec = TrafficFlowRates(bytesPerSecond);
    flow_->ReceivingFlowspec = flow_->SendingFlowspec;
    flow_->TcObjectsLength = kObjectsLength;
    const QOS_DS_CLASS ds{{QOS_OBJECT_DS_CLASS, sizeof(QOS_DS_CLASS)}, kDsField};
    const QOS_OBJECT_HDR end{QOS_OBJECT_END_OF_LIST, sizeof(QOS_OBJECT_HDR)};
    std::memcpy(storage_ + kObjectsOffset, &ds, sizeof(ds));
    std::memcpy(storage_ + kObjectsOffset + sizeof(ds), &end, sizeof(end));
  }
  TC_GEN_FLOW* get() { return flow_; }

 private:
  static constexpr size_t kObjectsOffset = offsetof(TC_GEN_FLOW, TcObjects);
  static constexpr ULONG kObjectsLength = sizeof(QOS_DS_CLASS) + sizeof(QOS_OBJECT_HDR);  // 20 bytes
  alignas(TC_GEN_FLOW) unsigned char storage_[kObjectsOffset + kObjectsLength] = {};
  TC_GEN_FLOW* flow_;
};

bool ParseAddress(const char* text, uint32_t* address) {
  in_addr parsed{};
  // inet_pton returns 1 only for IPv4 dotted text, so host names, IPv6 and empty text are refused;
  // the result is already in network byte order.
  if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
  *address = parsed.s_addr;
  return true;
}

bool ParseRequest(int protocol, const char* sourceAddress, int sourcePort, const char* destinationAddress,
                  int destinationPort, TrafficRequest* request) {
  // Ranges are checked before the narrowing casts below; port 70000 would otherwise wrap to 4464
  // in uint16_t.
  if (protocol < 0 || protocol > kMaxProtocol || sourcePort < 0 || sourcePort > kMaxPort || destinationPort < 0 ||
      destinationPort > kMaxPort)
    return false;
  if (!ParseAddress(sourceAddress, &request->sourceAddress) ||
      !ParseAddress(destinationAddress, &request->destinationAddress))
    return false;
  request->protocol = static_cast<uint8_t>(protocol);
  request->sourcePort = htons(static_cast<uint16_t>(sourcePort));
  request->destinationPort = htons(static_cast<uint16_t>(destinationPort));
  return true;
}

}  // namespace

FLOWSPEC TrafficFlowRates(uint64_t bytesPerSecond) {
  uint64_t bits = 0;
  // An overflowing product saturates to the uint64_t maximum, which then clamps every rate field
  // to the ULONG maximum.
  if (MulOverflows(bytesPerSecond, kBitsPerByte, &bits)) bits = std::numeric_limits<uint64_t>::max();
  FLOWSPEC flowRates{};
  // For 1024 KB/s, 1,048,576 bytes give 8,388,608 bits: token rate 1,082,401 (truncated from
  // 1,082,401.03), bucket 335,544 and peak 8,388,608.
  flowRates.TokenRate = Saturate(static_cast<uint64_t>(static_cast<double>(bits) / kTokenRateDivisor));
  flowRates.TokenBucketSize = Saturate(bits / kBucketDivisor);
  flowRates.PeakBandwidth = Saturate(bits);
  flowRates.Latency = kLatency;
  flowRates.DelayVariation = kDelayVariation;
  flowRates.ServiceType = SERVICETYPE_QUALITATIVE;
  flowRates.MaxSduSize = kPacketSize;
  flowRates.MinimumPolicedSize = kPacketSize;
  return flowRates;
}

void TrafficFilter(const TrafficRequest& request, IP_PATTERN* pattern, IP_PATTERN* mask) {
  *pattern = IP_PATTERN{};
  pattern->SrcAddr = request.sourceAddress;
  pattern->DstAddr = request.destinationAddress;
  pattern->S_un.S_un_ports.s_srcport = request.sourcePort;
  pattern->S_un.S_un_ports.s_dstport = request.destinationPort;
  pattern->ProtocolId = request.protocol;
  *mask = IP_PATTERN{};
  mask->SrcAddr = 0xFFFFFFFF;
  mask->DstAddr = 0xFFFFFFFF;
  // The source port is left out: after a cut the stream reconnects from a
  // new port and must stay limited.
  mask->S_un.S_un_ports.s_srcport = 0;
  mask->S_un.S_un_ports.s_dstport = 0xFFFF;
  mask->ProtocolId = 0xFF;
}

TrafficControl::TrafficControl(const TrafficControlCalls& calls) : calls_(calls) {}

TrafficControl::~TrafficControl() { Clear(); }

TrafficControl& TrafficControl::Process() {
  // Created once, on first use; the atexit handler registered then releases its Tc handles at
  // process exit even when NtDeleteTrafficControl never ran.
  static TrafficControl* const instance = [] {
    auto* created = new TrafficControl();  // lives until the process ends
    std::atexit([] { Process().Clear(); });
    return created;
  }();
  return *instance;
}

bool TrafficControl::AddTrafficControl(const TrafficRequest& request) {
  std::lock_guard<std::mutex> hold(lock_);
  // Clearing first keeps at most one limit; holding the mutex makes an add, a Clear and the exit
  // clean-up take turns.
  ClearLocked();
  TCI_CLIENT_FUNC_LIST handlers{IgnoreNotification, nullptr, nullptr, nullptr};
  Check(calls_.registerClient(CURRENT_TCI_VERSION, nullptr, &handlers, &client_), "TcRegisterClient error!");

  alignas(TC_IFC_DESCRIPTOR) unsigned char interfaces[kInterfaceBufferSize];
  // size goes in as the buffer's capacity and comes back as the bytes filled.
  ULONG size = sizeof(interfaces);
  Check(calls_.enumerateInterfaces(client_, &size, reinterpret_cast<TC_IFC_DESCRIPTOR*>(interfaces)),
        "TcEnumerateInterfaces error!");
  if (size == 0) {
    LOG_ERROR("no traffic control interfaces are available. QOS Packet Scheduler is not installed");
    throw std::runtime_error("no traffic control interfaces are available. QOS Packet Scheduler is not installed");
  }
  // A reply shorter than one descriptor or longer than the buffer is rejected before the first
  // descriptor, the only one used, is copied out.
  if (size < sizeof(TC_IFC_DESCRIPTOR) || size > sizeof(interfaces)) Check(ERROR_INVALID_DATA, "TcEnumerateInterfaces error!");
  TC_IFC_DESCRIPTOR first;
  std::memcpy(&first, interfaces, sizeof(first));
  Check(calls_.openInterface(first.pInterfaceName, client_, nullptr, &interface_), "TcOpenInterface error!");

  FlowBlock flow(request.bytesPerSecond);
  Check(calls_.addFlow(interface_, nullptr, 0, flow.get(), &flow_), "TcAddFlow error!");

  IP_PATTERN pattern, mask;
  TrafficFilter(request, &pattern, &mask);
  TC_GEN_FILTER filter{NDIS_PROTOCOL_ID_TCP_IP, sizeof(IP_PATTERN), &pattern, &mask};
  Check(calls_.addFilter(flow_, &filter, &filter_), "TcAddFilter error!");
  // Set only after every step succeeded.
  active_ = true;
  return true;
}

void TrafficControl::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  ClearLocked();
}

bool TrafficControl::active() const {
  std::lock_guard<std::mutex> hold(lock_);
  return active_;
}

void TrafficControl::ClearLocked() {
  struct Step {
    HANDLE* handle;
    decltype(&TcDeleteFlow) release;
    const char* name;
  } steps[] = {
      {&filter_, calls_.deleteFilter, "TcDeleteFilter"},
      {&flow_, calls_.deleteFlow, "TcDeleteFlow"},
      {&interface_, calls_.closeInterface, "TcCloseInterface"},
      {&client_, calls_.deregisterClient, "TcDeregisterClient"},
  };
  // Filter, flow, interface, client: each object is released before the one it was created on.
  for (const Step& step : steps) {
    if (*step.handle == nullptr) continue;
    const ULONG result = step.release(*step.handle);
    // Whether or not the release succeeded, the handle is forgotten, so a later Clear does not try
    // it again.
    if (result != NO_ERROR) LOG_ERROR("%s error: %lu", step.name, static_cast<unsigned long>(result));
    *step.handle = nullptr;
  }
  active_ = false;
}

int NtAddTrafficControl(int protocol, const char* sourceAddress, int sourcePort, const char* destinationAddress,
                        int destinationPort, int rateKBps) {
  LOG_INFO(">>new ntAddTrafficControl");
  LOG_INFO(">>Protocol=%d SrcIp=*.*.*.* SrcPort=%d DstIp=*.*.*.* DstPort=%d Traffic=%d", protocol, sourcePort,
           destinationPort, rateKBps);
  // Both bounds are checked before the conversion below; the largest rate, 4,194,304 KB/s, gives
  // 4,294,967,296 bytes per second.
  if (rateKBps > kMaxTrafficKBps) {
    LOG_ERROR(">>NtAddTrafficControl: speed is too high");
    return 1;
  }
  if (rateKBps <= 0) {
    LOG_ERROR(">>NtAddTrafficControl: speed must be above 0");
    return 1;
  }
  TrafficRequest request;
  if (!ParseRequest(protocol, sourceAddress, sourcePort, destinationAddress, destinationPort, &request)) {
    LOG_ERROR(">>NtAddTrafficControl: addresses must be IPv4 text, ports 0 to 65535 and the protocol 0 to 255");
    return 1;
  }
  request.bytesPerSecond = static_cast<uint64_t>(rateKBps) * 1024;
  try {
    TrafficControl::Process().AddTrafficControl(request);
  } catch (const std::exception& e) {
    LOG_ERROR("<<AddTrafficControl error");
    LOG_ERROR("<<AddTrafficControl error: %s", e.what());
    return 1;
  }
  LOG_INFO("<<NtAddTrafficControl");
  return 0;
}

void NtDeleteTrafficControl() {
  LOG_INFO(">>NtDeleteTrafficControl");
  // Also releases handles left by an add that failed partway.
  TrafficControl::Process().Clear();
}
