/*
 * Steps through the attributes of a file record one header at a time and hands each attribute to a
 * visitor. Before each read it checks the bytes against the bytes in use, in this order: the type,
 * then the common header, then the whole attribute. It returns why and where the walk ended.
 */
#include "ntfs_attr_walk.h"

#include "ntfs_bytes.h"
#include "ntfs_layout.h"

namespace ntfs {

AttrWalkResult WalkAttributes(const uint8_t* record, uint32_t bytesInUse, uint32_t first, const AttrVisitor& visit) {
  AttrWalkResult result;
  uint32_t offset = first;
  for (;;) {
    // Each step starts out as past the bytes in use at the current offset, so every early return
    // reports the right place.
    result = AttrWalkResult{AttrWalkEnd::kPastBytesInUse, offset, 0, 0};
    if (!InBounds(offset, 4, bytesInUse)) return result;
    const uint8_t* h = record + offset;
    result.type = Le32(h + attr::kType);
    if (result.type == kAttrEnd) {
      result.end = AttrWalkEnd::kEndMarker;
      return result;
    }
    if (!InBounds(offset, attr::kCommonHeaderSize, bytesInUse)) return result;
    AttrHeader a;
    a.offset = offset;
    a.type = result.type;
    a.length = result.length = Le32(h + attr::kLength);
    a.nonResidentFlag = h[attr::kNonResident];
    a.bytes = h;
    // A length below the header size could be 0 and would leave the offset unchanged, which would
    // loop forever.
    if (a.length < (a.NonResident() ? attr::kNonResidentHeaderSize : attr::kResidentHeaderSize)) {
      result.end = AttrWalkEnd::kShorterThanHeader;
      return result;
    }
    if (!InBounds(offset, a.length, bytesInUse)) return result;
    if (!visit(a)) {
      result.end = AttrWalkEnd::kStopped;
      return result;
    }
    offset += a.length;  // at least a header, and inside the bytes in use
  }
}

}  // namespace ntfs
