/*
 * Implements the base codec defaults and the factories that hand out the type-11 LZ4 stream codec.
 * The base ReInit does nothing, and both size queries share one bound. The Get* functions return
 * one process-wide object per direction, built and reset on the first request. The New* functions
 * allocate a fresh codec without throwing and reset it before returning. Any other type prints a
 * line and yields null.
 */
#include "kzp_encoder.h"

#include <cstdio>
#include <new>

#include "lz4_stream_codec.h"

KzpEncoder::KzpEncoder() = default;
KzpEncoder::KzpEncoder(const KzpEncoder&) = default;
KzpEncoder::~KzpEncoder() = default;
KzpEncoder& KzpEncoder::operator=(const KzpEncoder&) = default;
void KzpEncoder::ReInit() {}

// Twice the input plus 1024: computed wide so that a large n gives 0 (no
// bound) rather than a wrapped, too small one.
static uint32_t BaseBound(uint32_t n) {
  // Example: n = 1000 gives 3024, while n = 0x80000000 gives 2^32 + 1024, which is over
  // UINT32_MAX, so the result is 0.
  const uint64_t bound = 2 * static_cast<uint64_t>(n) + 1024;
  return bound > UINT32_MAX ? 0 : static_cast<uint32_t>(bound);
}

uint32_t KzpEncoder::GetKzpEncodeMaxSize(uint32_t n) { return BaseBound(n); }

KzpDecoder::KzpDecoder() = default;
KzpDecoder::KzpDecoder(const KzpDecoder&) = default;
KzpDecoder::~KzpDecoder() = default;
KzpDecoder& KzpDecoder::operator=(const KzpDecoder&) = default;
void KzpDecoder::ReInit() {}
// The decoder's bound is the same as the encoder's.
uint32_t KzpDecoder::GetKzpDecoderMaxSize(uint32_t n) { return BaseBound(n); }

static void PrintUnknownType(int type) {
  printf("no exists this encode type(%d)\n", type);
  // The flush puts the line out at once, even when stdout is buffered.
  fflush(stdout);
}

KzpEncoderFactory::KzpEncoderFactory() = default;
KzpEncoderFactory::~KzpEncoderFactory() = default;
KzpEncoderFactory& KzpEncoderFactory::operator=(const KzpEncoderFactory&) = default;

KzpEncoder* KzpEncoderFactory::GetKzpEncoder(int type) {
  if (type != KZP_TYPE_LZ4_STREAM) {
    PrintUnknownType(type);
    return nullptr;
  }
  // Created and reset once; never destroyed (users may hold it until exit).
  static KzpEncoder* const encoder = [] {
    // C++ runs this initializer only on the first type-11 call, even when threads race. Later
    // calls get the same pointer, which is not reset again.
    auto* created = new Lz4newStreamEncoder();
    created->ReInit();
    return created;
  }();
  return encoder;
}

KzpEncoder* KzpEncoderFactory::NewKzpEncoder(int type) {
  if (type != KZP_TYPE_LZ4_STREAM) {
    PrintUnknownType(type);
    return nullptr;
  }
  // With nothrow, a failed allocation gives null, so ReInit is skipped and null is returned.
  auto* created = new (std::nothrow) Lz4newStreamEncoder();
  if (created != nullptr) created->ReInit();
  return created;
}

KzpDecoderFactory::KzpDecoderFactory() = default;
KzpDecoderFactory::~KzpDecoderFactory() = default;
KzpDecoderFactory& KzpDecoderFactory::operator=(const KzpDecoderFactory&) = default;

KzpDecoder* KzpDecoderFactory::GetKzpDecoder(int type) {
  if (type != KZP_TYPE_LZ4_STREAM) {
    PrintUnknownType(type);
    return nullptr;
  }
  static KzpDecoder* const decoder = [] {
    // This is built and reset once, like the shared encoder.
    auto* created = new Lz4newStreamDecoder();
    created->ReInit();
    return created;
  }();
  return decoder;
}

KzpDecoder* KzpDecoderFactory::NewKzpDecoder(int type) {
  if (type != KZP_TYPE_LZ4_STREAM) {
    PrintUnknownType(type);
    return nullptr;
  }
  auto* created = new (std::nothrow) Lz4newStreamDecoder();
  if (created != nullptr) created->ReInit();
  return created;
}
