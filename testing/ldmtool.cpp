/*
 * Runs ldmtool over disk images and turns its answers into byte ranges and volume contents.
 * Ldmtool cuts the JSON out of one run's output, LdmtoolVolumeOf chains scan and show commands to
 * map a volume onto the images, and AssembleStripedVolume reads the volume back through that map.
 */
#include "ldmtool.h"

#include <stdexcept>

#include "command.h"
#include "temp_dir.h"

namespace clonetest {

namespace {
constexpr uint64_t kSector = 512;  // ldmtool counts in sectors of the images
}

nlohmann::json Ldmtool(const std::vector<std::string>& images, const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"ldmtool"};
  for (const auto& image : images) argv.insert(argv.end(), {"-d", image});
  argv.insert(argv.end(), command.begin(), command.end());
  const auto result = RunCommand(argv);
  const std::string& out = result.output;
  if (result.exitCode != 0) throw std::runtime_error("ldmtool failed: " + out);
  // The answer begins on the first line that opens a JSON value.
  size_t begin = !out.empty() && (out[0] == '{' || out[0] == '[') ? 0 : std::string::npos;
  for (size_t at = out.find('\n'); begin == std::string::npos && at != std::string::npos; at = out.find('\n', at + 1))
    if (at + 1 < out.size() && (out[at + 1] == '{' || out[at + 1] == '[')) begin = at + 1;
  // The last closing brace or bracket ends the answer, so trailing text holding neither character
  // is dropped.
  const size_t end = out.find_last_of("}]");
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    throw std::runtime_error("no JSON from ldmtool: " + out);
  return nlohmann::json::parse(out.substr(begin, end + 1 - begin));
}

LdmtoolVolume LdmtoolVolumeOf(const std::vector<std::string>& images, const std::string& guid) {
  std::vector<std::string> scan = {"scan"};
  scan.insert(scan.end(), images.begin(), images.end());
  // scan takes the images as plain arguments rather than after -d and answers with an array; it
  // must hold exactly one group, whose identifier the show commands below reuse.
  const auto groups = Ldmtool({}, scan);
  if (!groups.is_array() || groups.size() != 1) throw std::runtime_error("ldmtool found no one disk group: " + groups.dump());
  const std::string group = groups[0];
  const auto dg = Ldmtool(images, {"show", "diskgroup", group});
  // Volumes are shown one by one until one's guid equals the argument as an exact string.
  for (const std::string name : dg["volumes"]) {
    const auto volume = Ldmtool(images, {"show", "volume", group, name});
    if (volume["guid"] != guid) continue;
    LdmtoolVolume out;
    out.type = volume["type"];
    out.sizeBytes = volume["size"].get<uint64_t>() * kSector;
    out.chunkBytes = volume["chunk-size"].get<uint64_t>() * kSector;
    for (const std::string partitionName : volume["partitions"]) {
      const auto partition = Ldmtool(images, {"show", "partition", group, partitionName});
      const auto disk = Ldmtool(images, {"show", "disk", group, partition["disk"]});
      // The disk's device path must equal one of the caller's image strings exactly for its index
      // to be found.
      size_t image = 0;
      while (image < images.size() && images[image] != disk["device"].get<std::string>()) ++image;
      if (image == images.size()) throw std::runtime_error("ldmtool's disk is no image: " + disk.dump());
      // Both values are sectors: a data start of 2048 and a partition start of 100 give byte
      // offset 2148 * 512 = 1,099,776.
      const uint64_t start = disk["data-start"].get<uint64_t>() + partition["start"].get<uint64_t>();
      out.partitions.push_back({image, start * kSector, partition["size"].get<uint64_t>() * kSector});
    }
    return out;
  }
  throw std::runtime_error("ldmtool shows no volume " + guid);
}

std::string AssembleStripedVolume(const std::vector<std::string>& images, const LdmtoolVolume& volume) {
  const bool raid5 = volume.type == "RAID5";
  if (!raid5 && volume.type != "striped") throw std::runtime_error("not a striped or RAID-5 volume: " + volume.type);
  std::vector<std::string> disks;
  for (const auto& image : images) disks.push_back(ReadFileBytes(image));
  const uint64_t s = volume.chunkBytes;
  const uint64_t d = volume.partitions.size();
  const uint64_t dataColumns = raid5 ? d - 1 : d;
  if (s == 0 || dataColumns == 0) throw std::runtime_error("no stripe");
  std::string out;
  for (uint64_t unit = 0; unit * s < volume.sizeBytes; ++unit) {
    const uint64_t row = unit / dataColumns;
    // With d = 3, RAID-5 rows 0, 1 and 2 put their two data units in columns 0,1, then 2,0, then
    // 1,2, so parity falls in columns 2, 1 and 0.
    const uint64_t column = raid5 ? (unit % dataColumns + d - row % d) % d : unit % d;
    const LdmtoolPiece& piece = volume.partitions[column];
    // The piece must hold the whole row; with s = 65536, row 3 needs 262,144 bytes.
    if ((row + 1) * s > piece.length) throw std::runtime_error("a column is shorter than the volume needs");
    out += disks.at(piece.image).substr(piece.offset + row * s, s);
  }
  return out.substr(0, volume.sizeBytes);
}

}  // namespace clonetest
