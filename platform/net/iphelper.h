// IP Helper's interface table: one row per network interface with its
// counters, read from /sys/class/net. Layouts follow Windows (a row is 860
// bytes, names are UTF-16), so a caller can size its buffer the Windows way.
#pragma once

#include "win_types.h"

constexpr DWORD MAX_INTERFACE_NAME_LEN = 256;
constexpr DWORD MAXLEN_PHYSADDR = 8;
constexpr DWORD MAXLEN_IFDESCR = 256;
constexpr DWORD NO_ERROR = 0;

// Interface types (IANA ifType values).
constexpr DWORD IF_TYPE_OTHER = 1;
constexpr DWORD IF_TYPE_ETHERNET_CSMACD = 6;
constexpr DWORD IF_TYPE_SOFTWARE_LOOPBACK = 24;

// Operational states of a row.
constexpr DWORD IF_OPER_STATUS_NON_OPERATIONAL = 0;
constexpr DWORD IF_OPER_STATUS_OPERATIONAL = 5;

struct MIB_IFROW {
  uint16_t wszName[MAX_INTERFACE_NAME_LEN];  // UTF-16, as WCHAR is on Windows
  DWORD dwIndex;
  DWORD dwType;
  DWORD dwMtu;
  DWORD dwSpeed;  // bits per second
  DWORD dwPhysAddrLen;
  BYTE bPhysAddr[MAXLEN_PHYSADDR];
  DWORD dwAdminStatus;
  DWORD dwOperStatus;
  DWORD dwLastChange;
  DWORD dwInOctets;  // 32-bit counters: they wrap
  DWORD dwInUcastPkts;
  DWORD dwInNUcastPkts;
  DWORD dwInDiscards;
  DWORD dwInErrors;
  DWORD dwInUnknownProtos;
  DWORD dwOutOctets;
  DWORD dwOutUcastPkts;
  DWORD dwOutNUcastPkts;
  DWORD dwOutDiscards;
  DWORD dwOutErrors;
  DWORD dwOutQLen;
  DWORD dwDescrLen;
  BYTE bDescr[MAXLEN_IFDESCR];
};
static_assert(sizeof(MIB_IFROW) == 860);

struct MIB_IFTABLE {
  DWORD dwNumEntries;
  MIB_IFROW table[1];  // dwNumEntries rows follow
};
static_assert(sizeof(MIB_IFTABLE) == 864);

// Fills `table` with one row per interface; `order` sorts the rows by index.
// `*size` is the buffer's size in bytes. Returns NO_ERROR,
// ERROR_INSUFFICIENT_BUFFER with the needed size in `*size`,
// ERROR_INVALID_PARAMETER for a null size, or ERROR_NOT_SUPPORTED when the
// interfaces cannot be listed.
DWORD GetIfTable(MIB_IFTABLE* table, ULONG* size, BOOL order);

// ---- Adapter addresses ----------------------------------------------------------
// One record per interface, linked by Next, with its unicast addresses, all
// stored inside the caller's buffer. The description and the friendly name
// are the interface's name.
constexpr ULONG ERROR_BUFFER_OVERFLOW = 111;
constexpr ULONG AF_UNSPEC_FAMILY = 0;
constexpr DWORD MAX_ADAPTER_ADDRESS_LENGTH = 8;

struct sockaddr;
struct SOCKET_ADDRESS {
  sockaddr* lpSockaddr;
  INT iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
  ULONG Length;
  DWORD Flags;
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
};

struct IP_ADAPTER_ADDRESSES_LH {
  ULONG Length;
  DWORD IfIndex;
  IP_ADAPTER_ADDRESSES_LH* Next;
  char* AdapterName;
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
  WCHAR* Description;
  WCHAR* FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD PhysicalAddressLength;
  DWORD IfType;
};
using IP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES_LH;

// Fills `addresses` (a buffer of *size bytes) with the adapter list.
// NO_ERROR; ERROR_BUFFER_OVERFLOW with the needed size in *size;
// ERROR_INVALID_PARAMETER for a null size; ERROR_NOT_SUPPORTED when the
// interfaces cannot be listed. `family` AF_UNSPEC_FAMILY lists IPv4 and IPv6
// addresses; `flags` and `reserved` are not used.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* addresses, ULONG* size);
