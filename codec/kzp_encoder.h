// The codec library's whole interface: abstract encoders and decoders handed
// out by type number. Type 11 is an LZ4 stream codec whose blocks refer to the
// history of every earlier block since the last ReInit.
//
// Stream format of one Encode output / one Decode input: blocks laid end to
// end, each a 4-byte little-endian length N followed by N bytes of one LZ4
// block that decodes to at most 65,536 bytes. No count, no end mark.
//
// The factories' GetKzp* objects belong to the library and live until the
// process ends; never delete them. NewKzp* creates a codec its caller owns
// (delete it when done), so that independent streams never share state.
// Codecs are not locked: one thread at a time may use each.
#pragma once

#include <cstdint>

#include "compiler.h"

#define KZP_EXPORT PLATFORM_DLL_EXPORT

class KZP_EXPORT KzpEncoder {
 public:
  KzpEncoder();
  KzpEncoder(const KzpEncoder&);
  virtual ~KzpEncoder();
  KzpEncoder& operator=(const KzpEncoder&);

  // Resets the stream state; the next block refers to no earlier data.
  virtual void ReInit();
  // Compresses srcLen bytes of src into dst as the block sequence above and
  // sets *outLen to its length. dst must hold GetKzpEncodeMaxSize(srcLen)
  // bytes. r1 to r3 are passed as 0 and r4 as -1; they are not read.
  // False on a null argument, an unusable codec or a compression failure.
  virtual bool Encode(const char* src, uint32_t r1, uint32_t r2, uint32_t r3, uint32_t srcLen, char* dst,
                      uint64_t* outLen, int r4) = 0;
  // Room that Encode needs for n input bytes, over any number of blocks;
  // 0 when no bound fits in 32 bits.
  virtual uint32_t GetKzpEncodeMaxSize(uint32_t n);
};

class KZP_EXPORT KzpDecoder {
 public:
  KzpDecoder();
  KzpDecoder(const KzpDecoder&);
  virtual ~KzpDecoder();
  KzpDecoder& operator=(const KzpDecoder&);

  virtual void ReInit();
  // Decodes blocks from src until exactly *dstLen bytes were produced into
  // dst. On entry *consumed is the number of encoded bytes available at src;
  // on success it is the number of encoded bytes used. Reads and writes stay
  // inside those bounds: a truncated stream, a block length of 0, one larger
  // than any block the encoder makes, a block that does not decode or that
  // yields more than is still expected all return false. Blocks must be
  // decoded once each, in the order they were encoded; after a failure the
  // stream cannot be resumed.
  virtual bool Decode(const char* src, uint32_t r1, uint32_t r2, uint32_t r3, uint64_t* consumed, char* dst,
                      int* dstLen, int r4) = 0;
  virtual uint32_t GetKzpDecoderMaxSize(uint32_t n);
};

class KZP_EXPORT KzpEncoderFactory {
 public:
  KzpEncoderFactory();
  ~KzpEncoderFactory();
  KzpEncoderFactory& operator=(const KzpEncoderFactory&);
  // Type 11: the process-wide LZ4 stream encoder (reset on its first request
  // only). Any other type prints a line on standard output and returns null.
  KzpEncoder* GetKzpEncoder(int type);
  // Type 11: a new LZ4 stream encoder, reset, owned by the caller; null for
  // another type (with the same line) or when it cannot be allocated.
  KzpEncoder* NewKzpEncoder(int type);
};

class KZP_EXPORT KzpDecoderFactory {
 public:
  KzpDecoderFactory();
  ~KzpDecoderFactory();
  KzpDecoderFactory& operator=(const KzpDecoderFactory&);
  KzpDecoder* GetKzpDecoder(int type);
  // Type 11: a new decoder owned by the caller, as NewKzpEncoder.
  KzpDecoder* NewKzpDecoder(int type);
};

// The codec type number of the LZ4 stream codec.
constexpr int KZP_TYPE_LZ4_STREAM = 11;
