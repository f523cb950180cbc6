#include "kzp_parallel_encoder.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kzp_encoder.h"

namespace {

constexpr uint32_t kRing = 0x7FFFFF;
constexpr uint32_t kPlainLimit = 0x2000010;       // largest plain message of the engine
constexpr uint32_t kCompressedLimit = 0x4000020;  // largest compressed body, with its 4-byte size
constexpr uint32_t kWindow = 65536;

using Bytes = std::vector<char>;

Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = rng();
    memcpy(out.data() + i, &v, std::min<size_t>(4, n - i));
  }
  return out;
}

// Data with matches near and far (up to the window), some literals.
Bytes MixedBytes(size_t n, uint32_t seed) {
  Bytes out;
  out.reserve(n);
  std::mt19937 rng(seed);
  while (out.size() < n) {
    const size_t want = std::min<size_t>(n - out.size(), 1 + rng() % 300);
    if (out.size() > 1000 && rng() % 4 != 0) {
      const size_t back = 1 + rng() % std::min<size_t>(out.size(), kWindow - 1);
      const size_t from = out.size() - back;
      for (size_t i = 0; i < want; ++i) out.push_back(out[from + i]);
    } else {
      for (size_t i = 0; i < want; ++i) out.push_back(static_cast<char>(rng() % 64));
    }
  }
  return out;
}

uint32_t Le32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Compresses one message with `enc`: groups on `threads` threads (1: this
// one, in order), `perGroup` pieces per group (0: the default). Returns the
// parts written one after another, as the engine sends them; Finish must lay
// the same bytes end to end.
Bytes ParallelEncode(KzpParallelEncoder& enc, const Bytes& msg, uint32_t perGroup = 0, int threads = 1) {
  Bytes out(KzpParallelEncoder::MaxSize(static_cast<uint32_t>(msg.size())));
  KzpEncodedMessage message;
  EXPECT_TRUE(enc.Begin(msg.data(), static_cast<uint32_t>(msg.size()), out.data(), out.size(), &message, perGroup));
  std::atomic<uint32_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    KzpEncoderWorker worker;
    for (uint32_t g = next++; g < message.GroupCount(); g = next++) {
      if (!message.CompressGroup(g, &worker)) ok = false;
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(ok);
  std::vector<KzpEncodedMessage::Part> parts;
  EXPECT_TRUE(message.Parts(&parts));
  EXPECT_EQ(parts.size(), message.GroupCount());
  Bytes sent;
  for (const auto& part : parts) sent.insert(sent.end(), part.data, part.data + part.length);
  uint64_t len = 0;
  EXPECT_TRUE(message.Finish(&len));
  EXPECT_LE(len, out.size());
  out.resize(len);
  EXPECT_TRUE(out == sent);
  return sent;
}

Bytes SequentialEncode(KzpEncoder* enc, const Bytes& msg) {
  Bytes out(enc->GetKzpEncodeMaxSize(static_cast<uint32_t>(msg.size())));
  uint64_t len = 0;
  EXPECT_TRUE(enc->Encode(msg.data(), 0, 0, 0, static_cast<uint32_t>(msg.size()), out.data(), &len, -1));
  out.resize(len);
  return out;
}

// Decodes with the product's decoder; false when it refuses or the bytes differ.
bool DecodesTo(KzpDecoder* dec, const Bytes& encoded, const Bytes& plain) {
  Bytes out(plain.size());
  uint64_t consumed = encoded.size();
  int want = static_cast<int>(plain.size());
  if (!dec->Decode(encoded.data(), 0, 0, 0, &consumed, out.data(), &want, -1)) return false;
  return consumed == encoded.size() && out == plain;
}

// The plain length of every piece of a stream, found with plain liblz4: each
// piece decoded against the last 64 KiB of the plain bytes since the reset.
class PieceLengths {
 public:
  void Reset() { history_.clear(); }
  std::vector<uint32_t> Of(const Bytes& encoded) {
    std::vector<uint32_t> lengths;
    for (size_t pos = 0; pos + 4 <= encoded.size();) {
      const uint32_t n = Le32(encoded.data() + pos);
      const size_t dictLen = std::min<size_t>(history_.size(), kWindow);
      const size_t at = history_.size();
      history_.resize(at + kWindow);
      const int got = LZ4_decompress_safe_usingDict(encoded.data() + pos + 4, history_.data() + at, static_cast<int>(n),
                                                    static_cast<int>(kWindow), history_.data() + at - dictLen,
                                                    static_cast<int>(dictLen));
      if (got <= 0) return {};
      history_.resize(at + static_cast<size_t>(got));
      lengths.push_back(static_cast<uint32_t>(got));
      pos += 4 + n;
      if (history_.size() > 8 * kWindow) history_.erase(history_.begin(), history_.end() - kWindow);
    }
    return lengths;
  }

 private:
  Bytes history_;
};

std::unique_ptr<KzpDecoder> NewDecoder() {
  return std::unique_ptr<KzpDecoder>(KzpDecoderFactory().NewKzpDecoder(KZP_TYPE_LZ4_STREAM));
}
std::unique_ptr<KzpEncoder> NewSequentialEncoder() {
  return std::unique_ptr<KzpEncoder>(KzpEncoderFactory().NewKzpEncoder(KZP_TYPE_LZ4_STREAM));
}

TEST(KzpParallelEncoder, StreamsDecodeUnchangedWithTheSequentialPieceCuts) {
  // Each case is a stream of messages (sizes); "reset" restarts encoder and
  // decoder before the message of that index. The product's decoder must give
  // back every message, and the pieces must have the sequential encoder's
  // plain lengths message by message.
  constexpr uint32_t kBlock = 16 + 8192 * 4096;  // a full NTFS block of 4 KiB clusters
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;
    uint32_t perGroup;
    int reset;
  } cases[] = {
      {"engine blocks over eight ring turns", {kBlock, kBlock, 16 + 3000 * 4096, 16 + 512 * 512}, 0, -1},
      {"odd sizes, one piece per group", {1, 3, 65535, 65537, 100001, 17, 4095 * 511, 2}, 1, -1},
      {"odd sizes across the ring end, a reset in the middle",
       {kRing - 70000, 65536 + 9, 200001, 5, kRing / 2, 3000000, 123457}, 3, 4},
      {"a reset at a ring turn", {kRing, 70000, 70000}, 2, 1},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KzpParallelEncoder parallel;
    ASSERT_TRUE(parallel.Usable());
    auto sequential = NewSequentialEncoder();
    auto decoder = NewDecoder();
    PieceLengths ours, theirs;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      SCOPED_TRACE(i);
      if (static_cast<int>(i) == c.reset) {
        parallel.ReInit();
        sequential->ReInit();
        decoder->ReInit();
        ours.Reset();
        theirs.Reset();
      }
      const Bytes msg = MixedBytes(c.sizes[i], seed++);
      const Bytes encoded = ParallelEncode(parallel, msg, c.perGroup, 3);
      ASSERT_TRUE(DecodesTo(decoder.get(), encoded, msg));
      const std::vector<uint32_t> lengths = ours.Of(encoded);
      ASSERT_FALSE(lengths.empty());
      ASSERT_EQ(lengths, theirs.Of(SequentialEncode(sequential.get(), msg)));
    }
  }
}

TEST(KzpParallelEncoder, TinyPiecesAtTheRingEndThenAWindowAcrossTheTurn) {
  // The ring ends 1 to 3 bytes into the next message, or inside a message
  // right after a full piece; the piece after the turn loads a window that
  // holds the tiny piece and what came before it. The message after the turn
  // repeats the bytes before it, so its matches reach across the turn.
  for (uint32_t tiny : {1u, 2u, 3u}) {
    for (bool inside : {false, true}) {
      SCOPED_TRACE(std::to_string(tiny) + (inside ? " inside a message" : " at a message start"));
      KzpParallelEncoder parallel;
      auto decoder = NewDecoder();
      const uint32_t lead = inside ? kRing - kWindow - tiny : kRing - tiny;
      const Bytes first = MixedBytes(lead, tiny);
      ASSERT_TRUE(DecodesTo(decoder.get(), ParallelEncode(parallel, first, 1), first));
      ASSERT_EQ(parallel.Position(), lead);
      Bytes next;
      if (inside) next = MixedBytes(kWindow, 100 + tiny);  // one full piece up to the tiny one
      const Bytes tail = RandomBytes(tiny, 200 + tiny);
      next.insert(next.end(), tail.begin(), tail.end());
      const size_t before = next.size();
      for (int copy = 0; copy < 2; ++copy) {
        // The last bytes of the stream again: matches that span the turn.
        Bytes stream = first;
        stream.insert(stream.end(), next.begin(), next.end());
        next.insert(next.end(), stream.end() - (kWindow - 1000), stream.end());
      }
      const Bytes encoded = ParallelEncode(parallel, next, 1);
      ASSERT_TRUE(DecodesTo(decoder.get(), encoded, next));
      EXPECT_LT(encoded.size(), before + 300 + (next.size() - before) / 20);
    }
  }
}

TEST(KzpParallelEncoder, AWindowSpanningSeveralSmallMessages) {
  KzpParallelEncoder parallel;
  auto decoder = NewDecoder();
  const Bytes all = RandomBytes(60000, 9);
  Bytes sent;
  for (uint32_t size : {100u, 5000u, 20u, 30000u, 1u, 4u, 24875u}) {
    const Bytes msg(all.begin() + static_cast<long>(sent.size()), all.begin() + static_cast<long>(sent.size() + size));
    ASSERT_TRUE(DecodesTo(decoder.get(), ParallelEncode(parallel, msg), msg));
    sent.insert(sent.end(), msg.begin(), msg.end());
  }
  ASSERT_EQ(sent, all);
  // Random bytes compress only by referring to the earlier messages.
  const Bytes encoded = ParallelEncode(parallel, all);
  ASSERT_TRUE(DecodesTo(decoder.get(), encoded, all));
  EXPECT_LT(encoded.size() * 50, all.size());
}

TEST(KzpParallelEncoder, TheDecoderMustRestartWhereTheEncoderDoes) {
  // The second message repeats the first; random bytes, so it refers back.
  struct Case {
    bool encoderRestarts;
    bool decodes;
  } cases[] = {{true, true}, {false, false}};
  const Bytes msg = RandomBytes(50000, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoderRestarts);
    KzpParallelEncoder parallel;
    auto decoder = NewDecoder();
    ASSERT_TRUE(DecodesTo(decoder.get(), ParallelEncode(parallel, msg), msg));
    decoder->ReInit();
    if (c.encoderRestarts) parallel.ReInit();
    testing::internal::CaptureStdout();
    EXPECT_EQ(DecodesTo(decoder.get(), ParallelEncode(parallel, msg), msg), c.decodes);
    testing::internal::GetCapturedStdout();
  }
}

TEST(KzpParallelEncoder, IncompressibleInputStaysWithinTheBound) {
  KzpParallelEncoder parallel;
  auto decoder = NewDecoder();
  EXPECT_LE(KzpParallelEncoder::MaxSize(kPlainLimit), kCompressedLimit - 4);
  // Three largest messages: the ring ends inside each of the later ones.
  for (uint32_t seed : {11u, 12u, 13u}) {
    const Bytes msg = RandomBytes(kPlainLimit, seed);
    const Bytes encoded = ParallelEncode(parallel, msg, 0, 4);
    EXPECT_GT(encoded.size(), msg.size());
    EXPECT_LE(encoded.size(), KzpParallelEncoder::MaxSize(kPlainLimit));
    ASSERT_TRUE(DecodesTo(decoder.get(), encoded, msg));
  }
}

TEST(KzpParallelEncoder, BadArgumentsLeaveTheStreamWhereItWas) {
  KzpParallelEncoder parallel;
  const Bytes msg = MixedBytes(100000, 14);
  Bytes out(KzpParallelEncoder::MaxSize(100000));
  KzpEncodedMessage message;
  EXPECT_FALSE(parallel.Begin(nullptr, 1, out.data(), out.size(), &message));
  EXPECT_FALSE(parallel.Begin(msg.data(), 1, nullptr, out.size(), &message));
  EXPECT_FALSE(parallel.Begin(msg.data(), 1, out.data(), out.size(), nullptr));
  // Two pieces, 65,536 and 34,464 bytes: LZ4's bound of each and its length word.
  const uint64_t exact = (65536 + 65536 / 255 + 16 + 4) + (34464 + 34464 / 255 + 16 + 4);
  EXPECT_FALSE(parallel.Begin(msg.data(), 100000, out.data(), exact - 1, &message));
  EXPECT_EQ(parallel.Position(), 0u);
  ASSERT_TRUE(parallel.Begin(msg.data(), 100000, out.data(), exact, &message, 1));
  EXPECT_EQ(parallel.Position(), 100000u);
  EXPECT_EQ(message.GroupCount(), 2u);
  KzpEncoderWorker worker;
  EXPECT_FALSE(message.CompressGroup(2, &worker));
  EXPECT_FALSE(message.CompressGroup(0, nullptr));
  ASSERT_TRUE(message.CompressGroup(0, &worker));
  uint64_t len = 0;
  std::vector<KzpEncodedMessage::Part> parts;
  EXPECT_FALSE(message.Parts(&parts));  // group 1 is missing
  EXPECT_FALSE(message.Parts(nullptr));
  EXPECT_FALSE(message.Finish(&len));
  // A message of no bytes has no pieces and an empty output.
  KzpEncodedMessage empty;
  ASSERT_TRUE(parallel.Begin(msg.data(), 0, out.data(), out.size(), &empty));
  EXPECT_EQ(empty.GroupCount(), 0u);
  ASSERT_TRUE(empty.Parts(&parts));
  EXPECT_TRUE(parts.empty());
  ASSERT_TRUE(empty.Finish(&len));
  EXPECT_EQ(len, 0u);
}

TEST(KzpParallelEncoder, GroupsOfTwoMessagesInFlightOnSeveralThreads) {
  // As the engine does: the next message begins while the groups of the
  // current one are compressed on other threads; the current message's
  // buffer is overwritten as soon as its output is finished, before the next
  // one's groups run. Both decode.
  KzpParallelEncoder parallel;
  auto decoder = NewDecoder();
  const Bytes first = RandomBytes(3000000, 15);
  Bytes second(first.end() - 60000, first.end());  // refers back into the first
  const Bytes more = RandomBytes(3000000 - 60000, 16);
  second.insert(second.end(), more.begin(), more.end());
  Bytes firstBuffer = first;
  Bytes secondBuffer = second;
  Bytes out[2] = {Bytes(KzpParallelEncoder::MaxSize(3000000)), Bytes(KzpParallelEncoder::MaxSize(3000000))};
  KzpEncodedMessage messages[2];
  ASSERT_TRUE(parallel.Begin(firstBuffer.data(), 3000000, out[0].data(), out[0].size(), &messages[0], 2));
  ASSERT_TRUE(parallel.Begin(secondBuffer.data(), 3000000, out[1].data(), out[1].size(), &messages[1], 2));
  auto compressAll = [](KzpEncodedMessage& message) {
    std::atomic<uint32_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        KzpEncoderWorker worker;
        for (uint32_t g = next++; g < message.GroupCount(); g = next++) failed += message.CompressGroup(g, &worker) ? 0 : 1;
      });
    }
    for (auto& t : threads) t.join();
    return failed.load() == 0;
  };
  ASSERT_TRUE(compressAll(messages[0]));
  uint64_t len[2] = {};
  ASSERT_TRUE(messages[0].Finish(&len[0]));
  std::fill(firstBuffer.begin(), firstBuffer.end(), '\x5a');  // the block goes back to the pool
  ASSERT_TRUE(compressAll(messages[1]));
  ASSERT_TRUE(messages[1].Finish(&len[1]));
  out[0].resize(len[0]);
  out[1].resize(len[1]);
  ASSERT_TRUE(DecodesTo(decoder.get(), out[0], first));
  ASSERT_TRUE(DecodesTo(decoder.get(), out[1], second));
  EXPECT_LT(out[1].size() + 50000, out[0].size());
}

}  // namespace
