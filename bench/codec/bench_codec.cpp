// Codec throughput: the type-11 stream codec against raw liblz4 block
// streaming (64 KiB blocks, acceleration 1, compressed straight from the
// input) on the same 32 MiB blocks, compressible and random.
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "kzp_encoder.h"

namespace {

constexpr size_t kBlock = size_t{32} << 20;
constexpr int kRounds = 5;

std::vector<char> RandomBytes(size_t n) {
  std::vector<char> out(n);
  std::mt19937 rng(1);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = rng();
    memcpy(out.data() + i, &v, std::min<size_t>(4, n - i));
  }
  return out;
}

std::vector<char> CompressibleBytes(size_t n) {
  static const char* words[] = {"cluster ", "volume ", "sector ", "bitmap ", "record ", "NTFS ", "\r\n"};
  std::vector<char> out;
  out.reserve(n);
  std::mt19937 rng(2);
  while (out.size() < n) {
    const char* w = words[rng() % 7];
    for (size_t i = 0; w[i] && out.size() < n; ++i) out.push_back(w[i]);
    if (rng() % 8 == 0) out.push_back(static_cast<char>(rng()));
  }
  return out;
}

// Best MB/s over kRounds runs of `run` on `bytes` input bytes.
double BestMBps(size_t bytes, const std::function<void()>& run) {
  double best = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, bytes / s / 1e6);
  }
  return best;
}

void RawEncode(LZ4_stream_t* stream, const std::vector<char>& in, std::vector<char>& out, size_t* outLen) {
  LZ4_initStream(stream, sizeof(*stream));
  size_t pos = 0;
  size_t o = 0;
  while (pos < in.size()) {
    const int chunk = static_cast<int>(std::min<size_t>(65536, in.size() - pos));
    const int n = LZ4_compress_fast_continue(stream, in.data() + pos, out.data() + o + 4, chunk,
                                             LZ4_compressBound(chunk), 1);
    memcpy(out.data() + o, &n, 4);
    o += 4 + static_cast<size_t>(n);
    pos += static_cast<size_t>(chunk);
  }
  *outLen = o;
}

void RawDecode(LZ4_streamDecode_t* state, const std::vector<char>& in, size_t inLen, std::vector<char>& out) {
  LZ4_setStreamDecode(state, nullptr, 0);
  size_t pos = 0;
  size_t o = 0;
  while (pos < inLen) {
    int n;
    memcpy(&n, in.data() + pos, 4);
    const int got = LZ4_decompress_safe_continue(state, in.data() + pos + 4, out.data() + o, n, 65536);
    o += static_cast<size_t>(got);
    pos += 4 + static_cast<size_t>(n);
  }
}

void Compare(const char* name, const std::vector<char>& in) {
  KzpEncoder* enc = KzpEncoderFactory().GetKzpEncoder(KZP_TYPE_LZ4_STREAM);
  KzpDecoder* dec = KzpDecoderFactory().GetKzpDecoder(KZP_TYPE_LZ4_STREAM);
  std::vector<char> packed(enc->GetKzpEncodeMaxSize(static_cast<uint32_t>(in.size())));
  std::vector<char> out(in.size());
  uint64_t codecLen = 0;

  const double codecEnc = BestMBps(in.size(), [&] {
    enc->ReInit();
    enc->Encode(in.data(), 0, 0, 0, static_cast<uint32_t>(in.size()), packed.data(), &codecLen, -1);
  });
  bool roundTrip = true;
  const double codecDec = BestMBps(in.size(), [&] {
    dec->ReInit();
    uint64_t consumed = codecLen;
    int want = static_cast<int>(out.size());
    roundTrip = dec->Decode(packed.data(), 0, 0, 0, &consumed, out.data(), &want, -1) && roundTrip;
  });
  roundTrip = roundTrip && out == in;

  LZ4_stream_t* stream = LZ4_createStream();
  LZ4_streamDecode_t* state = LZ4_createStreamDecode();
  size_t rawLen = 0;
  const double rawEnc = BestMBps(in.size(), [&] { RawEncode(stream, in, packed, &rawLen); });
  const double rawDec = BestMBps(in.size(), [&] { RawDecode(state, packed, rawLen, out); });
  LZ4_freeStream(stream);
  LZ4_freeStreamDecode(state);

  printf("%-13s encode: codec %8.1f MB/s  raw lz4 %8.1f MB/s  ratio %.3f   (output %zu of %zu bytes)\n", name,
         codecEnc, rawEnc, codecEnc / rawEnc, static_cast<size_t>(codecLen), in.size());
  printf("%-13s decode: codec %8.1f MB/s  raw lz4 %8.1f MB/s  ratio %.3f   round trip %s\n", name, codecDec, rawDec,
         codecDec / rawDec, roundTrip ? "ok" : "FAILED");
}

}  // namespace

int main() {
  printf("32 MiB blocks, best of %d runs\n", kRounds);
  Compare("compressible", CompressibleBytes(kBlock));
  Compare("random", RandomBytes(kBlock));
  return 0;
}
