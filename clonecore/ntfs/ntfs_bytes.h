// Little-endian field access and checked 64-bit arithmetic for the NTFS
// reader. Everything read from a volume is untrusted: fields are read with
// explicit bounds, never by casting a buffer, and sums and products of
// on-disk values go through the checked helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "little_endian.h"
#include "overflow.h"

namespace ntfs {

inline uint16_t Le16(const uint8_t* p) { return byteorder::GetLe16(p); }
inline uint32_t Le32(const uint8_t* p) { return byteorder::GetLe32(p); }
inline uint64_t Le64(const uint8_t* p) { return byteorder::GetLe64(p); }
using byteorder::PutLe16;

// True when [offset, offset + length) lies inside [0, size).
inline bool InBounds(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// a + b and a * b into *out; false (and *out untouched) on overflow.
inline bool CheckedAdd(uint64_t a, uint64_t b, uint64_t* out) { return !AddOverflows(a, b, out); }
inline bool CheckedMul(uint64_t a, uint64_t b, uint64_t* out) { return !MulOverflows(a, b, out); }

}  // namespace ntfs
