#include "disk_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "command.h"
#include "temp_dir.h"

namespace clonetest {
namespace {

void MakeSparseFile(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const int rc = ftruncate(fd, static_cast<off_t>(size));
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot size " + path);
}

}  // namespace

void MakeNtfsImage(const std::string& path, const NtfsOptions& o) {
  MakeSparseFile(path, o.sizeBytes);
  RunChecked({"mkntfs", "-F", "-f", "-q", "-s", std::to_string(o.sectorSize), "-c", std::to_string(o.clusterSize),
              "-p", std::to_string(o.hiddenSectors), "-S", std::to_string(o.sectorsPerTrack), "-H",
              std::to_string(o.heads), "-L", o.label, path});
}

void NtfsCopyIn(const std::string& image, const std::string& localFile, const std::string& ntfsPath) {
  RunChecked({"ntfscp", "-f", "-q", image, localFile, ntfsPath});
}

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

void MakePartitionedDisk(const std::string& path, uint64_t sizeBytes, PartitionTable table,
                         const std::vector<PartitionSpec>& partitions, uint32_t mbrDiskId) {
  MakeSparseFile(path, sizeBytes);
  std::string script = table == PartitionTable::Gpt ? "label: gpt\n" : "label: dos\n";
  if (table == PartitionTable::Mbr) {
    char id[16];
    std::snprintf(id, sizeof(id), "0x%08x", mbrDiskId);
    script += std::string("label-id: ") + id + "\n";
  }
  script += "unit: sectors\nsector-size: 512\n\n";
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
  RunChecked({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, script);
}

std::vector<PartitionPlace> ReadPartitions(const std::string& diskImage) {
  const std::string out = RunChecked({"sfdisk", "-J", diskImage});
  std::vector<PartitionPlace> places;
  const auto doc = nlohmann::json::parse(out);
  for (const auto& p : doc["partitiontable"]["partitions"])
    places.push_back({p["start"].get<uint64_t>(), p["size"].get<uint64_t>(), p.value("type", std::string()),
                      p.value("bootable", false)});
  return places;
}

void PlaceVolume(const std::string& diskImage, const std::string& volumeImage, uint64_t byteOffset) {
  RunChecked({"dd", "if=" + volumeImage, "of=" + diskImage, "bs=1M", "oflag=seek_bytes",
              "seek=" + std::to_string(byteOffset), "conv=notrunc,sparse", "status=none"});
}

void CutVolume(const std::string& diskImage, uint64_t byteOffset, uint64_t byteLength, const std::string& out) {
  RunChecked({"dd", "if=" + diskImage, "of=" + out, "bs=1M", "iflag=skip_bytes,count_bytes",
              "skip=" + std::to_string(byteOffset), "count=" + std::to_string(byteLength), "conv=sparse",
              "status=none"});
}

}  // namespace clonetest
