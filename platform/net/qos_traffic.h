// Traffic Control: the packet scheduler's client interface (Tc* functions),
// with Windows' structures and results. Interfaces come from the machine
// description ("trafficInterfaces"; without it, the host's network
// interfaces other than loopback); an empty list is a machine without the
// scheduler.
//
// Enforcement: the flows have no queue of their own here. A socket of this
// process that matches an installed IP filter gets SO_MAX_PACING_RATE at its
// flow's sending token rate (bytes per second): every such socket when the
// filter is added, and each later one when it connects (PaceConnectedSocket).
// A socket matches when every field the filter's mask selects equals the
// pattern: its own address and port (source), its peer's address and port
// (destination) and the protocol. A filter pinned to an exact source port
// stops matching a stream that reconnects from a new port, and an exact
// source port of 0 matches no connection, as on Windows. Deleting the filter
// lifts the pacing (or lowers it to the next matching filter's rate).
//
// All state is process-wide and guarded by one lock; any thread may call.
// Results are Windows error codes (NO_ERROR on success), returned rather
// than kept as the thread's last error.
#pragma once

#include "iphelper.h"
#include "win_types.h"

constexpr ULONG CURRENT_TCI_VERSION = 0x0002;
constexpr USHORT NDIS_PROTOCOL_ID_TCP_IP = 2;
constexpr ULONG QOS_NOT_SPECIFIED = 0xFFFFFFFF;

// Service types of a flow (FLOWSPEC).
constexpr ULONG SERVICETYPE_NOTRAFFIC = 0x00000000;
constexpr ULONG SERVICETYPE_BESTEFFORT = 0x00000001;
constexpr ULONG SERVICETYPE_CONTROLLEDLOAD = 0x00000002;
constexpr ULONG SERVICETYPE_GUARANTEED = 0x00000003;
constexpr ULONG SERVICETYPE_QUALITATIVE = 0x0000000D;

// Traffic-control object types.
constexpr ULONG QOS_OBJECT_END_OF_LIST = 2001;
constexpr ULONG QOS_OBJECT_DS_CLASS = 4001;
constexpr ULONG kMaxDsField = 63;  // a DiffServ code point has six bits

// Traffic Control's own results.
constexpr ULONG ERROR_INCOMPATIBLE_TCI_VERSION = 7501;
constexpr ULONG ERROR_INVALID_SERVICE_TYPE = 7502;
constexpr ULONG ERROR_INVALID_TOKEN_RATE = 7503;
constexpr ULONG ERROR_INVALID_PEAK_RATE = 7504;
constexpr ULONG ERROR_INVALID_ADDRESS_TYPE = 7508;
constexpr ULONG ERROR_TC_SUPPORTED_OBJECTS_EXIST = 7512;
constexpr ULONG ERROR_TC_OBJECT_LENGTH_INVALID = 7515;
constexpr ULONG ERROR_INVALID_DS_CLASS = 7520;

struct FLOWSPEC {
  ULONG TokenRate;       // bytes per second; QOS_NOT_SPECIFIED: no limit
  ULONG TokenBucketSize;  // bytes
  ULONG PeakBandwidth;    // bytes per second
  ULONG Latency;
  ULONG DelayVariation;
  ULONG ServiceType;
  ULONG MaxSduSize;
  ULONG MinimumPolicedSize;
};
static_assert(sizeof(FLOWSPEC) == 32);

struct QOS_OBJECT_HDR {
  ULONG ObjectType;
  ULONG ObjectLength;  // bytes, this header included
};

struct QOS_DS_CLASS {
  QOS_OBJECT_HDR ObjectHdr;
  ULONG DSField;
};
static_assert(sizeof(QOS_DS_CLASS) == 12);

// A flow: TcObjectsLength bytes of objects follow from TcObjects on, the
// last one QOS_OBJECT_END_OF_LIST.
struct TC_GEN_FLOW {
  FLOWSPEC SendingFlowspec;
  FLOWSPEC ReceivingFlowspec;
  ULONG TcObjectsLength;
  QOS_OBJECT_HDR TcObjects[1];
};
static_assert(offsetof(TC_GEN_FLOW, TcObjects) == 68);

// The IP pattern of a filter: addresses in network byte order, ports in
// network byte order.
struct IP_PATTERN {
  ULONG Reserved1;
  ULONG Reserved2;
  ULONG SrcAddr;
  ULONG DstAddr;
  union {
    struct {
      USHORT s_srcport;
      USHORT s_dstport;
    } S_un_ports;
    struct {
      UCHAR s_type;
      UCHAR s_code;
      USHORT filler;
    } S_un_icmp;
    ULONG S_Spi;
  } S_un;
  UCHAR ProtocolId;
  UCHAR Reserved3[3];
};
static_assert(sizeof(IP_PATTERN) == 24);
static_assert(offsetof(IP_PATTERN, ProtocolId) == 20);

struct TC_GEN_FILTER {
  USHORT AddressType;  // NDIS_PROTOCOL_ID_TCP_IP
  ULONG PatternSize;   // sizeof(IP_PATTERN)
  PVOID Pattern;
  PVOID Mask;
};

struct NETWORK_ADDRESS {
  USHORT AddressLength;
  USHORT AddressType;
  UCHAR Address[1];
};

struct NETWORK_ADDRESS_LIST {
  LONG AddressCount;
  USHORT AddressType;
  NETWORK_ADDRESS Address[1];
};

struct ADDRESS_LIST_DESCRIPTOR {
  ULONG MediaType;
  NETWORK_ADDRESS_LIST AddressList;
};

// One enumerated interface; Length is the whole record's size (the names are
// stored after it), so the next record starts Length bytes further on.
struct TC_IFC_DESCRIPTOR {
  ULONG Length;
  LPWSTR pInterfaceName;
  LPWSTR pInterfaceID;
  ADDRESS_LIST_DESCRIPTOR AddressListDesc;  // AddressCount 0: addresses are not listed
};

using TCI_NOTIFY_HANDLER = void (*)(HANDLE ClRegCtx, HANDLE ClIfcCtx, ULONG Event, HANDLE SubCode, ULONG BufSize,
                                    PVOID Buffer);
using TCI_ADD_FLOW_COMPLETE_HANDLER = void (*)(HANDLE ClFlowCtx, ULONG Status);
using TCI_MOD_FLOW_COMPLETE_HANDLER = void (*)(HANDLE ClFlowCtx, ULONG Status);
using TCI_DEL_FLOW_COMPLETE_HANDLER = void (*)(HANDLE ClFlowCtx, ULONG Status);

struct TCI_CLIENT_FUNC_LIST {
  TCI_NOTIFY_HANDLER ClNotifyHandler;  // required; no event is ever notified here
  TCI_ADD_FLOW_COMPLETE_HANDLER ClAddFlowCompleteHandler;
  TCI_MOD_FLOW_COMPLETE_HANDLER ClModifyFlowCompleteHandler;
  TCI_DEL_FLOW_COMPLETE_HANDLER ClDeleteFlowCompleteHandler;
};

// Registers a client. ERROR_INCOMPATIBLE_TCI_VERSION for another version;
// ERROR_INVALID_PARAMETER without a handler list, notify handler or handle
// location.
ULONG TcRegisterClient(ULONG TciVersion, HANDLE ClRegCtx, TCI_CLIENT_FUNC_LIST* ClientHandlerList,
                       HANDLE* pClientHandle);
// Fills the buffer with one TC_IFC_DESCRIPTOR per interface; *pBufferSize is
// the buffer's size in and the bytes written out (0: no interfaces).
// ERROR_INSUFFICIENT_BUFFER with the size needed in *pBufferSize.
ULONG TcEnumerateInterfaces(HANDLE ClientHandle, ULONG* pBufferSize, TC_IFC_DESCRIPTOR* InterfaceBuffer);
// ERROR_NOT_FOUND for a name that is not an enumerated interface.
ULONG TcOpenInterfaceW(LPWSTR pInterfaceName, HANDLE ClientHandle, HANDLE ClIfcCtx, HANDLE* pIfcHandle);
// ERROR_TC_SUPPORTED_OBJECTS_EXIST while flows remain on the interface.
ULONG TcCloseInterface(HANDLE IfcHandle);
// Flags must be 0. The sending token rate and peak must be non-zero (or
// QOS_NOT_SPECIFIED) with the peak not below the rate; the objects must fit
// TcObjectsLength (at most kMaxTcObjectsLength) and end with the end-of-list
// object.
ULONG TcAddFlow(HANDLE IfcHandle, HANDLE ClFlowCtx, ULONG Flags, TC_GEN_FLOW* pGenericFlow, HANDLE* pFlowHandle);
// An IP filter (24-byte pattern and mask) on the flow; applied at once to the
// process's matching sockets.
ULONG TcAddFilter(HANDLE FlowHandle, TC_GEN_FILTER* pGenericFilter, HANDLE* pFilterHandle);
// Removes the filter and lifts its pacing.
ULONG TcDeleteFilter(HANDLE FilterHandle);
// ERROR_TC_SUPPORTED_OBJECTS_EXIST while filters remain on the flow.
ULONG TcDeleteFlow(HANDLE FlowHandle);
// ERROR_TC_SUPPORTED_OBJECTS_EXIST while the client has open interfaces.
ULONG TcDeregisterClient(HANDLE ClientHandle);

constexpr ULONG kMaxTcObjectsLength = 4096;

namespace platform {

// Gives a socket that has just connected the pacing of the installed
// filters it matches; leaves other sockets alone. Called by the layer's
// Winsock connect after every successful connect, as Windows shapes a
// matching flow by itself. False (last error set) when a matching socket
// could not be paced.
bool PaceConnectedSocket(int socket);

}  // namespace platform
