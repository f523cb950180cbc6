/*
 * Implements GetIfTable on Linux by reading each entry of /sys/class/net. ReadRow turns one
 * interface's sysfs attributes into a MIB_IFROW. GetIfTable gathers the rows, sorts them by index
 * when asked, and copies them out in the two-call way, reporting the size needed when the buffer
 * is missing or small. Unreadable attributes read as empty or 0, so every listed interface still
 * yields a row.
 */
#include "iphelper.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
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

unsigned long long ReadNumber(const std::string& iface, const std::string& name) {
  const std::string text = ReadAttribute(iface, name);
  // A value not starting with a digit reads as 0; for example, "-1" gives 0.
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

// sysfs counters are 64-bit; only the low 32 bits are kept, so they wrap as the 32-bit MIB
// counters do.
DWORD Low32(unsigned long long value) { return static_cast<DWORD>(value & 0xFFFFFFFFull); }

MIB_IFROW ReadRow(const std::string& iface) {
  MIB_IFROW row{};
  // Each byte of the name is widened to one wide character. At most MAX_INTERFACE_NAME_LEN - 1 are
  // copied, so the zeroed row keeps a terminator.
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
  // 4294 is the largest megabit rate whose bits per second fit in 32 bits: 4294 gives
  // 4,294,000,000, while 4295 would exceed 4,294,967,295, so faster links read as 0xFFFFFFFF. A
  // rate of 1000 gives 1,000,000,000.
  row.dwSpeed = mbits > 4294 ? 0xFFFFFFFFu : static_cast<DWORD>(mbits * 1000000ull);
  const std::string address = ReadAttribute(iface, "address");
  unsigned bytes[MAXLEN_PHYSADDR] = {};
  // A six-byte address "aa:bb:cc:dd:ee:ff" matches six conversions. An empty address makes sscanf
  // return EOF or 0, and both give a length of 0.
  const int n = std::sscanf(address.c_str(), "%x:%x:%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
                            &bytes[4], &bytes[5], &bytes[6], &bytes[7]);
  row.dwPhysAddrLen = n > 0 ? static_cast<DWORD>(n) : 0;
  for (int i = 0; i < n; ++i) row.bPhysAddr[i] = static_cast<BYTE>(bytes[i]);
  const std::string flags = ReadAttribute(iface, "flags");
  // sysfs prints flags in hex with a 0x prefix, which strtoul with base 16 accepts.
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
  // The description repeats the interface name without a terminator; its length is held in
  // dwDescrLen.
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
    // Skips "." and ".." along with any other entry whose name starts with a dot.
    if (entry->d_name[0] == '.') continue;
    rows.push_back(ReadRow(entry->d_name));
  }
  closedir(dir);
  if (order) {
    std::sort(rows.begin(), rows.end(), [](const MIB_IFROW& a, const MIB_IFROW& b) { return a.dwIndex < b.dwIndex; });
  }
  // The count header is sized through offsetof, and room for one row is asked for even when no
  // interface is listed. Three interfaces need offsetof(MIB_IFTABLE, table) + 3 *
  // sizeof(MIB_IFROW).
  const size_t needed = offsetof(MIB_IFTABLE, table) + std::max<size_t>(rows.size(), 1) * sizeof(MIB_IFROW);
  // A null table or a short size gets the needed size back with ERROR_INSUFFICIENT_BUFFER, and the
  // table is left untouched.
  if (table == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  if (!rows.empty()) std::memcpy(table->table, rows.data(), rows.size() * sizeof(MIB_IFROW));
  return NO_ERROR;
}
