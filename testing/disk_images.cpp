/*
 * Builds and inspects disk image files for tests with outside tools run through RunChecked:
 * mkntfs, ntfscp, mkfs.fat and sfdisk. Each image starts as a sparse file of the requested size
 * that a tool then formats or partitions in place. PlaceVolume and CutVolume move a volume between
 * a whole-disk image and a file of its own with CopyDataRanges, which copies only the input's data
 * ranges. Partition tables on 512-byte sectors come from an sfdisk script; larger sectors get an
 * MBR written directly.
 */
#include "disk_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "command.h"
#include "temp_dir.h"

namespace clonetest {
namespace {

void MakeSparseFile(const std::string& path, uint64_t size) {
  // O_TRUNC drops any old content, so after ftruncate the file is one hole of `size` bytes.
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const int rc = ftruncate(fd, static_cast<off_t>(size));
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot size " + path);
}

// Copies the data of [from, from + length) of `in` to `out` at `to`; the
// input's holes are skipped (they read as zeros and the output keeps its own
// bytes there, as dd conv=sparse does), so large sparse images copy quickly.
bool CopyDataRanges(int in, uint64_t from, uint64_t length, int out, uint64_t to) {
  // Output offsets are shifted by to - from; e.g. from 4096 and to 0 put input byte 5000 at output
  // byte 904.
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> buffer(kChunk);
  const uint64_t end = from + length;
  uint64_t at = from;
  while (at < end) {
    // SEEK_DATA finds the next data at or after `at`; ENXIO means none remains before the end of
    // the file, which counts as success.
    const off_t data = lseek(in, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // no more data
    if (static_cast<uint64_t>(data) >= end) return true;
    // SEEK_HOLE finds where this data run ends; the end of the file always counts as a hole, so a
    // run never extends past it.
    const off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return false;
    const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    for (uint64_t p = static_cast<uint64_t>(data); p < stop;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, stop - p));
      const ssize_t got = pread(in, buffer.data(), n, static_cast<off_t>(p));
      // A read of 0 before `stop`, like an error, fails the copy.
      if (got <= 0) return false;
      if (pwrite(out, buffer.data(), static_cast<size_t>(got), static_cast<off_t>(p - from + to)) != got) return false;
      p += static_cast<uint64_t>(got);
    }
    at = stop;
  }
  return true;
}

}  // namespace

void MakeNtfsImage(const std::string& path, const NtfsOptions& o) {
  MakeSparseFile(path, o.sizeBytes);
  // The sparse file must exist first because mkntfs formats a file in place; the options set the
  // sector and cluster sizes, hidden sectors, geometry and label.
  RunChecked({"mkntfs", "-F", "-f", "-q", "-s", std::to_string(o.sectorSize), "-c", std::to_string(o.clusterSize),
              "-p", std::to_string(o.hiddenSectors), "-S", std::to_string(o.sectorsPerTrack), "-H",
              std::to_string(o.heads), "-L", o.label, path});
}

void NtfsCopyIn(const std::string& image, const std::string& localFile, const std::string& ntfsPath) {
  RunChecked({"ntfscp", "-f", "-q", image, localFile, ntfsPath});
}

// ntfscp copies from a local file, so the bytes are first written to one in a temporary directory.
void NtfsAddFile(const std::string& image, const std::string& ntfsPath, const std::string& bytes) {
  TempDir tmp;
  const std::string local = tmp.File("content");
  if (!WriteFileBytes(local, bytes)) throw std::runtime_error("cannot write " + local);
  NtfsCopyIn(image, local, ntfsPath);
}

void MakeFat32Image(const std::string& path, const Fat32Options& o) {
  MakeSparseFile(path, o.sizeBytes);
  RunChecked({"mkfs.fat", "-F", "32", "-S", std::to_string(o.sectorSize), "-s", std::to_string(o.sectorsPerCluster),
              "-h", std::to_string(o.hiddenSectors), "-n", o.label, path});
}

// sfdisk lays out image files in 512-byte sectors only: an MBR for larger
// sectors is written here (primary partitions only, LBA fields only).
static void WriteMbrEntries(const std::string& path, const std::vector<PartitionPlan>& partitions,
                            uint32_t mbrDiskId) {
  // The disk id sits at byte 440 and the four 16-byte primary entries start at byte 446.
  constexpr size_t kEntriesAt = 446, kEntrySize = 16, kMaxPrimaries = 4;
  if (partitions.size() > kMaxPrimaries) throw std::runtime_error("only primary partitions on large sectors");
  std::string mbr(512, '\0');
  // Only the low 32 bits of a value are stored, least significant byte first.
  const auto put32 = [&](size_t at, uint64_t value) {
    for (int i = 0; i < 4; ++i) mbr[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put32(440, mbrDiskId);
  for (size_t i = 0; i < partitions.size(); ++i) {
    const PartitionPlan& p = partitions[i];
    // No tool lays out these partitions, so each plan must give its own start and size.
    if (p.startSector == 0 || p.sizeSectors == 0) throw std::runtime_error("large-sector plans need start and size");
    const size_t at = kEntriesAt + i * kEntrySize;
    // The type is parsed as hexadecimal; e.g. "83" gives byte 0x83, and an empty type uses "7".
    mbr[at + 4] = static_cast<char>(std::stoul(p.type.empty() ? "7" : p.type, nullptr, 16));
    put32(at + 8, p.startSector);
    put32(at + 12, p.sizeSectors);
  }
  // The closing signature of an MBR sector.
  mbr[510] = static_cast<char>(0x55);
  mbr[511] = static_cast<char>(0xAA);
  // Opened without O_TRUNC, so only the first 512 bytes change and the rest of the image stays as
  // it is.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && pwrite(fd, mbr.data(), mbr.size(), 0) == static_cast<ssize_t>(mbr.size());
  if (fd >= 0) close(fd);
  if (!ok) throw std::runtime_error("cannot write the table of " + path);
}

void MakePartitionedDisk(const std::string& path, uint64_t sizeBytes, PartitionTable table,
                         const std::vector<PartitionPlan>& partitions, uint32_t mbrDiskId, uint32_t sectorSize) {
  MakeSparseFile(path, sizeBytes);
  // For MBR the disk id goes in as a label-id in 8-digit hex, e.g. 0xABCD becomes 0x0000abcd; a
  // start or size of 0 is left out for sfdisk to choose.
  std::string script = table == PartitionTable::Gpt ? "label: gpt\n" : "label: dos\n";
  if (table == PartitionTable::Mbr) {
    char id[16];
    std::snprintf(id, sizeof(id), "0x%08x", mbrDiskId);
    script += std::string("label-id: ") + id + "\n";
  }
  script += "unit: sectors\nsector-size: " + std::to_string(sectorSize) + "\n\n";
  for (const auto& p : partitions) {
    std::string line;
    if (p.startSector) line += "start=" + std::to_string(p.startSector) + ", ";
    if (p.sizeSectors) line += "size=" + std::to_string(p.sizeSectors) + ", ";
    line += "type=" + (p.type.empty() ? std::string(table == PartitionTable::Gpt
                                                         ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
                                                         : "7")
                                      : p.type);
    script += line + "\n";
  }
  if (sectorSize != 512) {
    if (table != PartitionTable::Mbr) throw std::runtime_error("large-sector disks are built with MBR only");
    WriteMbrEntries(path, partitions, mbrDiskId);
    return;
  }
  // The script goes to sfdisk's standard input; --no-reread and --no-tell-kernel keep sfdisk from
  // asking the kernel to reread an image file's table.
  RunChecked({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, script);
}

std::vector<PartitionPlace> ReadPartitions(const std::string& diskImage) {
  const std::string out = RunChecked({"sfdisk", "-J", diskImage});
  std::vector<PartitionPlace> places;
  const auto doc = nlohmann::json::parse(out);
  // Starts and sizes are in sectors, as sfdisk reports them; a partition without type or bootable
  // gets an empty type and false.
  for (const auto& p : doc["partitiontable"]["partitions"])
    places.push_back({p["start"].get<uint64_t>(), p["size"].get<uint64_t>(), p.value("type", std::string()),
                      p.value("bootable", false)});
  return places;
}

// The whole volume file goes to byteOffset; holes in the volume leave the disk image's bytes there
// unchanged.
void PlaceVolume(const std::string& diskImage, const std::string& volumeImage, uint64_t byteOffset) {
  const int in = open(volumeImage.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + volumeImage);
  const off_t size = lseek(in, 0, SEEK_END);
  const int out = open(diskImage.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = out >= 0 && size >= 0 && CopyDataRanges(in, 0, static_cast<uint64_t>(size), out, byteOffset);
  if (out >= 0) close(out);
  close(in);
  if (!ok) throw std::runtime_error("cannot place " + volumeImage + " in " + diskImage);
}

void CutVolume(const std::string& diskImage, uint64_t byteOffset, uint64_t byteLength, const std::string& out) {
  const int in = open(diskImage.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + diskImage);
  const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  // The output is sized first, so a range ending in a hole still gives a file of full length, and
  // its holes read as zeros.
  const bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(byteLength)) == 0 &&
                  CopyDataRanges(in, byteOffset, byteLength, fd, 0);
  if (fd >= 0) close(fd);
  close(in);
  if (!ok) throw std::runtime_error("cannot cut " + out + " from " + diskImage);
}

CommandResult CheckPartition(const std::string& diskImage, const PartitionPlace& place, const std::string& scratch,
                             std::vector<std::string> checker) {
  constexpr uint64_t kSector = 512;
  // Sector numbers are multiplied by 512 whatever the disk's sector size; e.g. start 2048 becomes
  // byte 1048576.
  CutVolume(diskImage, place.startSector * kSector, place.sizeSectors * kSector, scratch);
  // The checker receives the scratch file as its last argument; checker is taken by value, so the
  // caller's vector is left unchanged.
  checker.push_back(scratch);
  return RunCommand(checker);
}

}  // namespace clonetest
