// The clone stream's bandwidth limit through Traffic Control: one flow with
// one IP filter, at most one per process (an add removes the previous one).
#pragma once

#include <cstdint>
#include <mutex>

#include "qos_traffic.h"

// The Tc calls the limit makes; tests replace single steps.
struct TrafficControlCalls {
  decltype(&TcRegisterClient) registerClient = TcRegisterClient;
  decltype(&TcEnumerateInterfaces) enumerateInterfaces = TcEnumerateInterfaces;
  decltype(&TcOpenInterfaceW) openInterface = TcOpenInterfaceW;
  decltype(&TcAddFlow) addFlow = TcAddFlow;
  decltype(&TcAddFilter) addFilter = TcAddFilter;
  decltype(&TcDeleteFilter) deleteFilter = TcDeleteFilter;
  decltype(&TcDeleteFlow) deleteFlow = TcDeleteFlow;
  decltype(&TcCloseInterface) closeInterface = TcCloseInterface;
  decltype(&TcDeregisterClient) deregisterClient = TcDeregisterClient;
};

// One stream to limit, already checked. Addresses and ports are in network
// byte order.
struct TrafficRequest {
  uint8_t protocol = 0;
  uint32_t sourceAddress = 0;
  uint16_t sourcePort = 0;
  uint32_t destinationAddress = 0;
  uint16_t destinationPort = 0;
  uint64_t bytesPerSecond = 0;
};

constexpr int kMaxTrafficKBps = 0x400000;  // 4,194,304 KB/s

// The flow rates (FLOWSPEC) for a rate: with B = 8 x bytesPerSecond, token rate
// B / 7.75, bucket B / 25, peak B, computed in 64 bits and each saturating
// at the field's maximum; latency and delay variation 100, qualitative
// service, 340-byte packet sizes.
FLOWSPEC TrafficFlowRates(uint64_t bytesPerSecond);

// The filter's pattern and mask: the request's addresses, ports and
// protocol; all are compared exactly but the source port, whose mask is 0
// (the stream reconnects from a new port after a cut).
void TrafficFilter(const TrafficRequest& request, IP_PATTERN* pattern, IP_PATTERN* mask);

class TrafficControl {
 public:
  explicit TrafficControl(const TrafficControlCalls& calls = TrafficControlCalls());
  ~TrafficControl();  // runs Clear
  TrafficControl(const TrafficControl&) = delete;
  TrafficControl& operator=(const TrafficControl&) = delete;

  // The process-wide limit; its Clear runs at process exit.
  static TrafficControl& Process();

  // Removes what is installed, then registers a client, opens the first
  // scheduler interface and adds the flow and its filter. Returns true, or
  // throws std::runtime_error whose text names the failed step (logged with
  // its result); the handles obtained until then stay until the next Clear.
  bool AddTrafficControl(const TrafficRequest& request);
  // Deletes the filter and the flow, closes the interface and deregisters
  // the client, each only when held; failures are logged.
  void Clear();
  bool active() const;

 private:
  void ClearLocked();

  const TrafficControlCalls calls_;
  mutable std::mutex lock_;  // guards the members below: adds, deletes and the exit clean-up
  HANDLE client_ = nullptr;
  HANDLE interface_ = nullptr;
  HANDLE flow_ = nullptr;
  HANDLE filter_ = nullptr;
  bool active_ = false;
};

// The bodies of the two exports. NtAddTrafficControl: 0 installed; 1 for a
// rate outside 1 to kMaxTrafficKBps, an address that is not IPv4 text, a
// port outside 0 to 65535 or a protocol outside 0 to 255 (the installed limit
// stays), or a failed step (logged).
int NtAddTrafficControl(int protocol, const char* sourceAddress, int sourcePort, const char* destinationAddress,
                        int destinationPort, int rateKBps);
void NtDeleteTrafficControl();
