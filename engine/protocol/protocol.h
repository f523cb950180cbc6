// The clone stream between the engine (client) and the receiver (server):
// records, values, limits and status codes, shared by both programs.
//
// Engine to receiver: framed messages, each a 4-byte block head
// (dwEncoderHead) and a body. A plain body is the message itself (16-byte
// stCloneHead, then a data message's units); a compressed body is a 4-byte
// RealSize followed by the type-11 codec stream of the plain message.
// Receiver to engine: bare 16-byte status messages.
//
// Across connections: the receiver keeps its decoder for the whole run. It
// starts the decoder afresh only on one in-band sign: on a connection after
// the first, the first message is an uncompressed control message
// BEGIN_VOLUME. Our engine's repair gives it: on every reconnection before
// END_CLONE was answered it sends BEGIN_VOLUME for each volume, then
// BEGIN_DATA (or RESET in a synchronisation pass), before any data, and
// starts its encoder afresh there. Any other first message continues the
// decoder; when it is the last message received before the break sent
// again in full (the same bytes), it is taken once. Repeated BEGIN_VOLUME,
// BEGIN_DATA and RESET change nothing the receiver holds (the written
// position, the bound target volumes).
//
// What the receiver's statuses mean: a position (letter L, LastLCN P) says
// every cluster of volume L below P, and every volume before L in the pass,
// is flushed to the target disk; 2001 says everything the pass sent is.
//
// All integers are little-endian; records are read and written only through
// the helpers below, never by casting a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "little_endian.h"

// ---- Connection ------------------------------------------------------------
constexpr int CLONE_PORT = 8900;

// ---- Block head --------------------------------------------------------------
// Bit 31: the body is compressed; bits 0-30: DataSizeOri, the body's length.
using dwEncoderHead = uint32_t;
constexpr uint32_t kEncoderHeadSize = 4;
constexpr uint32_t kCompressedFlag = 0x80000000u;
constexpr uint32_t kDataSizeMask = 0x7FFFFFFFu;

// Limits of one message.
constexpr uint32_t kMaxPlainMessageSize = 0x2000010;     // = MAX_DATA_BUF_SIZE, plain body
constexpr uint32_t kMaxCompressedBodySize = 0x4000020;   // RealSize + codec stream
constexpr uint32_t kMaxDataBytes = 0x2000000;            // units carried by one data message
constexpr uint32_t kRealSizeSize = 4;                    // RealSize before the codec stream

constexpr dwEncoderHead MakeEncoderHead(bool compressed, uint32_t dataSizeOri) {
  return (compressed ? kCompressedFlag : 0u) | (dataSizeOri & kDataSizeMask);
}
constexpr bool IsCompressed(dwEncoderHead head) { return (head & kCompressedFlag) != 0; }
constexpr uint32_t DataSizeOri(dwEncoderHead head) { return head & kDataSizeMask; }

// ---- Message head --------------------------------------------------------------
constexpr uint8_t MSG_TYPE_CTRL = 1;
constexpr uint8_t MSG_TYPE_DATA = 2;
constexpr uint8_t MSG_TYPE_STATUS = 3;

constexpr uint8_t FS_NONE = 0;  // volume-less messages, status messages
constexpr uint8_t FS_NTFS = 1;
constexpr uint8_t FS_FAT32 = 2;

// A target volume's letter as the stream carries it: one byte, upper case.
using VolumeLetter = uint8_t;
constexpr VolumeLetter kNoVolumeLetter = 'Z';    // letter of volume-less control messages
constexpr VolumeLetter kNoPositionLetter = '[';  // status letter when no NTFS data was written

// Control values (msgval). 3 and 4 are never sent.
constexpr uint32_t MSG_CTRL_BEGIN_VOLUME = 1;
constexpr uint32_t MSG_CTRL_BEGIN_DATA = 2;
constexpr uint32_t MSG_CTRL_RESET = 5;
constexpr uint32_t MSG_CTRL_END_CLONE = 6;
constexpr uint32_t MSG_CTRL_SRC_STOP_CLONE = 7;

struct MsgHead {
  uint8_t msgType;
  VolumeLetter volPathName;  // target drive letter 'A'-'Z'
  uint8_t fileSystem;        // FS_NTFS, FS_FAT32 or FS_NONE
  uint8_t reserved;
};

// The 16-byte head of every message. Its two values mean, by message type:
//   control: msgval (an MSG_CTRL_ value), 0
//   data:    dwClusters (NTFS) / dwSectors (FAT32), ullStartLCN / startSec
//   status:  status (a code of the table below), LastLCN
struct stCloneHead {
  MsgHead head;
  union {
    uint32_t msgval;
    uint32_t dwClusters;
    uint32_t dwSectors;
    uint32_t status;
  };
  union {
    uint64_t ullStartLCN;
    uint64_t startSec;
    uint64_t LastLCN;
  };
};
constexpr size_t kCloneHeadSize = 16;
static_assert(sizeof(MsgHead) == 4);
static_assert(sizeof(stCloneHead) == kCloneHeadSize);
static_assert(offsetof(stCloneHead, head) == 0);
static_assert(offsetof(stCloneHead, msgval) == 4);
static_assert(offsetof(stCloneHead, ullStartLCN) == 8);

stCloneHead MakeControlHead(uint32_t msgval, VolumeLetter letter = kNoVolumeLetter, uint8_t fileSystem = FS_NONE);
stCloneHead MakeDataHead(VolumeLetter letter, uint8_t fileSystem, uint32_t units, uint64_t start);
stCloneHead MakeStatusHead(uint32_t status, VolumeLetter letter, uint64_t lastLcn);

// Byte order helpers.
using byteorder::GetLe32;
using byteorder::GetLe64;
using byteorder::PutLe32;
using byteorder::PutLe64;

void EncodeCloneHead(const stCloneHead& head, uint8_t out[kCloneHeadSize]);
stCloneHead DecodeCloneHead(const uint8_t in[kCloneHeadSize]);

// ---- Clone error and status codes ------------------------------------------------
// One integer space for both programs. 4, 2004 and 2011 are not used; 2003,
// 2013, 2015, 2016 and 2017 never travel.
enum VlkcCode : uint32_t {
  VLKC_OK = 0,
  VLKC_ERROR = 1,
  VLKC_STOPPED = 2,
  VLKC_NULL_PARAM = 3,
  VLKC_MEMORY_ERROR = 5,
  VLKC_THREAD_ERROR = 6,
  VLKC_SRC_INIT_ERROR = 1000,
  VLKC_SRC_OPEN_VOLUME_ERROR = 1001,
  VLKC_SRC_MONITOR_ERROR = 1002,
  VLKC_SRC_GET_VALID_BLOCK_ERROR = 1003,
  VLKC_SRC_SNAPSHOT_ERROR = 1004,
  VLKC_SRC_READ_BLOCK_ERROR = 1005,
  VLKC_SRC_SOCKET_ERROR = 1006,
  VLKC_SRC_SEND_CTRL_ERROR = 1007,
  VLKC_SRC_SEND_DATA_ERROR = 1008,
  VLKC_SRC_COMPRESS_ERROR = 1009,
  VLKC_SRC_SYNC_DATA_ERROR = 1010,
  VLKC_SRC_FAT32_BPB_ERROR = 1011,
  VLKC_SRC_PREPARE_ERROR = 1012,
  VLKC_DST_INIT_ERROR = 2000,
  VLKC_DST_CLONE_DONE = 2001,
  VLKC_DST_MSG_ERROR = 2002,
  VLKC_DST_RECONFIG_ERROR = 2003,
  VLKC_DST_VOLUME_NULL_ERROR = 2005,
  VLKC_DST_CLUSTER_SIZE_ERROR = 2006,
  VLKC_DST_WRITE_ERROR = 2007,
  VLKC_DST_DATA_SIZE_ERROR = 2008,
  VLKC_DST_DECOMPRESS_ERROR = 2009,
  VLKC_DST_BUFFER_FULL = 2010,
  VLKC_DST_GET_VOLUME_INFO_ERROR = 2012,
  VLKC_DST_OPEN_DISK_ERROR = 2013,
  VLKC_DST_HIDE_VOLUME_ERROR = 2014,
  VLKC_DST_MBR_SIGNATURE_ERROR = 2015,
  VLKC_DST_RESTORE_VOLUME_ERROR = 2016,
  VLKC_DST_POLL_PARTITION_ERROR = 2017,
  VLKC_DST_READ_BPB_ERROR = 2018,
};

// The name of a code ("VLKC_DST_MSG_ERROR"), or null for a value that is not
// in the table.
const char* VlkcCodeName(uint32_t code);

// A receiver status that ends the engine's pass: anything but 0, 2001 and 2010.
constexpr bool IsErrorStatus(uint32_t status) {
  return status != VLKC_OK && status != VLKC_DST_CLONE_DONE && status != VLKC_DST_BUFFER_FULL;
}

// ---- Checks of incoming messages (receiver) ----------------------------------------
// Every check returns VLKC_OK or the status the receiver reports.

// The block head, before the body is read: 2008 when DataSizeOri is beyond
// the limit of its kind (0x2000010 plain, 0x4000020 compressed); 2002 when
// the body cannot hold what it must (plain: the 4-byte MsgHead; compressed:
// RealSize and at least one codec block head).
uint32_t CheckEncoderHead(dwEncoderHead head);

// RealSize of a compressed body, before decoding: 2008 beyond 0x2000010,
// 2002 when it cannot hold a MsgHead.
uint32_t CheckRealSize(uint32_t realSize);

// The head of a plain message of `length` bytes: what is wrong with it, in
// the order checked; every fault is status 2002.
enum class HeadFault {
  kNone,
  kNoMessage,
  kShorterThanMsgHead,     // under 4 bytes
  kLetter,                 // outside 'A'-'Z'
  kType,                   // neither control nor data
  kShorterThanCloneHead,   // under 16 bytes
};
HeadFault CheckMessageHead(const uint8_t* message, uint64_t length);

// A plain message of `length` bytes at `message`. unitSize is the bytes per
// unit of the volume bound to the message's letter (cluster size for NTFS,
// sector size for FAT32); it is read for data messages only. 2002: shorter
// than 4 bytes, letter outside 'A'-'Z', type other than 1 or 2, shorter than
// 16 bytes, or a data message whose length is not 16 + count x unit. 2006: a
// data message with unit 0 or more than 0x2000000 bytes of units. Binding the
// letter (2005) and the file-system test are the caller's.
uint32_t CheckCloneMessage(const uint8_t* message, uint32_t length, uint32_t unitSize);

