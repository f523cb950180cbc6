/*
 * Emulates the Windows traffic control calls by pacing the process's own sockets. Clients, opened
 * interfaces, flows and filters are handles, each holding its parent and counting its children, so
 * a parent cannot be closed while children remain. A filter's pattern and mask select connected
 * IPv4 sockets, and each matching socket is paced with SO_MAX_PACING_RATE at the lowest sending
 * token rate among the filters that match it. Adding or deleting a filter repaces the process's
 * existing sockets under the state lock, and PaceConnectedSocket applies the installed filters to
 * one socket.
 */
#include "qos_traffic.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handle.h"
#include "machine.h"

namespace {

using platform::KernelObject;
using platform::LookupHandleAs;

constexpr uint32_t kUnlimitedPacing = 0xFFFFFFFF;  // SO_MAX_PACING_RATE's "no limit"
constexpr size_t kDescriptorAlignment = 8;
constexpr const char* kNetFolder = "/sys/class/net";
constexpr const char* kLoopbackName = "lo";

// openInterfaces counts interfaces opened through this client; TcDeregisterClient refuses while it
// is above 0.
struct TcClient : KernelObject {
  int openInterfaces = 0;
};

// client keeps the registering client alive; flows counts flows added on this interface.
struct TcInterface : KernelObject {
  std::shared_ptr<TcClient> client;
  int flows = 0;
};

// owner and filters play the same roles one level down: the interface the flow was added to, and
// the filters added on the flow.
struct TcFlow : KernelObject {
  std::shared_ptr<TcInterface> owner;
  ULONG rate = QOS_NOT_SPECIFIED;  // sending token rate, bytes per second
  int filters = 0;
};

// pattern and mask are copies of the caller's, so the caller's buffers may go once TcAddFilter
// returns.
struct TcFilter : KernelObject {
  std::shared_ptr<TcFlow> flow;
  IP_PATTERN pattern{};
  IP_PATTERN mask{};
};

// The installed filters, in the order they were added. The lock also
// serialises every Tc call, so counts and the list change together.
struct TcState {
  std::mutex lock;
  std::vector<std::shared_ptr<TcFilter>> filters;
};

TcState& State() {
  static auto* state = new TcState;  // lives until the process ends
  return *state;
}

// The host's interfaces for the scheduler: every network interface but the
// loopback, in name order.
std::vector<std::string> HostInterfaces() {
  // A missing /sys/class/net gives an empty list.
  std::vector<std::string> names;
  if (DIR* dir = opendir(kNetFolder)) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != kLoopbackName) names.push_back(name);
    }
    closedir(dir);
  }
  // readdir order is unspecified, so sorting gives callers a stable list.
  std::sort(names.begin(), names.end());
  return names;
}

// False when the machine description is wrong.
bool SchedulerInterfaces(std::vector<std::wstring>* out) {
  const auto machine = platform::CurrentMachine();
  if (!machine) return false;
  // A list in the machine description replaces the host's interfaces.
  const std::vector<std::string> names = machine->trafficInterfaces ? *machine->trafficInterfaces : HostInterfaces();
  out->clear();
  for (const std::string& name : names) out->emplace_back(name.begin(), name.end());
  return true;
}

// The descriptor followed by the name twice, each with its terminator, rounded up to a multiple of
// 8 so the next descriptor starts aligned: 45 bytes become 48.
size_t DescriptorSize(const std::wstring& name) {
  const size_t size = sizeof(TC_IFC_DESCRIPTOR) + 2 * (name.size() + 1) * sizeof(WCHAR);
  return (size + kDescriptorAlignment - 1) / kDescriptorAlignment * kDescriptorAlignment;
}

// Both ends of a connected IPv4 socket, as a filter compares them.
struct SocketPeer {
  ULONG sourceAddress = 0;       // network byte order
  USHORT sourcePort = 0;         // network byte order
  ULONG destinationAddress = 0;  // network byte order
  USHORT destinationPort = 0;    // network byte order
  UCHAR protocol = 0;
};

// False when `address` is no IPv4 address.
bool Ipv4End(const sockaddr_storage& address, ULONG* ip, USHORT* port) {
  if (address.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  *ip = in->sin_addr.s_addr;
  *port = in->sin_port;
  return true;
}

// Fails for an unconnected socket, as getpeername does, and for any end that is not IPv4; such
// sockets are never paced.
bool PeerOf(int fd, SocketPeer* peer) {
  sockaddr_storage local{}, remote{};
  socklen_t localLength = sizeof(local), remoteLength = sizeof(remote);
  int protocol = 0;
  socklen_t protocolLength = sizeof(protocol);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
      !Ipv4End(local, &peer->sourceAddress, &peer->sourcePort) ||
      !Ipv4End(remote, &peer->destinationAddress, &peer->destinationPort) ||
      getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocolLength) != 0 || protocol < 0 || protocol > 255)
    return false;
  peer->protocol = static_cast<UCHAR>(protocol);
  return true;
}

// Every field the mask selects counts, as the packet scheduler compares a
// packet: the bits set in the mask must equal the pattern's.
bool Matches(const TcFilter& filter, const SocketPeer& peer) {
  const IP_PATTERN& p = filter.pattern;
  const IP_PATTERN& m = filter.mask;
  const auto& pp = p.S_un.S_un_ports;
  const auto& mp = m.S_un.S_un_ports;
  // With the destination-port mask bits all set and every other mask zero, a filter whose pattern
  // port is 443 in network byte order matches every socket to port 443 and no other.
  return (peer.sourceAddress & m.SrcAddr) == (p.SrcAddr & m.SrcAddr) &&
         (peer.destinationAddress & m.DstAddr) == (p.DstAddr & m.DstAddr) &&
         (peer.sourcePort & mp.s_srcport) == (pp.s_srcport & mp.s_srcport) &&
         (peer.destinationPort & mp.s_dstport) == (pp.s_dstport & mp.s_dstport) &&
         (peer.protocol & m.ProtocolId) == (p.ProtocolId & m.ProtocolId);
}

// The lowest rate of the installed filters that match; kUnlimitedPacing when
// none does. Caller holds the state lock.
uint32_t RateFor(const SocketPeer& peer, bool* matched) {
  uint32_t rate = kUnlimitedPacing;
  *matched = false;
  for (const auto& filter : State().filters) {
    if (!Matches(*filter, peer)) continue;
    *matched = true;
    // Two matching filters on flows of 1000 and 500 bytes per second give 500.
    rate = std::min<uint32_t>(rate, filter->flow->rate);
  }
  return rate;
}

bool SetPacing(int fd, uint32_t rate) {
  return setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof(rate)) == 0;
}

// Sets the pacing of every socket of the process that `changed` matches to
// the rate of the filters installed now. Returns NO_ERROR or the first
// failure's error. Caller holds the state lock.
ULONG RepaceSockets(const TcFilter& changed) {
  // Walks the process's descriptors through /proc; the names . and .. fail the number parse and
  // are skipped.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return platform::ErrorFromErrno(errno);
  ULONG result = NO_ERROR;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    struct stat info {};
    if (end == e->d_name || *end != '\0' || fd < 0 || fd == dirfd(dir) || fstat(static_cast<int>(fd), &info) != 0 ||
        !S_ISSOCK(info.st_mode))
      continue;
    SocketPeer peer;
    // Only sockets the changed filter matches are touched; their rate comes from every filter
    // installed now, so after a delete a socket no other filter matches gets kUnlimitedPacing.
    if (!PeerOf(static_cast<int>(fd), &peer) || !Matches(changed, peer)) continue;
    bool matched = false;
    // One failure does not stop the walk; only the first error is returned.
    if (!SetPacing(static_cast<int>(fd), RateFor(peer, &matched)) && result == NO_ERROR)
      result = platform::ErrorFromErrno(errno);
  }
  closedir(dir);
  return result;
}

// Sets *error only when it returns false.
bool ValidFlowRates(const FLOWSPEC& flowRates, ULONG* error) {
  switch (flowRates.ServiceType) {
    case SERVICETYPE_NOTRAFFIC:
    case SERVICETYPE_BESTEFFORT:
    case SERVICETYPE_CONTROLLEDLOAD:
    case SERVICETYPE_GUARANTEED:
    case SERVICETYPE_QUALITATIVE:
      break;
    default:
      *error = ERROR_INVALID_SERVICE_TYPE;
      return false;
  }
  if (flowRates.TokenRate == 0) {
    *error = ERROR_INVALID_TOKEN_RATE;
    return false;
  }
  // A peak below the token rate is rejected when both are given: token 1000 with peak 500 gives
  // ERROR_INVALID_PEAK_RATE.
  if (flowRates.PeakBandwidth == 0 ||
      (flowRates.PeakBandwidth != QOS_NOT_SPECIFIED && flowRates.TokenRate != QOS_NOT_SPECIFIED &&
       flowRates.PeakBandwidth < flowRates.TokenRate)) {
    *error = ERROR_INVALID_PEAK_RATE;
    return false;
  }
  return true;
}

// Walks the objects behind the flow: each within TcObjectsLength, a DiffServ
// class with a six-bit code point, the list closed by its end object.
ULONG CheckFlowObjects(const TC_GEN_FLOW& flow) {
  const ULONG length = flow.TcObjectsLength;
  // No objects at all is allowed; a non-empty list needs its end object.
  if (length == 0) return NO_ERROR;
  if (length > kMaxTcObjectsLength) return ERROR_TC_OBJECT_LENGTH_INVALID;
  const auto* objects = reinterpret_cast<const unsigned char*>(&flow) + offsetof(TC_GEN_FLOW, TcObjects);
  // Loops while a whole header fits in what remains; memcpy copies each header and class out of
  // the byte buffer rather than casting in place.
  for (ULONG offset = 0; length - offset >= sizeof(QOS_OBJECT_HDR);) {
    QOS_OBJECT_HDR header;
    std::memcpy(&header, objects + offset, sizeof(header));
    // Each object must hold at least its header and end within the list, which also makes offset
    // grow every round.
    if (header.ObjectLength < sizeof(header) || header.ObjectLength > length - offset)
      return ERROR_TC_OBJECT_LENGTH_INVALID;
    if (header.ObjectType == QOS_OBJECT_END_OF_LIST) return NO_ERROR;
    if (header.ObjectType == QOS_OBJECT_DS_CLASS) {
      if (header.ObjectLength != sizeof(QOS_DS_CLASS)) return ERROR_TC_OBJECT_LENGTH_INVALID;
      QOS_DS_CLASS ds;
      std::memcpy(&ds, objects + offset, sizeof(ds));
      if (ds.DSField > kMaxDsField) return ERROR_INVALID_DS_CLASS;
    }
    offset += header.ObjectLength;
  }
  return ERROR_TC_OBJECT_LENGTH_INVALID;  // no end-of-list object
}

}  // namespace

ULONG TcRegisterClient(ULONG TciVersion, HANDLE, TCI_CLIENT_FUNC_LIST* ClientHandlerList, HANDLE* pClientHandle) {
  if (TciVersion != CURRENT_TCI_VERSION) return ERROR_INCOMPATIBLE_TCI_VERSION;
  if (ClientHandlerList == nullptr || ClientHandlerList->ClNotifyHandler == nullptr || pClientHandle == nullptr)
    return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(State().lock);
  *pClientHandle = platform::RegisterHandle(std::make_shared<TcClient>());
  return NO_ERROR;
}

ULONG TcEnumerateInterfaces(HANDLE ClientHandle, ULONG* pBufferSize, TC_IFC_DESCRIPTOR* InterfaceBuffer) {
  if (pBufferSize == nullptr) return ERROR_INVALID_PARAMETER;
  if (!LookupHandleAs<TcClient>(ClientHandle)) return ERROR_INVALID_HANDLE;
  std::vector<std::wstring> names;
  if (!SchedulerInterfaces(&names)) return ERROR_NOT_READY;
  size_t needed = 0;
  for (const auto& name : names) needed += DescriptorSize(name);
  // The size is checked before the buffer, so a null buffer with size 0 asks for the needed size;
  // with no interfaces, needed is 0 and the call succeeds without touching the buffer.
  if (needed > *pBufferSize) {
    *pBufferSize = static_cast<ULONG>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (needed > 0 && InterfaceBuffer == nullptr) return ERROR_INVALID_PARAMETER;
  auto* at = reinterpret_cast<unsigned char*>(InterfaceBuffer);
  for (const auto& name : names) {
    const size_t size = DescriptorSize(name);
    std::memset(at, 0, size);
    // The name and the ID text follow the descriptor inside its own slot, and the descriptor
    // points at them; both hold the interface name.
    auto* nameText = reinterpret_cast<WCHAR*>(at + sizeof(TC_IFC_DESCRIPTOR));
    auto* idText = nameText + name.size() + 1;
    std::memcpy(nameText, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    std::memcpy(idText, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    TC_IFC_DESCRIPTOR descriptor{};
    descriptor.Length = static_cast<ULONG>(size);
    descriptor.pInterfaceName = nameText;
    descriptor.pInterfaceID = idText;
    std::memcpy(at, &descriptor, sizeof(descriptor));
    at += size;
  }
  *pBufferSize = static_cast<ULONG>(needed);
  return NO_ERROR;
}

ULONG TcOpenInterfaceW(LPWSTR pInterfaceName, HANDLE ClientHandle, HANDLE, HANDLE* pIfcHandle) {
  if (pInterfaceName == nullptr || pIfcHandle == nullptr) return ERROR_INVALID_PARAMETER;
  const auto client = LookupHandleAs<TcClient>(ClientHandle);
  if (!client) return ERROR_INVALID_HANDLE;
  std::vector<std::wstring> names;
  if (!SchedulerInterfaces(&names)) return ERROR_NOT_READY;
  // Only names TcEnumerateInterfaces would list can be opened.
  if (std::find(names.begin(), names.end(), std::wstring(pInterfaceName)) == names.end()) return ERROR_NOT_FOUND;
  auto opened = std::make_shared<TcInterface>();
  opened->client = client;
  std::lock_guard<std::mutex> hold(State().lock);
  ++client->openInterfaces;
  *pIfcHandle = platform::RegisterHandle(opened);
  return NO_ERROR;
}

ULONG TcCloseInterface(HANDLE IfcHandle) {
  std::lock_guard<std::mutex> hold(State().lock);
  const auto opened = LookupHandleAs<TcInterface>(IfcHandle);
  if (!opened) return ERROR_INVALID_HANDLE;
  // Flows must be deleted first, as interfaces must be closed before TcDeregisterClient succeeds.
  if (opened->flows > 0) return ERROR_TC_SUPPORTED_OBJECTS_EXIST;
  --opened->client->openInterfaces;
  CloseHandle(IfcHandle);
  return NO_ERROR;
}

ULONG TcAddFlow(HANDLE IfcHandle, HANDLE, ULONG Flags, TC_GEN_FLOW* pGenericFlow, HANDLE* pFlowHandle) {
  if (pGenericFlow == nullptr || pFlowHandle == nullptr || Flags != 0) return ERROR_INVALID_PARAMETER;
  ULONG error = NO_ERROR;
  // Both specs are checked; the sending one's TokenRate becomes the flow's pacing rate.
  if (!ValidFlowRates(pGenericFlow->SendingFlowspec, &error) || !ValidFlowRates(pGenericFlow->ReceivingFlowspec, &error))
    return error;
  error = CheckFlowObjects(*pGenericFlow);
  if (error != NO_ERROR) return error;
  std::lock_guard<std::mutex> hold(State().lock);
  const auto opened = LookupHandleAs<TcInterface>(IfcHandle);
  if (!opened) return ERROR_INVALID_HANDLE;
  auto flow = std::make_shared<TcFlow>();
  flow->owner = opened;
  flow->rate = pGenericFlow->SendingFlowspec.TokenRate;
  ++opened->flows;
  *pFlowHandle = platform::RegisterHandle(flow);
  return NO_ERROR;
}

ULONG TcAddFilter(HANDLE FlowHandle, TC_GEN_FILTER* pGenericFilter, HANDLE* pFilterHandle) {
  if (pGenericFilter == nullptr || pFilterHandle == nullptr || pGenericFilter->Pattern == nullptr ||
      pGenericFilter->Mask == nullptr)
    return ERROR_INVALID_PARAMETER;
  // Only IPv4 patterns are accepted, and the pattern must be exactly one IP_PATTERN.
  if (pGenericFilter->AddressType != NDIS_PROTOCOL_ID_TCP_IP) return ERROR_INVALID_ADDRESS_TYPE;
  if (pGenericFilter->PatternSize != sizeof(IP_PATTERN)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(State().lock);
  const auto flow = LookupHandleAs<TcFlow>(FlowHandle);
  if (!flow) return ERROR_INVALID_HANDLE;
  auto filter = std::make_shared<TcFilter>();
  filter->flow = flow;
  std::memcpy(&filter->pattern, pGenericFilter->Pattern, sizeof(IP_PATTERN));
  std::memcpy(&filter->mask, pGenericFilter->Mask, sizeof(IP_PATTERN));
  // Added before repacing, so RateFor already counts the new filter.
  State().filters.push_back(filter);
  const ULONG paced = RepaceSockets(*filter);
  if (paced != NO_ERROR) {
    // Nothing half-applied stays: the filter goes and the sockets it touched
    // return to the rates of the others.
    State().filters.pop_back();
    RepaceSockets(*filter);
    return paced;
  }
  // The count and the handle come only after pacing succeeded, so a failed add leaves no filter
  // for TcDeleteFlow to wait on.
  ++flow->filters;
  *pFilterHandle = platform::RegisterHandle(filter);
  return NO_ERROR;
}

ULONG TcDeleteFilter(HANDLE FilterHandle) {
  std::lock_guard<std::mutex> hold(State().lock);
  const auto filter = LookupHandleAs<TcFilter>(FilterHandle);
  if (!filter) return ERROR_INVALID_HANDLE;
  auto& filters = State().filters;
  // Removed before repacing, so RateFor no longer counts it; the local shared pointer keeps its
  // pattern readable after CloseHandle.
  filters.erase(std::remove(filters.begin(), filters.end(), filter), filters.end());
  --filter->flow->filters;
  CloseHandle(FilterHandle);
  return RepaceSockets(*filter);
}

ULONG TcDeleteFlow(HANDLE FlowHandle) {
  std::lock_guard<std::mutex> hold(State().lock);
  const auto flow = LookupHandleAs<TcFlow>(FlowHandle);
  if (!flow) return ERROR_INVALID_HANDLE;
  // Filters must be deleted first.
  if (flow->filters > 0) return ERROR_TC_SUPPORTED_OBJECTS_EXIST;
  --flow->owner->flows;
  CloseHandle(FlowHandle);
  return NO_ERROR;
}

ULONG TcDeregisterClient(HANDLE ClientHandle) {
  std::lock_guard<std::mutex> hold(State().lock);
  const auto client = LookupHandleAs<TcClient>(ClientHandle);
  if (!client) return ERROR_INVALID_HANDLE;
  if (client->openInterfaces > 0) return ERROR_TC_SUPPORTED_OBJECTS_EXIST;
  CloseHandle(ClientHandle);
  return NO_ERROR;
}

namespace platform {

bool PaceConnectedSocket(int socket) {
  std::lock_guard<std::mutex> hold(State().lock);
  // With no filters nothing can match, so the socket is left alone without any system call.
  if (State().filters.empty()) return true;
  SocketPeer peer;
  // Unconnected or non-IPv4 sockets are not paced and count as success.
  if (!PeerOf(socket, &peer)) return true;
  bool matched = false;
  const uint32_t rate = RateFor(peer, &matched);
  // A socket no filter matches keeps its pacing; false, with the last error set, comes only when
  // setting the rate fails.
  if (!matched || SetPacing(socket, rate)) return true;
  SetLastErrorFromErrno();
  return false;
}

}  // namespace platform
