// The target volume table from conf.ini's VOLUME_INFO_ lines.
#include "volume_table.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "conf_file.h"
#include "fat32_volume.h"
#include "log_writer.h"
#include "ntfs_volume.h"
#include "partition_table.h"

namespace {

// Filters lines without the underscore, so a line like "VOLUME_INFOX…" still reaches the parser,
// where it is rejected.
constexpr std::string_view kVolumeInfoKey = "VOLUME_INFO";
constexpr std::string_view kVolumeInfoPrefix = "VOLUME_INFO_";
// Recorded as TableStatus only when a disk cannot be opened. No other failure changes it.
constexpr uint32_t kOpenDiskStatus = 2013;

// One decimal number of the line into `value`: digits only, fitting T.
template <class T>
bool NextNumber(std::string_view& text, T* value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Leading spaces and tabs are skipped. A value must be digits only, so "-1" and "+1" fail.
  size_t length = 0;
  while (length < text.size() && text[length] >= '0' && text[length] <= '9') ++length;
  if (length == 0) return false;
  const auto result = std::from_chars(text.data(), text.data() + length, *value);
  // from_chars also fails when the value does not fit T, for example 70000 for a uint16_t field.
  if (result.ec != std::errc() || result.ptr != text.data() + length) return false;
  text.remove_prefix(length);
  // The number must be followed by a space, a tab or the end of the line, so "12a" is rejected.
  return text.empty() || text.front() == ' ' || text.front() == '\t';
}

}  // namespace

CVolumeTable::CVolumeTable(std::string confPath) : m_confPath(std::move(confPath)) {}

bool CVolumeTable::ParseConfVolInfo(const char* line, VolumeInfor& out) {
  if (line == nullptr) {
    LOG_ERROR("confLine is NULL");
    return false;
  }
  std::string_view text(line);
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    LOG_ERROR("strchr find = is NULL");
    return false;
  }
  // The '=' must come right after one character following the prefix. For example,
  // "VOLUME_INFO_E=…" has its '=' at index 13 and gives the letter 'E'.
  if (!text.starts_with(kVolumeInfoPrefix) || equals != kVolumeInfoPrefix.size() + 1 ||
      text[equals - 1] < 'A' || text[equals - 1] > 'Z') {
    LOG_ERROR("A VOLUME_INFO_ line without one drive letter: %s", line);
    return false;
  }
  VolumeInfor v;
  v.letter = text[equals - 1];
  std::string_view numbers = text.substr(equals + 1);
  unsigned fileSystem = 0;
  // The eight numbers are read in this fixed order. Only spaces and tabs may follow them, and the
  // file system code is parsed as unsigned and must not exceed 255.
  if (!NextNumber(numbers, &v.diskNumber) || !NextNumber(numbers, &v.partitionBegin) ||
      !NextNumber(numbers, &v.partitionEnd) || !NextNumber(numbers, &v.partitionNumber) ||
      !NextNumber(numbers, &v.totalSectors) || !NextNumber(numbers, &v.hiddenSectors) ||
      !NextNumber(numbers, &v.sectorsPerTrack) || !NextNumber(numbers, &fileSystem) ||
      numbers.find_first_not_of(" \t") != std::string_view::npos || fileSystem > 0xFF) {
    LOG_ERROR("A VOLUME_INFO_ line with malformed numbers: %s", line);
    return false;
  }
  v.fileSystem = static_cast<int>(fileSystem);
  LOG_INFO(
      "Volume information: disknum=%lu, partitionBegin=%llu bytes, partitionEnd=%llu bytes, partitionNum=%lu, "
      "totalSector=%llu, hiddenSector=%lu, sectorsPerTrack=%hu, filesystem=%d",
      (unsigned long)v.diskNumber, (unsigned long long)v.partitionBegin, (unsigned long long)v.partitionEnd,
      (unsigned long)v.partitionNumber, (unsigned long long)v.totalSectors, (unsigned long)v.hiddenSectors,
      v.sectorsPerTrack, v.fileSystem);
  // `out` is written only when the whole line parsed.
  out = v;
  return true;
}

bool CVolumeTable::BackupConfVolInfo(VolumeInfor& in) {
  std::shared_ptr<CloneVolume> volume;
  // Only these two file system codes produce a volume. Any other code fails the line.
  if (in.fileSystem == CloneVolume::kFsNtfs) {
    volume = std::make_shared<CNTFSVolume>();
  } else if (in.fileSystem == CloneVolume::kFsFat32) {
    volume = std::make_shared<CFAT32Volume>();
  } else {
    LOG_ERROR("Vol file system is neither NTFS, nor FAT32.fileType:%d", in.fileSystem);
    return false;
  }
  volume->m_fileSystemType = static_cast<uint8_t>(in.fileSystem);
  volume->SetVolPathName(in.letter);
  volume->m_totalSectors = in.totalSectors;
  volume->m_hiddenSectors = in.hiddenSectors;
  volume->m_sectorsPerTrack = in.sectorsPerTrack;
  volume->pPartition = new stPartitionInfo;
  volume->pPartition->begin = in.partitionBegin;
  volume->pPartition->end = in.partitionEnd;
  volume->pPartition->diskNumber = in.diskNumber;
  volume->pPartition->partitionNumber = in.partitionNumber;

  // Volumes on the same disk number share a single CHardDisk, which is opened once.
  auto& disk = m_disks[in.diskNumber];
  if (disk == nullptr) disk = std::make_shared<CHardDisk>(in.diskNumber);
  if (disk->GetHandle() == INVALID_HANDLE_VALUE && !disk->OpenDisk()) {
    LOG_ERROR("Open disk: %#x error", in.diskNumber);
    m_tableStatus = kOpenDiskStatus;
    return false;
  }
  volume->pHardDisk = disk;
  // The line must name a partition entry as stored on that disk.
  std::vector<StoredPartition> stored;
  if (!ReadStoredPartitions(*disk, &stored)) {
    LOG_ERROR("The partition table of disk %u cannot be read", in.diskNumber);
    return false;
  }
  bool matched = false;
  // Number, begin and end must all match the same stored entry. For example, a line naming
  // partition 2 at [1048576, 3145728) needs exactly that entry as the second numbered partition.
  for (const auto& p : stored)
    matched |= p.number == in.partitionNumber && p.begin == in.partitionBegin && p.end == in.partitionEnd;
  if (!matched) {
    LOG_ERROR("Volume %c: disk %u has no partition %u at [%llu, %llu)", in.letter, in.diskNumber, in.partitionNumber,
              (unsigned long long)in.partitionBegin, (unsigned long long)in.partitionEnd);
    return false;
  }
  // A damaged table may name a partition that runs past the end of the disk:
  // its last sector must be readable, or the pass would fail half-way.
  const uint32_t sectorSize = disk->GetSectorSize();
  std::vector<uint8_t> last(sectorSize);
  // A partition shorter than one sector is rejected. The check reads the last sector, for example
  // at byte 3145216 for an end of 3145728 with 512-byte sectors.
  if (sectorSize == 0 || in.partitionEnd < in.partitionBegin + sectorSize ||
      !disk->ReadDiskBySector(in.partitionEnd - sectorSize, sectorSize, last.data())) {
    LOG_ERROR("Volume %c: partition %u of disk %u ends past the disk (at %llu)", in.letter, in.partitionNumber,
              in.diskNumber, (unsigned long long)in.partitionEnd);
    return false;
  }
  LOG_INFO("volLetter[%c],diskNum[%d],partitionNum[%d]", in.letter, in.diskNumber, in.partitionNumber);
  // A later line with the same letter replaces the earlier volume.
  m_volumes[in.letter] = volume;
  return true;
}

// The first bad line stops the read. Volumes and disks added from earlier lines stay in the table.
bool CVolumeTable::GetVolumeInfoFromConf() {
  ConfFile conf(m_confPath);
  std::vector<std::string> lines;
  if (!conf.ReadLines(&lines)) {
    LOG_ERROR("Open %s failed.", m_confPath.c_str());
    return false;
  }
  LOG_INFO("Open %s success", m_confPath.c_str());
  for (const std::string& line : lines) {
    if (!std::string_view(line).starts_with(kVolumeInfoKey)) continue;
    LOG_INFO("Got a line for volume information from %s: %s", m_confPath.c_str(), line.c_str());
    VolumeInfor info;
    if (!ParseConfVolInfo(line.c_str(), info)) {
      LOG_ERROR("parse conf.ini volume infor error");
      return false;
    }
    if (!BackupConfVolInfo(info)) {
      LOG_ERROR("backup conf vol error");
      return false;
    }
  }
  return true;
}


void CVolumeTable::PublishTargets() {
  std::lock_guard<std::mutex> guard(m_targetsLock);
  m_targets.clear();
  // The published list holds shared pointers to the same disks as m_disks.
  for (const auto& [number, disk] : m_disks) m_targets.push_back(disk);
}

bool CVolumeTable::FlushTargets() {
  std::vector<std::shared_ptr<CHardDisk>> disks;
  {
    std::lock_guard<std::mutex> guard(m_targetsLock);
    // The list is copied under the lock and flushed outside it, so PublishTargets never waits for
    // a flush to finish.
    disks = m_targets;
  }
  for (const auto& disk : disks) {
    // Stops at the first failure, leaving the remaining disks unflushed.
    if (!disk->Flush()) return false;
  }
  return true;
}

bool CVolumeTable::BindVolume(char letter) {
  auto it = m_volumes.find(letter);
  if (letter < 'A' || letter > 'Z' || it == m_volumes.end()) return false;
  const auto& volume = it->second;
  const int index = letter - 'A';
  m_pVolumeList[index] = volume;
  // The geometry is copied at bind time. OriDataOf returns this copy even if the volume's fields
  // change later.
  m_stOriData[index] = {volume->m_sectorsPerTrack, volume->m_hiddenSectors, volume->m_totalSectors};
  return true;
}

// No range check here: the index must be 0 to 25.
void CVolumeTable::Unbind(int index) { m_pVolumeList[index].reset(); }

void CVolumeTable::UnbindAll() {
  m_stOriData = {};
  for (auto& volume : m_pVolumeList) volume.reset();
}

const std::shared_ptr<CloneVolume>& CVolumeTable::Bound(int index) const {
  // A static empty pointer lets an out-of-range index still return a reference.
  static const std::shared_ptr<CloneVolume> kNone;
  return index >= 0 && index < kLetters ? m_pVolumeList[index] : kNone;
}
