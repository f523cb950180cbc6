/*
 * Decodes the run list of one non-resident extent into runs with absolute cluster numbers. Each
 * header byte gives the widths of a length field and a signed offset field. The offset is added to
 * the running LCN of the previous run, and VCNs count up from 0. Failures trim *runs back to its
 * size on entry. A bad header or a negative length instead stops decoding and keeps the runs
 * decoded so far.
 */
#include "ntfs_data_run.h"

#include "ntfs_bytes.h"
#include "overflow.h"

namespace ntfs {

RunListResult DecodeRunList(const uint8_t* bytes, size_t size, uint64_t extentClusters,
                            std::vector<tagDataRun_Entry>* runs) {
  RunListResult result;
  // Runs already in *runs before the call are kept; fail() trims back to this count.
  const size_t firstRun = runs->size();
  auto fail = [&](RunListStatus status) {
    runs->resize(firstRun);
    result.status = status;
    return result;
  };
  int64_t lcn = 0;
  uint64_t vcn = 0;
  size_t pos = 0;
  while (true) {
    if (pos >= size) return fail(RunListStatus::kNoTerminator);
    const uint8_t header = bytes[pos];
    if (header == 0) return result;
    const unsigned lengthBytes = header & 0x0F;
    const unsigned offsetBytes = header >> 4;
    if (lengthBytes > 8 || offsetBytes > 8) {
      result.status = RunListStatus::kBadHeader;
      result.header = header;
      return result;
    }
    if (!InBounds(pos + 1, lengthBytes + offsetBytes, size)) return fail(RunListStatus::kNoTerminator);
    const uint8_t* field = bytes + pos + 1;
    uint64_t length = 0;
    for (unsigned i = 0; i < lengthBytes; ++i) length |= static_cast<uint64_t>(field[i]) << (8 * i);
    if (static_cast<int64_t>(length) < 0) {
      result.status = RunListStatus::kBadLength;
      result.length = static_cast<int64_t>(length);
      return result;
    }
    if (length == 0) return fail(RunListStatus::kZeroLength);
    field += lengthBytes;
    uint64_t rawOffset = 0;
    for (unsigned i = 0; i < offsetBytes; ++i) rawOffset |= static_cast<uint64_t>(field[i]) << (8 * i);
    int64_t offset = 0;
    if (offsetBytes > 0) {
      const unsigned bits = 8 * offsetBytes;
      // Copies the field's top bit upward: a two-byte 0xF000 becomes -0x1000, so a running LCN of
      // 0x1000 moves back to 0. An eight-byte field already fills 64 bits.
      if (bits < 64 && (rawOffset >> (bits - 1)) & 1) rawOffset |= ~0ull << bits;  // sign-extend
      offset = static_cast<int64_t>(rawOffset);
    }
    int64_t newLcn = 0;
    if (AddOverflows(lcn, offset, &newLcn) || newLcn < 0) return fail(RunListStatus::kNegativeLcn);
    lcn = newLcn;
    uint64_t nextVcn = 0;
    if (!CheckedAdd(vcn, length, &nextVcn) || nextVcn > extentClusters) return fail(RunListStatus::kPastExtent);
    // A run whose last cluster number does not fit in 63 bits cannot be read.
    uint64_t lastLcn = 0;
    if (offsetBytes > 0 && (!CheckedAdd(static_cast<uint64_t>(lcn), length - 1, &lastLcn) ||
                            static_cast<int64_t>(lastLcn) < 0)) {
      return fail(RunListStatus::kNegativeLcn);
    }
    // An offset width of zero marks a sparse run. It is stored with LCN -1 and leaves the running
    // LCN unchanged, so the next run's offset counts from the last run that has clusters.
    runs->push_back({offsetBytes == 0 ? -1 : lcn, length, vcn, nextVcn - 1});
    vcn = nextVcn;
    pos += 1 + lengthBytes + offsetBytes;
  }
}

}  // namespace ntfs
