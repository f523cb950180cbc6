// The LZ4 stream codec (type 11): input cut into blocks of at most 64 KiB,
// each compressed against a history ring of 0x7FFFFF bytes so that it may
// refer to earlier blocks, also of earlier calls. The decoder follows the
// ring's positions (a block never runs past the ring's end) but decodes
// straight into its caller's buffer, with the last 64 KiB it produced kept
// as the history the next call's first block refers to. Internal to the
// library.
#pragma once

#include <lz4.h>

#include <cstdint>

#include "kzp_encoder.h"

namespace kzp {

constexpr uint32_t kRingCapacity = 0x7FFFFF;  // one byte short of 8 MiB
constexpr uint32_t kMaxBlockInput = 65536;    // bytes of input per block
constexpr uint32_t kBlockHeadSize = 4;        // little-endian compressed length

// Room for the encoded form of n input bytes, cut into blocks at any ring
// position; 0 when it does not fit in 32 bits.
uint32_t StreamBound(uint32_t n);

}  // namespace kzp

class Lz4newStreamEncoder : public KzpEncoder {
 public:
  Lz4newStreamEncoder() = default;
  ~Lz4newStreamEncoder() override;
  Lz4newStreamEncoder(const Lz4newStreamEncoder&) = delete;
  Lz4newStreamEncoder& operator=(const Lz4newStreamEncoder&) = delete;

  void ReInit() override;
  bool Encode(const char* src, uint32_t r1, uint32_t r2, uint32_t r3, uint32_t srcLen, char* dst, uint64_t* outLen,
              int r4) override;
  uint32_t GetKzpEncodeMaxSize(uint32_t n) override;

 private:
  LZ4_stream_t* m_stream = nullptr;
  char* m_ring = nullptr;
  uint32_t m_capacity = 0;
  uint32_t m_position = 0;
};

class Lz4newStreamDecoder : public KzpDecoder {
 public:
  Lz4newStreamDecoder() = default;
  ~Lz4newStreamDecoder() override;
  Lz4newStreamDecoder(const Lz4newStreamDecoder&) = delete;
  Lz4newStreamDecoder& operator=(const Lz4newStreamDecoder&) = delete;

  void ReInit() override;
  bool Decode(const char* src, uint32_t r1, uint32_t r2, uint32_t r3, uint64_t* consumed, char* dst, int* dstLen,
              int r4) override;
  uint32_t GetKzpDecoderMaxSize(uint32_t n) override;

 private:
  // Keeps the last 64 KiB of the stream's output, given the `produced`
  // bytes that end at `end`.
  void KeepHistory(const char* end, uint32_t produced);

  LZ4_streamDecode_t* m_state = nullptr;
  char* m_history = nullptr;  // the stream's last m_historyLen plain bytes, oldest first
  uint32_t m_historyLen = 0;
  uint32_t m_capacity = 0;    // the encoder's ring capacity
  uint32_t m_position = 0;    // where the next block starts in the encoder's ring
};
