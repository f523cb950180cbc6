/*
 * Cuts input into blocks of at most 64 KiB, each LZ4-compressed against the stream's earlier input
 * and written as a 4-byte little-endian compressed length followed by the compressed bytes. The
 * encoder copies each block into its ring before compressing it, so earlier blocks stay at fixed
 * addresses that later blocks can refer back to. The decoder tracks the same ring position only so
 * it cuts its output where the encoder cut its input. ReInit must run before the first Encode or
 * Decode because it allocates the state and buffers, and both sides keep state across calls.
 */
#include "lz4_stream_codec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "little_endian.h"

namespace kzp {

uint32_t StreamBound(uint32_t n) {
  // Blocks are cut at 64 KiB and also where the ring ends, which happens at
  // most once per ring capacity plus once more; each block costs LZ4's own
  // bound (len + len/255 + 16) plus its 4-byte head.
  const uint64_t len = n;
  const uint64_t blocks = (len + kMaxBlockInput - 1) / kMaxBlockInput + len / kRingCapacity + 1;
  // For n = 65536 there is one full block, no ring wrap and the spare one, so 2 blocks and 65536 +
  // 257 + 2 * 20 = 65833 bytes; the 64-bit sums let the check below see overflow.
  const uint64_t bound = len + len / 255 + blocks * (16 + kBlockHeadSize);
  return bound > UINT32_MAX ? 0 : static_cast<uint32_t>(bound);
}

namespace {

void Print(const char* text) {
  // Flushing at once makes the text appear even if the process ends soon after.
  puts(text);
  fflush(stdout);
}

}  // namespace
}  // namespace kzp

using kzp::kBlockHeadSize;
using kzp::kMaxBlockInput;
using kzp::kRingCapacity;

Lz4newStreamEncoder::~Lz4newStreamEncoder() {
  LZ4_freeStream(m_stream);
  free(m_ring);
}

// Forgets all earlier input so the next block refers to none; the ring is allocated once and kept.
// When allocation fails both pointers end null, which Encode rejects.
void Lz4newStreamEncoder::ReInit() {
  if (m_stream) {
    LZ4_initStream(m_stream, sizeof(*m_stream));
  } else {
    m_stream = LZ4_createStream();
  }
  if (!m_ring) {
    m_ring = static_cast<char*>(malloc(kRingCapacity));
    if (m_ring) {
      m_capacity = kRingCapacity;
    } else {
      LZ4_freeStream(m_stream);
      m_stream = nullptr;
      m_capacity = 0;
    }
  }
  m_position = 0;
}

// dst must hold GetKzpEncodeMaxSize(srcLen) bytes, and *outLen gets the total written. srcLen 0
// writes nothing and returns true.
bool Lz4newStreamEncoder::Encode(const char* src, uint32_t, uint32_t, uint32_t, uint32_t srcLen, char* dst,
                                 uint64_t* outLen, int) {
  if (!m_stream || !m_ring || !src || !dst || !outLen) return false;
  *outLen = 0;
  uint32_t left = srcLen;
  while (left > 0) {
    // A block ends at 64 KiB, at the input's end or at the ring's end, whichever comes first, so
    // no block wraps around the ring.
    const uint32_t chunk = std::min({left, kMaxBlockInput, m_capacity - m_position});
    char* slot = m_ring + m_position;
    // In the ring the block's bytes stay in place after src is gone, as later blocks' matches may
    // point into them.
    memcpy(slot, src, chunk);
    const int packed = LZ4_compress_fast_continue(m_stream, slot, dst + kBlockHeadSize, static_cast<int>(chunk),
                                                  LZ4_compressBound(static_cast<int>(chunk)), 1);
    if (packed <= 0) return false;
    // The head is filled only after compressing because the length is known only then.
    byteorder::PutLe32(dst, static_cast<uint32_t>(packed));
    m_position += chunk;
    if (m_position == m_capacity) m_position = 0;
    *outLen += static_cast<uint64_t>(packed) + kBlockHeadSize;
    dst += packed + kBlockHeadSize;
    src += chunk;
    left -= chunk;
  }
  return true;
}

uint32_t Lz4newStreamEncoder::GetKzpEncodeMaxSize(uint32_t n) { return kzp::StreamBound(n); }

Lz4newStreamDecoder::~Lz4newStreamDecoder() {
  LZ4_freeStreamDecode(m_state);
  free(m_history);
}

// Creates the state and a 64 KiB history buffer once, then drops all earlier output and restarts
// the ring position at 0, as an encoder's ReInit does.
void Lz4newStreamDecoder::ReInit() {
  if (!m_state) {
    m_state = LZ4_createStreamDecode();
    if (!m_state) return;
  }
  LZ4_setStreamDecode(m_state, nullptr, 0);
  if (!m_history) {
    m_history = static_cast<char*>(malloc(kMaxBlockInput));
    if (m_history) {
      m_capacity = kRingCapacity;
    } else {
      LZ4_freeStreamDecode(m_state);
      m_state = nullptr;
      m_capacity = 0;
    }
  }
  m_historyLen = 0;
  m_position = 0;
}

// Example: with 65536 bytes held and produced = 1000, keep = 64536, so the oldest 1000 bytes are
// shifted out and the new 1000 appended, leaving 65536.
void Lz4newStreamDecoder::KeepHistory(const char* end, uint32_t produced) {
  if (produced >= kMaxBlockInput) {
    memcpy(m_history, end - kMaxBlockInput, kMaxBlockInput);
    m_historyLen = kMaxBlockInput;
    return;
  }
  const uint32_t keep = std::min(m_historyLen, kMaxBlockInput - produced);
  memmove(m_history, m_history + m_historyLen - keep, keep);
  memcpy(m_history + keep, end - produced, produced);
  m_historyLen = keep + produced;
}

// On entry *consumed is the bytes available in src and *dstLen the exact count wanted; on return
// *consumed counts the whole blocks used, also after a failure.
bool Lz4newStreamDecoder::Decode(const char* src, uint32_t, uint32_t, uint32_t, uint64_t* consumed, char* dst,
                                 int* dstLen, int) {
  if (!m_state || !m_history || !src || !dst || !consumed || !dstLen || *dstLen < 0) return false;
  const uint64_t available = *consumed;
  const uint32_t wanted = static_cast<uint32_t>(*dstLen);
  *consumed = 0;
  if (wanted == 0) return true;
  // 65536 + 257 + 16 = 65809 bytes, LZ4's bound for one full block.
  const uint64_t maxBlock = static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(kMaxBlockInput)));
  // The first block refers back to the history of earlier calls; the next
  // ones follow it in dst, which LZ4 then takes as their prefix.
  LZ4_setStreamDecode(m_state, m_history, static_cast<int>(m_historyLen));
  uint32_t produced = 0;
  uint64_t used = 0;
  const auto fail = [&](const char* text) {
    KeepHistory(dst + produced, produced);
    kzp::Print(text);
    return false;
  };
  while (true) {
    if (available - used < kBlockHeadSize) return fail("decode failed!");
    const uint32_t packed = byteorder::GetLe32(src + used);
    // A length word as int32: 0, negative or beyond one block's bound is
    // not something the encoder writes.
    if (packed == 0 || packed > maxBlock || packed > available - used - kBlockHeadSize) return fail("decode failed!");
    // The same limit the encoder used when cutting this block.
    const uint32_t room = std::min(kMaxBlockInput, m_capacity - m_position);
    const uint32_t remaining = wanted - produced;
    const char* block = src + used + kBlockHeadSize;
    const int n = LZ4_decompress_safe_continue(m_state, block, dst + produced, static_cast<int>(packed),
                                               static_cast<int>(std::min(room, remaining)));
    if (n <= 0) {
      // With less room left in dst than a block may give, tell a block that
      // yields too much from one that does not decode.
      if (remaining < room) {
        // With nothrow, a failed allocation falls through to the plain decode failure.
        std::unique_ptr<char[]> scratch(new (std::nothrow) char[room]);
        if (scratch && LZ4_decompress_safe_continue(m_state, block, scratch.get(), static_cast<int>(packed),
                                                    static_cast<int>(room)) > 0) {
          return fail("memcpy_s failed!");
        }
      }
      return fail("decode failed!");
    }
    used += packed + kBlockHeadSize;
    *consumed = used;
    produced += static_cast<uint32_t>(n);
    m_position += static_cast<uint32_t>(n);
    // Mirrors the encoder's wrap so that room matches its next cut.
    if (m_position == m_capacity) m_position = 0;
    if (produced == wanted) {
      KeepHistory(dst + produced, produced);
      return true;
    }
  }
}

uint32_t Lz4newStreamDecoder::GetKzpDecoderMaxSize(uint32_t n) { return kzp::StreamBound(n); }
