// The one bounded walk over the attributes of an NTFS file record, shared by
// the reader (CFileRecord::ParseAttrs) and the receiver's check of the
// records it rewrites. The walk reads nothing outside the record's bytes in
// use and always advances, so it ends on any record; it says why it ended,
// and each caller applies its own rule to that: the reader takes an
// attribute running past the bytes in use as the end of its walk, the
// receiver refuses the record before it writes anything.
#pragma once

#include <cstdint>
#include <functional>

namespace ntfs {

// One attribute as the walk found it: its type, its length (at least its
// header's size) and its bytes lie inside the bytes in use.
struct AttrHeader {
  uint32_t offset = 0;  // from the start of the record
  uint32_t type = 0;
  uint32_t length = 0;
  uint8_t nonResidentFlag = 0;     // as stored; any value but 0 reads as non-resident
  const uint8_t* bytes = nullptr;  // the attribute's `length` bytes
  bool NonResident() const { return nonResidentFlag != 0; }
};

enum class AttrWalkEnd {
  kEndMarker,          // the type 0xFFFFFFFF
  kPastBytesInUse,     // the next type, common header or whole attribute runs past the bytes in use
  kShorterThanHeader,  // a length below its header's size (0 among them): the walk cannot advance by it
  kStopped,            // the visitor returned false
};

// Why and where the walk ended. type and length are those of the attribute
// at `offset` as far as they could be read (0 otherwise).
struct AttrWalkResult {
  AttrWalkEnd end = AttrWalkEnd::kEndMarker;
  uint32_t offset = 0;
  uint32_t type = 0;
  uint32_t length = 0;
};

// Returns false to stop the walk at this attribute.
using AttrVisitor = std::function<bool(const AttrHeader&)>;

// Walks the attributes of `record` from offset `first`, inside its first
// `bytesInUse` bytes (the caller has bounded them by the record's size), and
// hands each one to `visit` in order.
AttrWalkResult WalkAttributes(const uint8_t* record, uint32_t bytesInUse, uint32_t first, const AttrVisitor& visit);

}  // namespace ntfs
