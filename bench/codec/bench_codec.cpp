// Codec throughput: the type-11 stream codec against raw liblz4 block
// streaming (64 KiB blocks, acceleration 1, compressed straight from the
// input) on the same 32 MiB blocks: synthetic compressible and random data,
// and real data read from the system (program binaries and header text).
// Codec and liblz4 rounds alternate; medians are reported. The parallel
// encoder (the engine's compressed passes) runs on several threads against
// the same one-core liblz4 anchor; the load average is printed beside it.
#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "kzp_encoder.h"
#include "kzp_parallel_encoder.h"

namespace {

// Builds four 32 MiB data sets in main, then runs two comparisons over each. Compare times the
// type-11 codec's encode and decode against RawEncode and RawDecode, one of each per round, and
// checks the round trip once after timing. CompareParallel does the same for ParallelEncode
// against RawEncode on a thread count taken from the processors online. A set shorter than kBlock
// is skipped; Compare says so in its output. Each result is the median of kRounds timings, turned
// into MB/s.
constexpr size_t kBlock = size_t{32} << 20;
// An odd count, so Median takes v[3] of the seven sorted timings, the true middle value.
constexpr int kRounds = 7;

// The fixed seed gives the same bytes on every run; each draw fills four bytes, and the last draw
// is cut to whatever is left when n is not a multiple of four.
std::vector<char> RandomBytes(size_t n) {
  std::vector<char> out(n);
  std::mt19937 rng(1);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = rng();
    memcpy(out.data() + i, &v, std::min<size_t>(4, n - i));
  }
  return out;
}

// Seed 2 keeps the text the same from run to run.
std::vector<char> CompressibleBytes(size_t n) {
  static const char* words[] = {"cluster ", "volume ", "sector ", "bitmap ", "record ", "NTFS ", "\r\n"};
  std::vector<char> out;
  out.reserve(n);
  std::mt19937 rng(2);
  while (out.size() < n) {
    const char* w = words[rng() % 7];
    for (size_t i = 0; w[i] && out.size() < n; ++i) out.push_back(w[i]);
    // After a word, one draw in eight adds a single random byte, which breaks up the repeats LZ4
    // would otherwise find.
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
  // An error from building or advancing the iterator ends the walk, keeping the paths found so
  // far; entries that are symlinks are left out.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && take(it->path().filename().string())) {
      paths.push_back(it->path().string());
    }
  }
  // Sorting makes the bytes independent of the order the directory walk returned them in.
  std::sort(paths.begin(), paths.end());
  std::vector<char> out;
  out.reserve(n);
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Takes only as many bytes of this file as still fit in n, so the last file is usually cut
    // short.
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), n - out.size())));
    if (out.size() == n) return out;
  }
  // Reached only when all files together hold fewer than n bytes; the empty result makes both
  // comparisons skip the set.
  return {};
}

using bench::Median;
using bench::Seconds;

// Writes each chunk of up to 64 KiB as a 4-byte native-endian length followed by its compressed
// bytes. Earlier chunks stay in place in `in`, so LZ4_compress_fast_continue can use them as
// history; resetting the stream first means every round starts with none.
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

// Reads back RawEncode's length-prefixed chunks. The 65536 cap matches the encoder's chunk size,
// and decoded chunks sit side by side in `out`, which is the history the continue call relies on.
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

// One block through the parallel encoder on `threads` threads, as the
// engine's workers take its groups.
void ParallelEncode(KzpParallelEncoder& encoder, std::vector<KzpEncoderWorker>& workers, const std::vector<char>& in,
                    std::vector<char>& out, uint64_t* outLen) {
  encoder.ReInit();
  KzpEncodedMessage message;
  encoder.Begin(in.data(), static_cast<uint32_t>(in.size()), out.data(), out.size(), &message);
  // A shared counter hands out group numbers: each thread takes the next one until GroupCount is
  // reached, so every group is compressed once. The calling thread works as workers[0] and the
  // started threads use workers[1] onward.
  std::atomic<uint32_t> next{0};
  auto work = [&](KzpEncoderWorker* worker) {
    for (uint32_t g = next++; g < message.GroupCount(); g = next++) message.CompressGroup(g, worker);
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers.size(); ++i) threads.emplace_back(work, &workers[i]);
  work(&workers[0]);
  for (auto& t : threads) t.join();
  // Called only after every thread has joined, once all groups are compressed.
  message.Finish(outLen);
}

void CompareParallel(const char* name, const std::vector<char>& in, uint32_t threads) {
  if (in.size() != kBlock) return;
  KzpParallelEncoder encoder;
  std::vector<KzpEncoderWorker> workers(threads);
  std::vector<char> packed(KzpParallelEncoder::MaxSize(static_cast<uint32_t>(in.size())), 1);
  std::vector<char> rawPacked(packed.size(), 1);
  std::vector<char> out(in.size(), 1);
  LZ4_stream_t* stream = LZ4_createStream();
  uint64_t len = 0;
  size_t rawLen = 0;
  std::vector<double> par, raw;
  for (int round = 0; round < kRounds; ++round) {
    par.push_back(Seconds([&] { ParallelEncode(encoder, workers, in, packed, &len); }));
    raw.push_back(Seconds([&] { RawEncode(stream, in, rawPacked, &rawLen); }));
  }
  LZ4_freeStream(stream);
  // Decodes only the last round's output, outside the timed rounds.
  std::unique_ptr<KzpDecoder> dec(KzpDecoderFactory().NewKzpDecoder(KZP_TYPE_LZ4_STREAM));
  uint64_t consumed = len;
  int want = static_cast<int>(out.size());
  const bool roundTrip = dec->Decode(packed.data(), 0, 0, 0, &consumed, out.data(), &want, -1) && out == in;
  // Bytes divided by the median seconds, in millions: 33,554,432 bytes in 0.05 s gives about 671
  // MB/s.
  auto mbps = [&](const std::vector<double>& s) { return in.size() / Median(s) / 1e6; };
  printf("%-13s parallel encode, %u threads: %8.1f MB/s  raw lz4 (one core) %8.1f MB/s  ratio %.2f   (%llu bytes)  "
         "round trip %s\n",
         name, threads, mbps(par), mbps(raw), mbps(par) / mbps(raw), static_cast<unsigned long long>(len),
         roundTrip ? "ok" : "FAILED");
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
  // Collects the decode result over all rounds; one failed round makes the round trip report
  // FAILED.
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
      // Decode comes before `&& decoded`, so it runs in every round even after a failure.
      decoded = dec->Decode(codecPacked.data(), 0, 0, 0, &consumed, codecOut.data(), &want, -1) && decoded;
    }));
    rawDec.push_back(Seconds([&] { RawDecode(state, rawPacked, rawLen, rawOut); }));
  }
  LZ4_freeStream(stream);
  LZ4_freeStreamDecode(state);
  // Compares the last round's output of both decoders with the input.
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
  const std::vector<char> sets[] = {
      CompressibleBytes(kBlock), RandomBytes(kBlock),
      SystemBytes("/usr/bin", kBlock, [](const std::string&) { return true; }),
      SystemBytes("/usr/include", kBlock, [](const std::string& name) { return EndsWith(name, ".h"); })};
  const char* names[] = {"compressible", "random", "binaries", "text"};
  for (size_t i = 0; i < 4; ++i) Compare(names[i], sets[i]);
  // The engine's default: the online processors less one, 1 to 8.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // Examples: 4 processors online give 3 threads, 1 gives 0 raised to 1, and 16 give 15 cut to 8.
  const uint32_t threads = static_cast<uint32_t>(std::clamp<long>(online - 1, 1, 8));
  double load[3] = {};
  // -1 in all three places means getloadavg could not report.
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  printf("load average %.2f %.2f %.2f; processors online %ld\n", load[0], load[1], load[2], online);
  // CompareParallel prints nothing for a set that is too short, because Compare already reported
  // it.
  for (size_t i = 0; i < 4; ++i) CompareParallel(names[i], sets[i], threads);
  return 0;
}
