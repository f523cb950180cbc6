/*
 * Presents the host's network interfaces in Windows IP Helper layouts. GetIfTable lists
 * /sys/class/net, builds one row per interface with ReadRow from its sysfs attributes and copies
 * the rows into the caller's buffer. GetAdaptersAddresses walks getifaddrs, groups its entries per
 * interface name in first-seen order, reuses ReadRow for index, type and hardware address, and
 * lays every record, string and socket address out inside the caller's buffer. Both answer a null
 * or too-small buffer with the needed size, so callers ask once for the size and again to fill.
 */
#include "iphelper.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kNetFolder = "/sys/class/net/";
constexpr DWORD kArpEther = 1;       // Linux ARPHRD_ETHER
constexpr DWORD kArpLoopback = 772;  // Linux ARPHRD_LOOPBACK

// First line of a sysfs attribute; empty when it cannot be read.
std::string ReadAttribute(const std::string& iface, const std::string& name) {
  std::ifstream in(kNetFolder + iface + "/" + name);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// 0 for a missing attribute or one that does not start with a digit, such as a speed of -1.
unsigned long long ReadNumber(const std::string& iface, const std::string& name) {
  const std::string text = ReadAttribute(iface, name);
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

// Keeps the low 32 bits, so counters wrap as 32-bit ones do: 4294967306 bytes becomes 10.
DWORD Low32(unsigned long long value) { return static_cast<DWORD>(value & 0xFFFFFFFFull); }

MIB_IFROW ReadRow(const std::string& iface) {
  MIB_IFROW row{};
  // Widens each byte to one UTF-16 unit and copies at most 255, so the zeroed row always keeps a
  // terminator.
  for (size_t i = 0; i < iface.size() && i + 1 < MAX_INTERFACE_NAME_LEN; ++i) {
    row.wszName[i] = static_cast<unsigned char>(iface[i]);
  }
  row.dwIndex = static_cast<DWORD>(ReadNumber(iface, "ifindex"));
  const DWORD arpType = static_cast<DWORD>(ReadNumber(iface, "type"));
  row.dwType = arpType == kArpEther      ? IF_TYPE_ETHERNET_CSMACD
               : arpType == kArpLoopback ? IF_TYPE_SOFTWARE_LOOPBACK
                                         : IF_TYPE_OTHER;
  row.dwMtu = static_cast<DWORD>(ReadNumber(iface, "mtu"));
  // sysfs gives megabits per second (and fails for virtual links).
  const unsigned long long mbits = ReadNumber(iface, "speed");
  // 4294 Mbit/s is the most that fits as bits per second in 32 bits (4,294,000,000); 10000 Mbit/s
  // saturates to 0xFFFFFFFF.
  row.dwSpeed = mbits > 4294 ? 0xFFFFFFFFu : static_cast<DWORD>(mbits * 1000000ull);
  const std::string address = ReadAttribute(iface, "address");
  unsigned bytes[MAXLEN_PHYSADDR] = {};
  // Up to eight hex bytes separated by colons: a six-byte Ethernet address gives n = 6, while an
  // empty attribute makes sscanf return EOF, hence the n > 0 test.
  const int n = std::sscanf(address.c_str(), "%x:%x:%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
                            &bytes[4], &bytes[5], &bytes[6], &bytes[7]);
  row.dwPhysAddrLen = n > 0 ? static_cast<DWORD>(n) : 0;
  for (int i = 0; i < n; ++i) row.bPhysAddr[i] = static_cast<BYTE>(bytes[i]);
  const std::string flags = ReadAttribute(iface, "flags");
  // strtoul with base 16 accepts an optional 0x prefix.
  const unsigned long flagBits = flags.empty() ? 0 : std::strtoul(flags.c_str(), nullptr, 16);
  row.dwAdminStatus = (flagBits & 0x1) ? 1 : 2;  // IFF_UP: up (1) or down (2)
  const std::string oper = ReadAttribute(iface, "operstate");
  // A loopback reports "unknown" while it works.
  row.dwOperStatus = (oper == "up" || (oper == "unknown" && (flagBits & 0x1))) ? IF_OPER_STATUS_OPERATIONAL
                                                                              : IF_OPER_STATUS_NON_OPERATIONAL;
  const std::string stats = "statistics/";
  row.dwInOctets = Low32(ReadNumber(iface, stats + "rx_bytes"));
  row.dwInUcastPkts = Low32(ReadNumber(iface, stats + "rx_packets"));
  row.dwInNUcastPkts = Low32(ReadNumber(iface, stats + "multicast"));
  row.dwInDiscards = Low32(ReadNumber(iface, stats + "rx_dropped"));
  row.dwInErrors = Low32(ReadNumber(iface, stats + "rx_errors"));
  row.dwOutOctets = Low32(ReadNumber(iface, stats + "tx_bytes"));
  row.dwOutUcastPkts = Low32(ReadNumber(iface, stats + "tx_packets"));
  row.dwOutDiscards = Low32(ReadNumber(iface, stats + "tx_dropped"));
  row.dwOutErrors = Low32(ReadNumber(iface, stats + "tx_errors"));
  row.dwOutQLen = static_cast<DWORD>(ReadNumber(iface, "tx_queue_len"));
  // bDescr gets no terminator; dwDescrLen carries its length.
  const size_t descrLen = std::min<size_t>(iface.size(), MAXLEN_IFDESCR - 1);
  std::memcpy(row.bDescr, iface.data(), descrLen);
  row.dwDescrLen = static_cast<DWORD>(descrLen);
  return row;
}

}  // namespace

DWORD GetIfTable(MIB_IFTABLE* table, ULONG* size, BOOL order) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  DIR* dir = opendir(kNetFolder);
  if (dir == nullptr) return ERROR_NOT_SUPPORTED;
  std::vector<MIB_IFROW> rows;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    rows.push_back(ReadRow(entry->d_name));
  }
  closedir(dir);
  if (order) {
    std::sort(rows.begin(), rows.end(), [](const MIB_IFROW& a, const MIB_IFROW& b) { return a.dwIndex < b.dwIndex; });
  }
  // Room for at least one row even with none: 3 interfaces need 4 + 3 × 860 = 2584 bytes, and none
  // still needs 864, the size of MIB_IFTABLE.
  const size_t needed = offsetof(MIB_IFTABLE, table) + std::max<size_t>(rows.size(), 1) * sizeof(MIB_IFROW);
  if (table == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  if (!rows.empty()) std::memcpy(table->table, rows.data(), rows.size() * sizeof(MIB_IFROW));
  return NO_ERROR;
}

// ---- Adapter addresses ----------------------------------------------------------


namespace {

// One interface gathered from getifaddrs: its row from sysfs and the socket addresses that passed
// the family filter.
struct AdapterInfo {
  MIB_IFROW row;
  std::string name;
  std::vector<std::vector<uint8_t>> addresses;  // raw sockaddr bytes
};

// Every piece placed in the caller's buffer starts on this alignment; if it is 16, Aligned(5) is
// 16 and Aligned(32) is 32.
constexpr size_t kAlign = alignof(std::max_align_t);
size_t Aligned(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Must add up the same pieces in the same order as the take calls below, or the reported size and
// the bytes written would differ: the record, the name with its terminator, two UTF-16 copies of
// the name and, per address, a unicast record plus its sockaddr.
size_t AdapterBytes(const AdapterInfo& a) {
  size_t bytes = Aligned(sizeof(IP_ADAPTER_ADDRESSES)) + Aligned(a.name.size() + 1) +
                 2 * Aligned((a.name.size() + 1) * sizeof(WCHAR));
  for (const auto& address : a.addresses) bytes += Aligned(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + Aligned(address.size());
  return bytes;
}

}  // namespace

ULONG GetAdaptersAddresses(ULONG family, ULONG, void*, IP_ADAPTER_ADDRESSES* addresses, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ERROR_NOT_SUPPORTED;
  std::map<std::string, AdapterInfo> adapters;
  // getifaddrs lists an interface once per address; the map merges those entries, and `order`
  // keeps first-seen order so sizing and filling walk the interfaces alike.
  std::vector<std::string> order;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    const std::string name = it->ifa_name;
    // An interface is recorded before its address is checked, so one with no address, or only
    // other families, still gets a record.
    if (!adapters.count(name)) {
      adapters[name] = AdapterInfo{ReadRow(name), name, {}};
      order.push_back(name);
    }
    if (it->ifa_addr == nullptr) continue;
    const int af = it->ifa_addr->sa_family;
    if (af != AF_INET && af != AF_INET6) continue;
    if (family != AF_UNSPEC_FAMILY && static_cast<ULONG>(af) != family) continue;
    // Copies just the sockaddr_in or sockaddr_in6 bytes, because the list is freed before the
    // buffer is filled.
    const size_t length = af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const auto* bytes = reinterpret_cast<const uint8_t*>(it->ifa_addr);
    adapters[name].addresses.emplace_back(bytes, bytes + length);
  }
  freeifaddrs(list);

  size_t needed = 0;
  for (const auto& name : order) needed += AdapterBytes(adapters[name]);
  if (needed > 0xFFFFFFFFu) return ERROR_NOT_SUPPORTED;
  if (addresses == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  // Zeroing first leaves every string terminated and every Next and FirstUnicastAddress null until
  // linked, including the last adapter's Next.
  std::memset(addresses, 0, needed);
  auto* cursor = reinterpret_cast<uint8_t*>(addresses);
  // Hands out the next aligned piece of the caller's buffer; the pieces add up to exactly
  // `needed`.
  auto take = [&](size_t n) {
    uint8_t* p = cursor;
    cursor += Aligned(n);
    return p;
  };
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (const auto& name : order) {
    const AdapterInfo& info = adapters[name];
    auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(take(sizeof(IP_ADAPTER_ADDRESSES)));
    adapter->Length = sizeof(IP_ADAPTER_ADDRESSES);
    adapter->IfIndex = info.row.dwIndex;
    adapter->IfType = info.row.dwType;
    adapter->PhysicalAddressLength = std::min<DWORD>(info.row.dwPhysAddrLen, MAX_ADAPTER_ADDRESS_LENGTH);
    std::memcpy(adapter->PhysicalAddress, info.row.bPhysAddr, adapter->PhysicalAddressLength);
    adapter->AdapterName = reinterpret_cast<char*>(take(name.size() + 1));
    std::memcpy(adapter->AdapterName, name.c_str(), name.size() + 1);
    // Description and FriendlyName get separate copies of the name, each widened byte by byte,
    // with the terminator left by the memset.
    for (WCHAR** text : {&adapter->Description, &adapter->FriendlyName}) {
      *text = reinterpret_cast<WCHAR*>(take((name.size() + 1) * sizeof(WCHAR)));
      for (size_t i = 0; i < name.size(); ++i) (*text)[i] = static_cast<unsigned char>(name[i]);
    }
    IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
    for (const auto& bytes : info.addresses) {
      auto* unicast = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
      unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
      unicast->Address.lpSockaddr = reinterpret_cast<sockaddr*>(take(bytes.size()));
      unicast->Address.iSockaddrLength = static_cast<INT>(bytes.size());
      std::memcpy(unicast->Address.lpSockaddr, bytes.data(), bytes.size());
      if (last) {
        last->Next = unicast;
      } else {
        adapter->FirstUnicastAddress = unicast;
      }
      last = unicast;
    }
    if (previous) previous->Next = adapter;
    previous = adapter;
  }
  *size = static_cast<ULONG>(needed);
  return NO_ERROR;
}
