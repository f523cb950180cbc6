/*
 * Tests the LZ4 stream codec from kzp_encoder.h. Encoded output is a run of blocks, each a 4-byte
 * little-endian compressed length followed by an LZ4 body of at most 65536 plain bytes.
 * DecodeWithLz4 replays these blocks with plain liblz4 to check the format independently of
 * KzpDecoder. Other cases check how blocks are cut at the kRing history boundary, that history
 * carries across calls, the size bound, failure on malformed streams, shared versus owned codec
 * instances, and which symbols the library exports.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "command.h"
#include "kzp_encoder.h"

namespace {

// Ring size the encoder cuts blocks against: 127 blocks of 65536 bytes plus one of 65535 fill it
// exactly.
constexpr uint32_t kRing = 0x7FFFFF;
constexpr uint32_t kPlainLimit = 0x2000010;       // largest plain message
// Twice kPlainLimit plus its 4-byte size field; an encoded body must fit in kCompressedLimit - 4.
constexpr uint32_t kCompressedLimit = 0x4000020;  // largest compressed body, with its 4-byte size

std::vector<char> RandomBytes(size_t n, uint32_t seed) {
  std::vector<char> out(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = rng();
    // Copies four bytes per step and only the remainder at the tail, e.g. n = 1001 ends with one
    // byte; equal seeds give equal bytes.
    memcpy(out.data() + i, &v, std::min<size_t>(4, n - i));
  }
  return out;
}

// Text-like data that LZ4 compresses well, with some variety.
std::vector<char> CompressibleBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"cluster ", "volume ", "sector ", "bitmap ", "record ", "\x00\x00\x00\x00", "NTFS "};
  std::vector<char> out;
  out.reserve(n);
  std::mt19937 rng(seed);
  while (out.size() < n) {
    const char* w = words[rng() % 7];
    // The four-NUL word would measure 0 with strlen, so a leading NUL means length 4.
    const size_t len = (w[0] == 0) ? 4 : strlen(w);
    for (size_t i = 0; i < len && out.size() < n; ++i) out.push_back(w[i]);
    if (rng() % 16 == 0) out.push_back(static_cast<char>(rng()));
  }
  return out;
}

uint32_t Le32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

struct Codec {
  KzpEncoder* enc;
  KzpDecoder* dec;
};

// Fresh encoder and decoder at the start of their streams.
Codec FreshCodec() {
  // The factories return process-wide instances, so ReInit here also restarts the streams of any
  // other holder of them, as the owned-codec test relies on.
  Codec c{KzpEncoderFactory().GetKzpEncoder(KZP_TYPE_LZ4_STREAM), KzpDecoderFactory().GetKzpDecoder(KZP_TYPE_LZ4_STREAM)};
  c.enc->ReInit();
  c.dec->ReInit();
  return c;
}

std::vector<char> Encode(KzpEncoder* enc, const std::vector<char>& in) {
  // Sized by the encoder's own bound; the check below then holds the encoder to it.
  std::vector<char> out(enc->GetKzpEncodeMaxSize(static_cast<uint32_t>(in.size())));
  uint64_t len = 12345;
  EXPECT_TRUE(enc->Encode(in.data(), 0, 0, 0, static_cast<uint32_t>(in.size()), out.data(), &len, -1));
  EXPECT_LE(len, out.size());
  out.resize(len);
  return out;
}

// Decodes an encoded stream with plain liblz4, block by block, each block
// against the output so far as its dictionary. Returns the decoded sizes.
std::vector<int> DecodeWithLz4(const std::vector<char>& encoded, std::vector<char>* out) {
  std::vector<int> sizes;
  size_t pos = 0;
  size_t produced = 0;
  while (pos < encoded.size()) {
    const uint32_t n = Le32(encoded.data() + pos);
    // At most the last 64 KiB of output serve as dictionary, the farthest an LZ4 match can reach;
    // the first block gets none.
    const size_t dictLen = std::min<size_t>(produced, 65536);
    // Each block decodes in place after the bytes already produced, with capacity limited to the
    // rest of out.
    const int got = LZ4_decompress_safe_usingDict(encoded.data() + pos + 4, out->data() + produced, static_cast<int>(n),
                                                  static_cast<int>(out->size() - produced),
                                                  out->data() + produced - dictLen, static_cast<int>(dictLen));
    // A failing block yields an empty list, which never equals an expected list of sizes.
    if (got <= 0) return {};
    sizes.push_back(got);
    produced += static_cast<size_t>(got);
    pos += 4 + n;
  }
  out->resize(produced);
  return sizes;
}

TEST(KzpCodec, EmptyInputWritesAndReadsNothing) {
  Codec c = FreshCodec();
  char src = 'x';
  char dst[32];
  uint64_t len = 99;
  EXPECT_TRUE(c.enc->Encode(&src, 0, 0, 0, 0, dst, &len, -1));
  EXPECT_EQ(len, 0u);
  uint64_t consumed = 0;
  int want = 0;
  EXPECT_TRUE(c.dec->Decode(&src, 0, 0, 0, &consumed, dst, &want, -1));
  EXPECT_EQ(consumed, 0u);
  EXPECT_FALSE(c.enc->Encode(nullptr, 0, 0, 0, 1, dst, &len, -1));
  EXPECT_FALSE(c.enc->Encode(&src, 0, 0, 0, 1, nullptr, &len, -1));
}

TEST(KzpCodec, BlocksDecodeWithPlainLz4AndFollowTheStream) {
  Codec c = FreshCodec();
  const std::vector<char> in = CompressibleBytes(200000, 1);
  const std::vector<char> encoded = Encode(c.enc, in);

  // Slack past the input size so liblz4 is never short of capacity; DecodeWithLz4 trims the vector
  // to what it produced.
  std::vector<char> viaLz4(in.size() + 65536);
  EXPECT_EQ(DecodeWithLz4(encoded, &viaLz4), (std::vector<int>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(viaLz4, in);

  std::vector<char> out(in.size());
  // consumed goes in as the bytes available and comes back as the bytes used; want carries the
  // plain size.
  uint64_t consumed = encoded.size();
  int want = static_cast<int>(in.size());
  ASSERT_TRUE(c.dec->Decode(encoded.data(), 0, 0, 0, &consumed, out.data(), &want, -1));
  EXPECT_EQ(consumed, encoded.size());
  EXPECT_EQ(out, in);
}

TEST(KzpCodec, SecondCallRefersToTheFirst) {
  Codec c = FreshCodec();
  const std::vector<char> in = RandomBytes(1000, 2);
  const std::vector<char> first = Encode(c.enc, in);
  const std::vector<char> second = Encode(c.enc, in);
  // Random bytes barely compress on their own, so a second encoding under a tenth the size can
  // only come from matches against the first call's data in the stream history.
  EXPECT_LT(second.size() * 10, first.size());
  for (const auto* encoded : {&first, &second}) {
    std::vector<char> out(in.size());
    uint64_t consumed = encoded->size();
    int want = static_cast<int>(in.size());
    ASSERT_TRUE(c.dec->Decode(encoded->data(), 0, 0, 0, &consumed, out.data(), &want, -1));
    EXPECT_EQ(out, in);
  }
}

TEST(KzpCodec, OneCallWrapsTheRingWithAShortBlockAtItsEnd) {
  Codec c = FreshCodec();
  // 9000000 bytes exceed kRing (8388607), so one call crosses the ring's end.
  const std::vector<char> in = CompressibleBytes(9000000, 3);
  const std::vector<char> encoded = Encode(c.enc, in);
  std::vector<char> viaLz4(in.size() + 65536);
  const std::vector<int> sizes = DecodeWithLz4(encoded, &viaLz4);
  ASSERT_GT(sizes.size(), 128u);
  for (size_t i = 0; i < 127; ++i) ASSERT_EQ(sizes[i], 65536) << i;
  // 127 * 65536 = 8323072 and 8388607 - 8323072 = 65535, so block 127 stops at the ring's end and
  // block 128 starts over with a full 65536.
  EXPECT_EQ(sizes[127], 65535);
  EXPECT_EQ(sizes[128], 65536);
  EXPECT_EQ(viaLz4, in);

  std::vector<char> out(in.size());
  uint64_t consumed = encoded.size();
  int want = static_cast<int>(in.size());
  ASSERT_TRUE(c.dec->Decode(encoded.data(), 0, 0, 0, &consumed, out.data(), &want, -1));
  EXPECT_EQ(out, in);
}

TEST(KzpCodec, StreamOverSeveralRingTurnsInRandomCallSizes) {
  Codec c = FreshCodec();
  // 3 * 8388607 + 777777 = 25943598 bytes, wrapping the ring three times.
  const size_t total = 3 * kRing + 777777;
  std::vector<char> in = CompressibleBytes(total, 4);
  const std::vector<char> noise = RandomBytes(total / 4, 5);
  // i stays below total / 4, so i * 3 stays inside in; e.g. i = 8192 writes in[24576].
  for (size_t i = 0; i < noise.size(); i += 8192) in[i * 3] = noise[i];  // sprinkle some entropy
  std::mt19937 rng(6);
  size_t pos = 0;
  int calls = 0;
  // One output buffer for every call, scribbled over after each: the
  // caller's buffer is not the decoder's history.
  std::vector<char> out(1 << 20);
  while (pos < total) {
    const size_t len = std::min<size_t>(total - pos, 1 + rng() % (1 << 20));
    const std::vector<char> piece(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + len));
    const std::vector<char> encoded = Encode(c.enc, piece);
    uint64_t consumed = encoded.size();
    int want = static_cast<int>(len);
    ASSERT_TRUE(c.dec->Decode(encoded.data(), 0, 0, 0, &consumed, out.data(), &want, -1)) << "call " << calls;
    ASSERT_EQ(consumed, encoded.size());
    ASSERT_TRUE(std::equal(piece.begin(), piece.end(), out.begin())) << "call " << calls;
    std::fill(out.begin(), out.end(), static_cast<char>(0x5A));
    pos += len;
    ++calls;
  }
}

TEST(KzpCodec, LargestPlainMessageOfRandomBytesFitsTheCompressedLimit) {
  Codec c = FreshCodec();
  const std::vector<char> in = RandomBytes(kPlainLimit, 7);
  // The bound for the largest message must leave room for the 4-byte size within kCompressedLimit.
  EXPECT_LE(c.enc->GetKzpEncodeMaxSize(kPlainLimit), kCompressedLimit - 4);
  const std::vector<char> encoded = Encode(c.enc, in);
  EXPECT_LE(encoded.size(), kCompressedLimit - 4);
  std::vector<char> out(in.size());
  uint64_t consumed = encoded.size();
  int want = static_cast<int>(in.size());
  ASSERT_TRUE(c.dec->Decode(encoded.data(), 0, 0, 0, &consumed, out.data(), &want, -1));
  EXPECT_TRUE(out == in);
}

TEST(KzpCodec, MaxSizeHoldsAtEveryRingPosition) {
  Codec c = FreshCodec();
  // Move the ring position close to its end so one call is cut once more.
  const std::vector<char> lead = RandomBytes(kRing - 100, 8);
  Encode(c.enc, lead);
  // From position kRing - 100 these 300000 bytes make a 100-byte block and five more, one block
  // and one 4-byte header more than the five blocks made from position 0.
  const std::vector<char> in = RandomBytes(300000, 9);
  const uint32_t bound = c.enc->GetKzpEncodeMaxSize(static_cast<uint32_t>(in.size()));
  const std::vector<char> encoded = Encode(c.enc, in);
  EXPECT_LE(encoded.size(), bound);
  // For 0xFFFFFFFF the bound is 0, so a caller must check for 0 before sizing a buffer by it.
  EXPECT_EQ(c.enc->GetKzpEncodeMaxSize(0xFFFFFFFF), 0u);
}

// Malformed input: each case must fail without reading outside the buffer,
// which holds exactly the bytes given (ASan checks the bounds).
TEST(KzpCodec, MalformedStreamsFailInsideTheirBounds) {
  const std::vector<char> in = CompressibleBytes(150000, 10);
  std::vector<char> good;
  {
    Codec c = FreshCodec();
    good = Encode(c.enc, in);
  }
  const uint32_t first = Le32(good.data());
  // Copies the good stream with only the first block's length replaced.
  auto withLength = [&](uint32_t n) {
    std::vector<char> s = good;
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
    return s;
  };
  std::vector<char> garbage = RandomBytes(5000, 11);
  garbage[0] = static_cast<char>(0x80);
  garbage[1] = static_cast<char>(0x13);
  // The header reads 0x1380 = 4992 and 4 + 4992 fits in 5000 bytes, so the length is plausible and
  // the failure must come from the random body.
  garbage[2] = garbage[3] = 0;
  struct Case {
    const char* name;
    std::vector<char> bytes;
    int want;
  };
  // want gives the plain size the decoder is asked for; the last case offers 1000 bytes for a
  // first block of 65536.
  const std::vector<Case> cases = {
      {"empty", {}, 1},
      {"three bytes", {good.begin(), good.begin() + 3}, 100},
      {"head only", {good.begin(), good.begin() + 4}, 100},
      {"first block cut", {good.begin(), good.begin() + 4 + first / 2}, 65536},
      {"second head cut", {good.begin(), good.begin() + 4 + first + 2}, 100000},
      {"stream cut", {good.begin(), good.end() - 1}, static_cast<int>(in.size())},
      {"length zero", withLength(0), 100},
      {"length negative", withLength(0x80000000u), 100},
      {"length beyond one block", withLength(static_cast<uint32_t>(LZ4_compressBound(65536)) + 1), 100},
      {"length past the end", withLength(static_cast<uint32_t>(good.size())), 100},
      {"garbage block", garbage, 65536},
      {"block larger than expected", good, 1000},
  };
  for (const auto& c : cases) {
    Codec codec = FreshCodec();
    std::vector<char> src(c.bytes);
    // An exact heap copy lets ASan flag any read past the given bytes, which spare vector capacity
    // could hide.
    std::unique_ptr<char[]> exact(new char[src.size() + 1]);  // +1: never an empty allocation
    if (!src.empty()) memcpy(exact.get(), src.data(), src.size());
    std::vector<char> out(static_cast<size_t>(c.want));
    uint64_t consumed = src.size();
    int want = c.want;
    // The decoder reports failures on stdout; one of the two messages must appear.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(codec.dec->Decode(exact.get(), 0, 0, 0, &consumed, out.data(), &want, -1)) << c.name;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(printed.find("decode failed!") != std::string::npos ||
                printed.find("memcpy_s failed!") != std::string::npos)
        << c.name << ": " << printed;
  }
  Codec codec = FreshCodec();
  char out[4];
  uint64_t consumed = good.size();
  int negative = -1;
  // A negative output size is refused even for a valid stream.
  EXPECT_FALSE(codec.dec->Decode(good.data(), 0, 0, 0, &consumed, out, &negative, -1));
}

TEST(KzpCodec, FactoriesHandOutOneCodecOfTypeElevenOnly) {
  KzpEncoderFactory ef;
  KzpDecoderFactory df;
  // Separate factory objects return the same encoder and decoder for type 11: one instance per
  // process.
  EXPECT_EQ(ef.GetKzpEncoder(11), KzpEncoderFactory().GetKzpEncoder(11));
  EXPECT_EQ(df.GetKzpDecoder(11), KzpDecoderFactory().GetKzpDecoder(11));
  EXPECT_NE(ef.GetKzpEncoder(11), nullptr);
  struct Case {
    int type;
    bool encoder;
  };
  // Types 12, 0 and -1 give null and print exactly the message naming the type.
  for (const Case c : {Case{12, true}, Case{0, true}, Case{12, false}, Case{-1, false}}) {
    testing::internal::CaptureStdout();
    const bool isNull = c.encoder ? ef.GetKzpEncoder(c.type) == nullptr : df.GetKzpDecoder(c.type) == nullptr;
    EXPECT_TRUE(isNull);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no exists this encode type(" + std::to_string(c.type) + ")\n");
  }
}

TEST(KzpCodec, OwnedCodecsKeepTheirOwnStreams) {
  // Two streams interleaved, each with its own encoder and decoder, while the
  // process-wide pair is reset in between: every block decodes.
  std::unique_ptr<KzpEncoder> enc[2] = {std::unique_ptr<KzpEncoder>(KzpEncoderFactory().NewKzpEncoder(11)),
                                        std::unique_ptr<KzpEncoder>(KzpEncoderFactory().NewKzpEncoder(11))};
  std::unique_ptr<KzpDecoder> dec[2] = {std::unique_ptr<KzpDecoder>(KzpDecoderFactory().NewKzpDecoder(11)),
                                        std::unique_ptr<KzpDecoder>(KzpDecoderFactory().NewKzpDecoder(11))};
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(enc[i], nullptr);
    ASSERT_NE(dec[i], nullptr);
    // NewKzpEncoder and NewKzpDecoder return new objects owned by the caller, distinct from the
    // shared ones.
    EXPECT_NE(enc[i].get(), KzpEncoderFactory().GetKzpEncoder(11));
    EXPECT_NE(dec[i].get(), KzpDecoderFactory().GetKzpDecoder(11));
  }
  EXPECT_NE(enc[0].get(), enc[1].get());
  for (uint32_t round = 0; round < 6; ++round) {
    // Rounds alternate streams 0, 1, 0, 1, 0, 1, each stream's rounds running in sequence on its
    // own codec pair.
    const int s = static_cast<int>(round % 2);
    const std::vector<char> plain = CompressibleBytes(100000 + round * 1000, round / 2);
    const std::vector<char> encoded = Encode(enc[s].get(), plain);
    // Resetting the shared pair between encode and decode leaves the owned pair's history
    // untouched.
    FreshCodec();  // another user resets the process-wide codecs
    std::vector<char> out(plain.size());
    uint64_t consumed = encoded.size();
    int length = static_cast<int>(plain.size());
    ASSERT_TRUE(dec[s]->Decode(encoded.data(), 0, 0, 0, &consumed, out.data(), &length, -1)) << round;
    EXPECT_EQ(out, plain) << round;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(KzpEncoderFactory().NewKzpEncoder(12), nullptr);
  EXPECT_EQ(KzpDecoderFactory().NewKzpDecoder(12), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no exists this encode type(12)\nno exists this encode type(12)\n");
}

TEST(KzpCodec, LibraryExportsOnlyItsInterfaceClasses) {
  // nm -D -C --defined-only lists the demangled dynamic symbols the library defines.
  const clonetest::CommandResult r = clonetest::RunCommand({"nm", "-D", "-C", "--defined-only", KZP_LIBRARY_FILE});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("KzpEncoderFactory::GetKzpEncoder(int)"), std::string::npos);
  EXPECT_NE(r.output.find("KzpDecoderFactory::GetKzpDecoder(int)"), std::string::npos);
  EXPECT_NE(r.output.find("KzpEncoderFactory::NewKzpEncoder(int)"), std::string::npos);
  EXPECT_NE(r.output.find("KzpDecoderFactory::NewKzpDecoder(int)"), std::string::npos);
  EXPECT_NE(r.output.find("vtable for KzpEncoder"), std::string::npos);
  EXPECT_NE(r.output.find("KzpParallelEncoder::Begin("), std::string::npos);
  EXPECT_NE(r.output.find("KzpEncodedMessage::CompressGroup("), std::string::npos);
  EXPECT_EQ(r.output.find("Lz4newStream"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("LZ4_"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("kzp::"), std::string::npos) << r.output;
}

}  // namespace
