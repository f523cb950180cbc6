/*
 * Pins the wire format against hand-written golden bytes and probes each receiver check at its
 * limits. Every head is encoded and compared, then decoded and encoded again to show the round
 * trip loses nothing. Limit cases sit exactly at a bound and one step past it.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A 16-byte vector so a whole encoded head compares with EXPECT_EQ in one step.
Bytes Encoded(const stCloneHead& h) {
  Bytes out(kCloneHeadSize);
  EncodeCloneHead(h, out.data());
  return out;
}

TEST(CloneProtocol, GoldenBytesOfEveryMessageKind) {
  struct Case {
    const char* name;
    stCloneHead head;
    Bytes bytes;
  };
  // Expected bytes follow from little-endian order: 65536 sectors is 0x10000, giving 00 00 01 00
  // at offsets 4-7; start 2048 is 0x800, giving 00 08 at offsets 8-9; status 2010 is 0x7DA, giving
  // DA 07. Control heads built without a letter carry 'Z' and FS_NONE.
  const std::vector<Case> cases = {
      {"begin volume E: NTFS", MakeControlHead(MSG_CTRL_BEGIN_VOLUME, 'E', FS_NTFS),
       {1, 'E', 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"begin data", MakeControlHead(MSG_CTRL_BEGIN_DATA), {1, 'Z', 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"reset", MakeControlHead(MSG_CTRL_RESET), {1, 'Z', 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"end clone", MakeControlHead(MSG_CTRL_END_CLONE), {1, 'Z', 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"stop C: FAT32", MakeControlHead(MSG_CTRL_SRC_STOP_CLONE, 'C', FS_FAT32),
       {1, 'C', 2, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"data NTFS", MakeDataHead('D', FS_NTFS, 0x01020304, 0x1122334455667788ull),
       {2, 'D', 1, 0, 4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"data FAT32", MakeDataHead('F', FS_FAT32, 65536, 2048), {2, 'F', 2, 0, 0, 0, 1, 0, 0, 8, 0, 0, 0, 0, 0, 0}},
      {"status ok", MakeStatusHead(VLKC_OK, 'E', 1000), {3, 'E', 0, 0, 0, 0, 0, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0}},
      {"status buffer full, no position", MakeStatusHead(VLKC_DST_BUFFER_FULL, '[', 0),
       {3, '[', 0, 0, 0xDA, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"status done", MakeStatusHead(VLKC_DST_CLONE_DONE, 'C', 5), {3, 'C', 0, 0, 0xD1, 7, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
  };
  // Both directions: encoding must give the golden bytes, and decoding those bytes and encoding
  // again must give the same bytes back.
  for (const auto& c : cases) {
    EXPECT_EQ(Encoded(c.head), c.bytes) << c.name;
    const stCloneHead back = DecodeCloneHead(c.bytes.data());
    EXPECT_EQ(Encoded(back), c.bytes) << c.name;
  }
  // cases[5] is "data NTFS"; reading through the data names shows that offsets 4 and 8 land on
  // dwClusters and ullStartLCN.
  const stCloneHead data = DecodeCloneHead(cases[5].bytes.data());
  EXPECT_EQ(data.dwClusters, 0x01020304u);
  EXPECT_EQ(data.ullStartLCN, 0x1122334455667788ull);
}

TEST(CloneProtocol, GoldenBytesOfBlockHeads) {
  struct Case {
    bool compressed;
    uint32_t size;
    Bytes bytes;
  };
  // The block head goes out as LE32, so flag bit 31 becomes the top bit of the last byte:
  // compressed 104 (0x68) is 68 00 00 80, and compressed 0x4000020 is 20 00 00 84 (0x04 with 0x80
  // added).
  for (const auto& c : {Case{false, 16, {0x10, 0, 0, 0}}, Case{false, kMaxPlainMessageSize, {0x10, 0, 0, 2}},
                        Case{true, 104, {0x68, 0, 0, 0x80}}, Case{true, kMaxCompressedBodySize, {0x20, 0, 0, 0x84}}}) {
    Bytes out(4);
    PutLe32(out.data(), MakeEncoderHead(c.compressed, c.size));
    EXPECT_EQ(out, c.bytes);
    const dwEncoderHead back = GetLe32(c.bytes.data());
    EXPECT_EQ(IsCompressed(back), c.compressed);
    EXPECT_EQ(DataSizeOri(back), c.size);
  }
}

TEST(CloneProtocol, BodyLimitsAtTheEdgeAndOneBytePast) {
  struct Case {
    dwEncoderHead head;
    uint32_t want;
  };
  // 0x7FFFFFFF is the largest size the 31-bit field holds; plain 3 is under the 4-byte MsgHead;
  // compressed 7 is under RealSize plus one codec block head (8).
  for (const auto& c : {
           Case{MakeEncoderHead(false, 0x2000010), VLKC_OK},
           Case{MakeEncoderHead(false, 0x2000011), VLKC_DST_DATA_SIZE_ERROR},
           Case{MakeEncoderHead(true, 0x4000020), VLKC_OK},
           Case{MakeEncoderHead(true, 0x4000021), VLKC_DST_DATA_SIZE_ERROR},
           Case{MakeEncoderHead(false, 0x7FFFFFFF), VLKC_DST_DATA_SIZE_ERROR},
           Case{MakeEncoderHead(false, 4), VLKC_OK},
           Case{MakeEncoderHead(false, 3), VLKC_DST_MSG_ERROR},
           Case{MakeEncoderHead(true, 7), VLKC_DST_MSG_ERROR},
       }) {
    EXPECT_EQ(CheckEncoderHead(c.head), c.want) << std::hex << c.head;
  }
  EXPECT_EQ(CheckRealSize(0x2000010), VLKC_OK);
  EXPECT_EQ(CheckRealSize(0x2000011), VLKC_DST_DATA_SIZE_ERROR);
  // RealSize is a full 32-bit field with no flag bit, so the largest value must also be rejected
  // as too big.
  EXPECT_EQ(CheckRealSize(0xFFFFFFFF), VLKC_DST_DATA_SIZE_ERROR);
  EXPECT_EQ(CheckRealSize(3), VLKC_DST_MSG_ERROR);
}

TEST(CloneProtocol, MessageChecks) {
  // The encoded head followed by `extra` zero bytes as the body.
  auto message = [](stCloneHead h, size_t extra) {
    Bytes m = Encoded(h);
    m.resize(m.size() + extra);
    return m;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t unit;
    uint32_t want;
  };
  // Each variant changes one byte of a valid END_CLONE: a lower-case letter, or type 3, which the
  // receiver never accepts.
  const Bytes endClone = message(MakeControlHead(MSG_CTRL_END_CLONE), 0);
  Bytes lowerLetter = endClone;
  lowerLetter[1] = 'z';
  Bytes statusType = endClone;
  statusType[0] = MSG_TYPE_STATUS;
  // 8192 units of 4096 and 65536 of 512 both equal kMaxDataBytes and pass; 8193 units fail with
  // 2006 before the length test, so their short length is never reached; 0xFFFFFFFF units are
  // caught by the division without overflow.
  const std::vector<Case> cases = {
      {"control 'Z'", endClone, 0, VLKC_OK},
      {"three bytes", Bytes(endClone.begin(), endClone.begin() + 3), 0, VLKC_DST_MSG_ERROR},
      {"control of 15 bytes", Bytes(endClone.begin(), endClone.begin() + 15), 0, VLKC_DST_MSG_ERROR},
      {"letter 'z'", lowerLetter, 0, VLKC_DST_MSG_ERROR},
      {"letter '['", message(MakeControlHead(MSG_CTRL_END_CLONE, '['), 0), 0, VLKC_DST_MSG_ERROR},
      {"status type", statusType, 0, VLKC_DST_MSG_ERROR},
      {"data exact", message(MakeDataHead('C', FS_NTFS, 3, 0), 3 * 4096), 4096, VLKC_OK},
      {"data one byte more", message(MakeDataHead('C', FS_NTFS, 3, 0), 3 * 4096 + 1), 4096, VLKC_DST_MSG_ERROR},
      {"data one byte less", message(MakeDataHead('C', FS_NTFS, 3, 0), 3 * 4096 - 1), 4096, VLKC_DST_MSG_ERROR},
      {"data cluster size 0", message(MakeDataHead('C', FS_NTFS, 3, 0), 0), 0, VLKC_DST_CLUSTER_SIZE_ERROR},
      {"data at the limit", message(MakeDataHead('C', FS_NTFS, 8192, 0), kMaxDataBytes), 4096, VLKC_OK},
      {"data one unit past", message(MakeDataHead('C', FS_NTFS, 8193, 0), 0), 4096, VLKC_DST_CLUSTER_SIZE_ERROR},
      {"FAT32 sectors", message(MakeDataHead('F', FS_FAT32, 65536, 0), kMaxDataBytes), 512, VLKC_OK},
      {"huge count", message(MakeDataHead('F', FS_FAT32, 0xFFFFFFFF, 0), 0), 512, VLKC_DST_CLUSTER_SIZE_ERROR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckCloneMessage(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.unit), c.want) << c.name;
  }
}

TEST(CloneProtocol, ErrorStatuses) {
  EXPECT_TRUE(IsErrorStatus(VLKC_DST_WRITE_ERROR));
  EXPECT_FALSE(IsErrorStatus(VLKC_DST_BUFFER_FULL));
}

// 4, 2004 and 2011 are gaps in the code table, so they have no name.
TEST(CloneProtocol, CodeNames) {
  EXPECT_STREQ(VlkcCodeName(2002), "VLKC_DST_MSG_ERROR");
  EXPECT_STREQ(VlkcCodeName(1006), "VLKC_SRC_SOCKET_ERROR");
  EXPECT_EQ(VlkcCodeName(4), nullptr);
  EXPECT_EQ(VlkcCodeName(2004), nullptr);
  EXPECT_EQ(VlkcCodeName(2011), nullptr);
}

}  // namespace
