// NTFS test helpers: the geometry of an image, the used-cluster runs that
// ntfs-3g's own copy of the allocation bitmap gives, MFT records built or
// rewritten in place (with the update-sequence fix-up), and rewrites of the
// $Bitmap's data layout that keep its bytes: one run split in two places, or
// the data spread over extension records through an attribute list.
// Every helper throws std::runtime_error when the image does not fit it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace clonetest {

struct NtfsGeometry {
  uint32_t bytesPerSector = 0;
  uint32_t clusterSize = 0;
  uint32_t recordSize = 0;
  uint64_t totalSectors = 0;
  uint64_t clusters = 0;  // whole clusters of the total sectors
  uint64_t mftOffset = 0;
};
NtfsGeometry ReadNtfsGeometry(const std::string& image);

// {start, count} runs of set bits of `ntfscat -i 6`, cut at the last cluster.
std::vector<std::pair<uint64_t, uint64_t>> NtfsUsedRunsFromNtfscat(const std::string& image);

// One attribute of a record being built.
struct NtfsAttrLayout {
  uint32_t type = 0;
  std::vector<uint8_t> value;  // resident value
  bool nonResident = false;
  uint64_t startVcn = 0, lastVcn = 0;
  uint64_t allocatedSize = 0, dataSize = 0, initializedSize = 0;
  std::vector<uint8_t> runList;  // mapping pairs, terminator included
  uint16_t id = 0;
};

// A complete record of g.recordSize bytes with the fix-up applied (stride
// ends replaced by the update sequence number); its sequence number is 1.
// baseReference: the base record's file reference (with its sequence number
// in the top 16 bits), 0 for a base record.
std::vector<uint8_t> BuildNtfsRecord(const NtfsGeometry& g, uint32_t recordNumber, uint64_t baseReference,
                                     const std::vector<NtfsAttrLayout>& attrs, uint16_t usn = 0x0101);
// Reads record n (fix-up undone) / writes it back (fix-up applied).
std::vector<uint8_t> ReadNtfsRecord(const std::string& image, uint64_t n);
void WriteNtfsRecord(const std::string& image, uint64_t n, std::vector<uint8_t> record);
// The attributes of a fixed-up record as layouts (values and run lists kept).
std::vector<NtfsAttrLayout> ParseNtfsRecordAttrs(const std::vector<uint8_t>& record);

// Mapping pairs for the given {lcn, count} runs (absolute LCNs).
std::vector<uint8_t> EncodeRunList(const std::vector<std::pair<uint64_t, uint64_t>>& runs);
// The single {lcn, count} run of the $Bitmap's $DATA.
std::pair<uint64_t, uint64_t> NtfsBitmapRun(const std::string& image);

// Rewrites the run list of the $Bitmap's $DATA in record 6 to the given
// {lcn, count} runs (its last VCN follows them); the bitmap's bytes are not
// moved.
void NtfsSetBitmapRuns(const std::string& image, const std::vector<std::pair<uint64_t, uint64_t>>& runs);
// Moves the second half of the $Bitmap's clusters to free clusters near the
// end of the volume and rewrites its run list as two runs; the bitmap keeps
// its bytes, except that it now also marks its new clusters used.
void NtfsSplitBitmapRun(const std::string& image);
// Splits the $Bitmap's $DATA into two extents: record 6 keeps the first and
// gets an attribute list naming extension record 16, which holds the second.
void NtfsBitmapViaAttributeList(const std::string& image);

// Reads/writes raw bytes of an image file.
std::vector<uint8_t> ReadImageBytes(const std::string& image, uint64_t offset, uint64_t length);
void WriteImageBytes(const std::string& image, uint64_t offset, const std::vector<uint8_t>& bytes);

}  // namespace clonetest
