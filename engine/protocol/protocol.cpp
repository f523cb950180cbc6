/*
 * Builds, serialises and checks the 16-byte clone message heads and 4-byte block heads that
 * protocol.h defines. The Make*Head functions start from a zeroed stCloneHead and set the two
 * values their message type uses. EncodeCloneHead and DecodeCloneHead move a head to and from
 * bytes field by field through the little-endian helpers, so the wire layout does not hang on
 * struct packing or host byte order. On the receiver the checks follow the stream:
 * CheckEncoderHead on the block head, CheckRealSize on a compressed body, then CheckCloneMessage,
 * which starts with CheckMessageHead, on the plain message.
 */
#include "protocol.h"

namespace {

// Only upper case passes: kNoVolumeLetter 'Z' is accepted, while kNoPositionLetter '[' (the byte
// after 'Z') and lower-case letters are rejected.
bool IsVolumeLetter(VolumeLetter c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

stCloneHead MakeControlHead(uint32_t msgval, VolumeLetter letter, uint8_t fileSystem) {
  // Value-initialised, so the reserved byte and any second value the type leaves unset go out as
  // zero bytes.
  stCloneHead h{};
  h.head = {MSG_TYPE_CTRL, letter, fileSystem, 0};
  h.msgval = msgval;
  h.ullStartLCN = 0;
  return h;
}

stCloneHead MakeDataHead(VolumeLetter letter, uint8_t fileSystem, uint32_t units, uint64_t start) {
  stCloneHead h{};
  h.head = {MSG_TYPE_DATA, letter, fileSystem, 0};
  h.dwClusters = units;
  h.ullStartLCN = start;
  return h;
}

stCloneHead MakeStatusHead(uint32_t status, VolumeLetter letter, uint64_t lastLcn) {
  stCloneHead h{};
  // Status messages never name a file system, whatever the letter.
  h.head = {MSG_TYPE_STATUS, letter, FS_NONE, 0};
  h.status = status;
  h.LastLCN = lastLcn;
  return h;
}

// Fixed offsets: bytes 0-3 are the MsgHead, 4-7 the 32-bit value as LE32, 8-15 the 64-bit value as
// LE64; units 0x01020304 are written as 04 03 02 01.
void EncodeCloneHead(const stCloneHead& h, uint8_t out[kCloneHeadSize]) {
  out[0] = h.head.msgType;
  out[1] = h.head.volPathName;
  out[2] = h.head.fileSystem;
  out[3] = h.head.reserved;
  PutLe32(out + 4, h.msgval);
  PutLe64(out + 8, h.ullStartLCN);
}

// The union names share offsets, so msgval read here is also dwClusters, dwSectors or status, and
// ullStartLCN is also startSec or LastLCN.
stCloneHead DecodeCloneHead(const uint8_t in[kCloneHeadSize]) {
  stCloneHead h{};
  h.head = {in[0], in[1], in[2], in[3]};
  h.msgval = GetLe32(in + 4);
  h.ullStartLCN = GetLe64(in + 8);
  return h;
}

// The macro expands each entry to a case returning its own name as text; any value not listed (4,
// 2004, 2011 or anything else) falls out of the switch.
const char* VlkcCodeName(uint32_t code) {
  switch (code) {
#define CLONE_CODE_NAME(name) \
  case name:                  \
    return #name;
    CLONE_CODE_NAME(VLKC_OK)
    CLONE_CODE_NAME(VLKC_ERROR)
    CLONE_CODE_NAME(VLKC_STOPPED)
    CLONE_CODE_NAME(VLKC_NULL_PARAM)
    CLONE_CODE_NAME(VLKC_MEMORY_ERROR)
    CLONE_CODE_NAME(VLKC_THREAD_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_INIT_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_OPEN_VOLUME_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_MONITOR_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_GET_VALID_BLOCK_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_SNAPSHOT_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_READ_BLOCK_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_SOCKET_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_SEND_CTRL_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_SEND_DATA_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_COMPRESS_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_SYNC_DATA_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_FAT32_BPB_ERROR)
    CLONE_CODE_NAME(VLKC_SRC_PREPARE_ERROR)
    CLONE_CODE_NAME(VLKC_DST_INIT_ERROR)
    CLONE_CODE_NAME(VLKC_DST_CLONE_DONE)
    CLONE_CODE_NAME(VLKC_DST_MSG_ERROR)
    CLONE_CODE_NAME(VLKC_DST_RECONFIG_ERROR)
    CLONE_CODE_NAME(VLKC_DST_VOLUME_NULL_ERROR)
    CLONE_CODE_NAME(VLKC_DST_CLUSTER_SIZE_ERROR)
    CLONE_CODE_NAME(VLKC_DST_WRITE_ERROR)
    CLONE_CODE_NAME(VLKC_DST_DATA_SIZE_ERROR)
    CLONE_CODE_NAME(VLKC_DST_DECOMPRESS_ERROR)
    CLONE_CODE_NAME(VLKC_DST_BUFFER_FULL)
    CLONE_CODE_NAME(VLKC_DST_GET_VOLUME_INFO_ERROR)
    CLONE_CODE_NAME(VLKC_DST_OPEN_DISK_ERROR)
    CLONE_CODE_NAME(VLKC_DST_HIDE_VOLUME_ERROR)
    CLONE_CODE_NAME(VLKC_DST_MBR_SIGNATURE_ERROR)
    CLONE_CODE_NAME(VLKC_DST_RESTORE_VOLUME_ERROR)
    CLONE_CODE_NAME(VLKC_DST_POLL_PARTITION_ERROR)
    CLONE_CODE_NAME(VLKC_DST_READ_BPB_ERROR)
#undef CLONE_CODE_NAME
  }
  return nullptr;
}

// Bit 31 picks the limits. Compressed bodies must hold RealSize plus one 4-byte codec block head,
// so 8 is the least (7 gives 2002) and 0x4000020 the most; plain bodies run from 4 to 0x2000010.
uint32_t CheckEncoderHead(dwEncoderHead head) {
  const uint32_t size = DataSizeOri(head);
  if (IsCompressed(head)) {
    if (size > kMaxCompressedBodySize) return VLKC_DST_DATA_SIZE_ERROR;
    if (size < kRealSizeSize + kEncoderHeadSize) return VLKC_DST_MSG_ERROR;
    return VLKC_OK;
  }
  if (size > kMaxPlainMessageSize) return VLKC_DST_DATA_SIZE_ERROR;
  if (size < sizeof(MsgHead)) return VLKC_DST_MSG_ERROR;
  return VLKC_OK;
}

// RealSize is the length of the decoded plain message, so it gets the plain limits.
uint32_t CheckRealSize(uint32_t realSize) {
  if (realSize > kMaxPlainMessageSize) return VLKC_DST_DATA_SIZE_ERROR;
  if (realSize < sizeof(MsgHead)) return VLKC_DST_MSG_ERROR;
  return VLKC_OK;
}

// Length is checked before message[1] and message[0] are read; the letter is tested before the
// type, so a message bad in both reports kLetter, and a 4-to-15-byte message with a good letter
// and type reports kShorterThanCloneHead.
HeadFault CheckMessageHead(const uint8_t* message, uint64_t length) {
  if (message == nullptr) return HeadFault::kNoMessage;
  if (length < sizeof(MsgHead)) return HeadFault::kShorterThanMsgHead;
  if (!IsVolumeLetter(message[1])) return HeadFault::kLetter;
  if (message[0] != MSG_TYPE_CTRL && message[0] != MSG_TYPE_DATA) return HeadFault::kType;
  if (length < kCloneHeadSize) return HeadFault::kShorterThanCloneHead;
  return HeadFault::kNone;
}

uint32_t CheckCloneMessage(const uint8_t* message, uint32_t length, uint32_t unitSize) {
  if (CheckMessageHead(message, length) != HeadFault::kNone) return VLKC_DST_MSG_ERROR;
  // A control message passes once its head does; bytes past its 16-byte head are not examined.
  if (message[0] == MSG_TYPE_CTRL) return VLKC_OK;
  // Widened to 64 bits so units * unitSize below cannot overflow even for 0xFFFFFFFF units.
  const uint64_t units = GetLe32(message + 4);
  // Division instead of multiplication keeps the limit test overflow-free, and the zero test comes
  // first so it never divides by zero; at 4096 bytes a unit, 8192 units (0x2000000 bytes) pass and
  // 8193 give 2006.
  if (unitSize == 0 || units > kMaxDataBytes / unitSize) return VLKC_DST_CLUSTER_SIZE_ERROR;
  // Three 4096-byte units must arrive as exactly 16 + 12288 = 12304 bytes; one byte more or less
  // is 2002.
  if (static_cast<uint64_t>(length) != kCloneHeadSize + units * unitSize) return VLKC_DST_MSG_ERROR;
  return VLKC_OK;
}
