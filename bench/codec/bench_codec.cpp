// Codec throughput: the type-11 stream codec against raw liblz4 block
// streaming (64 KiB blocks, acceleration 1, compressed straight from the
// input) on the same 32 MiB blocks: synthetic compressible and random data,
// and real data read from the system (program binaries and header text).
// Codec and liblz4 rounds alternate; medians are reported.
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "kzp_encoder.h"

namespace {

constexpr size_t kBlock = size_t{32} << 20;
constexpr int kRounds = 7;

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

// Up to n bytes of the regular files below `dir` whose names pass `take`,
// in path order. Empty when the folder holds too little.
std::vector<char> SystemBytes(const std::string& dir, size_t n, const std::function<bool(const std::string&)>& take) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && take(it->path().filename().string())) {
      paths.push_back(it->path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<char> out;
  out.reserve(n);
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), n - out.size())));
    if (out.size() == n) return out;
  }
  return {};
}

using bench::Median;
using bench::Seconds;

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
  if (in.size() != kBlock) {
    printf("%-13s not enough data on this system\n", name);
    return;
  }
  KzpEncoder* enc = KzpEncoderFactory().GetKzpEncoder(KZP_TYPE_LZ4_STREAM);
  KzpDecoder* dec = KzpDecoderFactory().GetKzpDecoder(KZP_TYPE_LZ4_STREAM);
  // Every buffer is written once before any clock runs.
  std::vector<char> codecPacked(enc->GetKzpEncodeMaxSize(static_cast<uint32_t>(in.size())), 1);
  std::vector<char> rawPacked(codecPacked.size(), 1);
  std::vector<char> codecOut(in.size(), 1);
  std::vector<char> rawOut(in.size(), 1);
  LZ4_stream_t* stream = LZ4_createStream();
  LZ4_streamDecode_t* state = LZ4_createStreamDecode();
  uint64_t codecLen = 0;
  size_t rawLen = 0;
  bool decoded = true;
  std::vector<double> codecEnc, rawEnc, codecDec, rawDec;
  for (int round = 0; round < kRounds; ++round) {
    codecEnc.push_back(Seconds([&] {
      enc->ReInit();
      enc->Encode(in.data(), 0, 0, 0, static_cast<uint32_t>(in.size()), codecPacked.data(), &codecLen, -1);
    }));
    rawEnc.push_back(Seconds([&] { RawEncode(stream, in, rawPacked, &rawLen); }));
    codecDec.push_back(Seconds([&] {
      dec->ReInit();
      uint64_t consumed = codecLen;
      int want = static_cast<int>(codecOut.size());
      decoded = dec->Decode(codecPacked.data(), 0, 0, 0, &consumed, codecOut.data(), &want, -1) && decoded;
    }));
    rawDec.push_back(Seconds([&] { RawDecode(state, rawPacked, rawLen, rawOut); }));
  }
  LZ4_freeStream(stream);
  LZ4_freeStreamDecode(state);
  const bool roundTrip = decoded && codecOut == in && rawOut == in;
  auto mbps = [&](const std::vector<double>& s) { return in.size() / Median(s) / 1e6; };
  printf("%-13s encode: codec %8.1f MB/s  raw lz4 %8.1f MB/s  ratio %.3f   (codec %zu, lz4 %zu of %zu bytes)\n",
         name, mbps(codecEnc), mbps(rawEnc), mbps(codecEnc) / mbps(rawEnc), static_cast<size_t>(codecLen), rawLen,
         in.size());
  printf("%-13s decode: codec %8.1f MB/s  raw lz4 %8.1f MB/s  ratio %.3f   round trip %s\n", name, mbps(codecDec),
         mbps(rawDec), mbps(codecDec) / mbps(rawDec), roundTrip ? "ok" : "FAILED");
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

int main() {
  printf("32 MiB blocks, median of %d rounds, codec and raw lz4 alternating\n", kRounds);
  Compare("compressible", CompressibleBytes(kBlock));
  Compare("random", RandomBytes(kBlock));
  Compare("binaries", SystemBytes("/usr/bin", kBlock, [](const std::string&) { return true; }));
  Compare("text", SystemBytes("/usr/include", kBlock, [](const std::string& name) { return EndsWith(name, ".h"); }));
  return 0;
}
