// The reconfiguration of copied volumes for their target partitions: the
// boot sector's geometry and, on NTFS, the allocation bitmap's growth.
#include "volume_reconfig.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "bitmap_growth.h"
#include "little_endian.h"
#include "log_writer.h"
#include "ntfs_layout.h"
#include "ntfs_volume.h"
#include "reconfig_writer.h"

namespace {

using ull = unsigned long long;

constexpr uint32_t kBootSectorSize = 512;
constexpr uint32_t kBytesPerSectorAt = 0x0B;
constexpr uint32_t kSectorsPerClusterAt = 0x0D;
constexpr uint32_t kReservedSectorsAt = 0x0E;
constexpr uint32_t kFatCountAt = 0x10;
constexpr uint32_t kSectorsPerTrackAt = 0x18;
constexpr uint32_t kHiddenSectorsAt = 0x1C;
constexpr uint32_t kFatTotalSectorsAt = 0x20;
constexpr uint32_t kFatTotalSectors16At = 0x13;  // used instead when not 0 (small volumes)
constexpr uint32_t kFatSizeAt = 0x24;
constexpr uint64_t kMaxFat32Clusters = 0x0FFFFFF4;
constexpr uint32_t kFsInfoSectorAt = 0x30;
constexpr uint32_t kFsInfoLeadSignature = 0x41615252;
constexpr uint32_t kFsInfoStructSignature = 0x61417272;
constexpr uint32_t kFsInfoStructSignatureAt = 0x1E4;
constexpr uint32_t kFsInfoFreeCountAt = 0x1E8;
constexpr uint32_t kFsInfoUnknown = 0xFFFFFFFF;

// The sectors a copied FAT32 volume can address with the FATs it has: past
// them the FAT has no entries for the clusters.
uint64_t Fat32AddressableSectors(const uint8_t* boot) {
  const uint64_t bytesPerSector = byteorder::GetLe16(boot + kBytesPerSectorAt);
  const uint64_t sectorsPerCluster = boot[kSectorsPerClusterAt];
  const uint64_t fatSize = byteorder::GetLe32(boot + kFatSizeAt);
  const uint64_t entries = fatSize * bytesPerSector / 4;  // below 2^44
  if (entries <= 2 || sectorsPerCluster == 0) return 0;
  const uint64_t clusters = std::min(entries - 2, kMaxFat32Clusters);
  return byteorder::GetLe16(boot + kReservedSectorsAt) + boot[kFatCountAt] * fatSize + clusters * sectorsPerCluster;
}

// Data clusters of a FAT32 volume of `total` sectors.
uint64_t Fat32Clusters(const uint8_t* boot, uint64_t total) {
  const uint64_t sectorsPerCluster = boot[kSectorsPerClusterAt];
  const uint64_t meta = byteorder::GetLe16(boot + kReservedSectorsAt) +
                        boot[kFatCountAt] * static_cast<uint64_t>(byteorder::GetLe32(boot + kFatSizeAt));
  return sectorsPerCluster == 0 || total <= meta ? 0 : (total - meta) / sectorsPerCluster;
}

constexpr uint32_t kFatEntryMask = 0x0FFFFFFF;
constexpr uint32_t kFatFirstCluster = 2;
constexpr uint32_t kFatReadSectors = 2048;

// Free clusters of a FAT32 volume of `clusters` data clusters, counted in its
// first FAT; none when the FAT cannot be read.
std::optional<uint64_t> Fat32FreeClusters(CloneVolume* volume, const uint8_t* boot, uint64_t clusters) {
  const uint32_t sectorSize = volume->pHardDisk->GetSectorSize();
  const uint64_t entries = clusters + kFatFirstCluster;
  const uint64_t sectors = (entries * 4 + sectorSize - 1) / sectorSize;
  if (sectors > byteorder::GetLe32(boot + kFatSizeAt)) return std::nullopt;
  std::vector<uint8_t> buffer(static_cast<size_t>(kFatReadSectors) * sectorSize);
  uint64_t free = 0;
  uint64_t entry = 0;
  for (uint64_t done = 0; done < sectors;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kFatReadSectors, sectors - done));
    if (!volume->ReadDisk(byteorder::GetLe16(boot + kReservedSectorsAt) + done, n, buffer.data())) return std::nullopt;
    for (uint64_t i = 0; i < uint64_t{n} * sectorSize / 4 && entry < entries; ++i, ++entry)
      if (entry >= kFatFirstCluster && (byteorder::GetLe32(buffer.data() + 4 * i) & kFatEntryMask) == 0) ++free;
    done += n;
  }
  return free;
}

// The FSInfo sector's free count as the FAT gives it for `clusters` data
// clusters (an unknown count stays unknown): counted, not added to, so that
// a restore that stopped before its boot sector write does not add the
// clusters twice; checkers reject a count that disagrees with the FAT.
// Written (and flushed) before the boot sector that commits the new size.
bool SyncFreeCount(CloneVolume* volume, const uint8_t* boot, uint64_t clusters, ReconfigWriter& writer) {
  const uint32_t sector = byteorder::GetLe16(boot + kFsInfoSectorAt);
  if (sector == 0 || sector >= byteorder::GetLe16(boot + kReservedSectorsAt)) return true;
  std::vector<uint8_t> info(volume->pHardDisk->GetSectorSize());
  if (!volume->ReadDisk(sector, 1, info.data())) return false;
  if (byteorder::GetLe32(info.data()) != kFsInfoLeadSignature ||
      byteorder::GetLe32(info.data() + kFsInfoStructSignatureAt) != kFsInfoStructSignature)
    return true;  // no FSInfo: nothing to keep in step
  if (byteorder::GetLe32(info.data() + kFsInfoFreeCountAt) == kFsInfoUnknown) return true;
  const auto free = Fat32FreeClusters(volume, boot, clusters);
  if (!free) return false;
  if (byteorder::GetLe32(info.data() + kFsInfoFreeCountAt) == *free) return true;
  byteorder::PutLe32(info.data() + kFsInfoFreeCountAt, static_cast<uint32_t>(*free));
  return writer.Write(volume, sector, 1, info.data()) && writer.Flush(volume);
}

// Writes `sector` at `at` unless it is there already, then flushes.
bool WriteSectorIfChanged(CloneVolume* volume, uint64_t at, const uint8_t* sector, ReconfigWriter& writer) {
  std::vector<uint8_t> now(volume->pHardDisk->GetSectorSize());
  if (!volume->ReadDisk(at, 1, now.data())) return false;
  if (std::memcmp(now.data(), sector, now.size()) == 0) return true;
  return writer.Write(volume, at, 1, sector) && writer.Flush(volume);
}

}  // namespace

// The saved target total sectors, checked: not 0, and inside the partition.
static bool TargetSectorsFit(const CloneVolume& volume, const OriData& ori, uint32_t bytesPerSector) {
  const stPartitionInfo* part = volume.pPartition;
  if (ori.totalSectors == 0 || part == nullptr || part->end <= part->begin || bytesPerSector == 0 ||
      ori.totalSectors > (part->end - part->begin) / bytesPerSector) {
    LOG_ERROR("The target total sectors %llu do not fit the partition", (ull)ori.totalSectors);
    return false;
  }
  return true;
}

CVolumeReconfig::ReconfigResult CVolumeReconfig::ReconfigOutcome(char letter) const {
  return letter >= 'A' && letter <= 'Z' ? m_reconfigResult[letter - 'A'] : ReconfigResult::kNotRun;
}

bool CVolumeReconfig::ReconfigDstVolume(char letter, uint32_t index) {
  LOG_INFO(">>ReconfigDstVolume");
  if (index >= CVolumeTable::kLetters || m_table.Bound(static_cast<int>(index)) == nullptr) return false;
  m_reconfigResult[index] = ReconfigResult::kFailed;
  if (m_table.Bound(static_cast<int>(index))->m_fileSystemType == CloneVolume::kFsNtfs && !ReconfigBitmapFileRecord(letter, index))
    return false;
  if (!ReconfigBootSector(index)) return false;
  m_reconfigResult[index] = ReconfigResult::kDone;
  LOG_INFO("<<ReconfigDstVolume");
  return true;
}

ReconfigWriter CVolumeReconfig::NewReconfigWriter() const {
  return ReconfigWriter(m_reconfigWriteLimit < 0 ? -1 : std::max(0, m_reconfigWriteLimit - m_reconfigWrites));
}

bool CVolumeReconfig::ReconfigBootSector(uint32_t index) {
  LOG_INFO(">>ReconfigBootSector");
  CloneVolume* volume = m_table.Bound(static_cast<int>(index)).get();
  if (volume == nullptr || volume->pHardDisk == nullptr) {
    LOG_ERROR("curVol == NULL");
    return false;
  }
  const uint32_t sectorSize = volume->pHardDisk->GetSectorSize();
  if (sectorSize < kBootSectorSize) {
    LOG_ERROR("curVol->pHardDisk->sectorSize <= 0");
    return false;
  }
  std::vector<uint8_t> sector(sectorSize);
  if (!volume->ReadDisk(0, 1, sector.data())) {
    LOG_ERROR("Read [%c] BootSector error", volume->GetVolPathName());
    return false;
  }
  uint8_t* boot = sector.data();
  const OriData& ori = m_table.OriDataOf(static_cast<int>(index));
  const uint32_t bytesPerSector = byteorder::GetLe16(boot + kBytesPerSectorAt);
  if (!TargetSectorsFit(*volume, ori, bytesPerSector)) return false;
  ReconfigWriter writer = NewReconfigWriter();
  bool ok = true;
  if (volume->m_fileSystemType == CloneVolume::kFsNtfs) {
    if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) {
      LOG_ERROR("The copied boot sector is not NTFS");
      return false;
    }
    const uint64_t copied = byteorder::GetLe64(boot + ntfs::boot::kTotalSectors);
    LOG_INFO("Src dwHiddenSetors=%#x ullTotalSectors=%#llX dwSectorsPerTrack=%#x",
             byteorder::GetLe32(boot + kHiddenSectorsAt), (ull)copied, byteorder::GetLe16(boot + kSectorsPerTrackAt));
    if (ori.totalSectors < copied) {
      LOG_ERROR("The target partition (%llu sectors) is smaller than the copied volume (%llu)", (ull)ori.totalSectors,
                (ull)copied);
      return false;
    }
    byteorder::PutLe64(boot + ntfs::boot::kTotalSectors, ori.totalSectors);
  } else if (volume->m_fileSystemType == CloneVolume::kFsFat32) {
    if (std::memcmp(boot + 0x52, "FAT32", 5) != 0) {
      LOG_ERROR("The copied boot sector is not FAT32");
      return false;
    }
    const uint16_t copied16 = byteorder::GetLe16(boot + kFatTotalSectors16At);
    const uint64_t copied = copied16 != 0 ? copied16 : byteorder::GetLe32(boot + kFatTotalSectorsAt);
    LOG_INFO("Src dwHiddenSetors=%#x ullTotalSectors=%#llX dwSectorsPerTrack=%#x",
             byteorder::GetLe32(boot + kHiddenSectorsAt), (ull)copied, byteorder::GetLe16(boot + kSectorsPerTrackAt));
    // The copied FATs address only so many clusters: the rest of a larger
    // partition stays unused.
    const uint64_t total = std::min({ori.totalSectors, Fat32AddressableSectors(boot), uint64_t{UINT32_MAX}});
    if (total < copied) {
      LOG_ERROR("The target partition (%llu sectors) is smaller than the copied volume (%llu)", (ull)total,
                (ull)copied);
      return false;
    }
    byteorder::PutLe16(boot + kFatTotalSectors16At, 0);
    byteorder::PutLe32(boot + kFatTotalSectorsAt, static_cast<uint32_t>(total));
    ok = sectorSize == bytesPerSector && SyncFreeCount(volume, boot, Fat32Clusters(boot, total), writer);
    if (!ok) LOG_ERROR("Write [%c] FSInfo error", volume->GetVolPathName());
  } else {
    LOG_ERROR("vol fileSystem is neither NTFS,nor Fat32.");
    return false;
  }
  if (ok) {
    byteorder::PutLe16(boot + kSectorsPerTrackAt, ori.sectorsPerTrack);
    byteorder::PutLe32(boot + kHiddenSectorsAt, ori.hiddenSectors);
    LOG_INFO("Restore dwHiddenSetors=%#x ullTotalSectors=%#llX dwSectorsPerTrack=%#x", ori.hiddenSectors,
             (ull)ori.totalSectors, ori.sectorsPerTrack);
    // Sector 0 commits the target size: the last write that depends on others.
    ok = WriteSectorIfChanged(volume, 0, boot, writer);
    if (!ok) LOG_ERROR("Write [%c] BootSector error", volume->GetVolPathName());
  }
  // NTFS keeps a backup of its boot sector in the sector after the volume's
  // last: the same sector there, for the new size, so that a repair from the
  // backup finds the copied volume.
  const uint64_t backup = ori.totalSectors;
  if (ok && volume->m_fileSystemType == CloneVolume::kFsNtfs) {
    if (sectorSize == bytesPerSector && (backup + 1) * sectorSize <= volume->pPartition->end - volume->pPartition->begin) {
      LOG_INFO("Write the backup boot sector at sector %llu", (ull)backup);
      ok = WriteSectorIfChanged(volume, backup, boot, writer);
      if (!ok) LOG_ERROR("Write [%c] backup BootSector error", volume->GetVolPathName());
    } else {
      LOG_INFO("No room for the backup boot sector past sector %llu: not written", (ull)backup);
    }
  }
  m_reconfigWrites += writer.writes();
  if (!ok) return false;
  LOG_INFO("<<ReconfigBootSector");
  return true;
}

bool CVolumeReconfig::ReconfigBitmapFileRecord(char letter, uint32_t index) {
  LOG_INFO("Reconfiging bitmap file record of valume %c, %lu", letter, (unsigned long)index);
  const bool inRange = index < CVolumeTable::kLetters;
  auto* volume = dynamic_cast<CNTFSVolume*>(m_table.Bound(static_cast<int>(index)).get());
  if (volume == nullptr) {
    LOG_ERROR("&m_stOriData[%d]=%#x, &m_pVolumeList[%d]=%#x", index,
              inRange ? static_cast<unsigned>(reinterpret_cast<uintptr_t>(&m_table.OriDataOf(static_cast<int>(index))))
                      : 0u,
              index, inRange ? static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_table.Bound(static_cast<int>(index)).get())) : 0u);
    return false;
  }
  const OriData& ori = m_table.OriDataOf(static_cast<int>(index));
  LOG_INFO("The amount of total sectors in volume %c is %#llX[%llu] ", letter, (ull)ori.totalSectors,
           (ull)ori.totalSectors);
  if (!volume->ReadBpbData(true)) {
    LOG_ERROR("ReadBpbData Error!");
    return false;
  }
  if (!TargetSectorsFit(*volume, ori, volume->GetBytesPerSector())) return false;
  if (ori.totalSectors < volume->GetTotalSectors()) {
    LOG_ERROR("The target partition (%llu sectors) is smaller than the copied volume (%llu)", (ull)ori.totalSectors,
              (ull)volume->GetTotalSectors());
    return false;
  }
  // Record 6 may still be the source's (a later pass sent it again after the
  // boot sector got the target size): its size is checked against the
  // copy's clusters with the rest of it.
  if (!volume->GetBitmapFileRecord(0)) {
    LOG_ERROR("GetBitmapFileRecord Error!");
    return false;
  }
  ReconfigWriter writer = NewReconfigWriter();
  const auto outcome = bitmap_growth::ReconfigureBitmap(volume, ori.totalSectors, writer);
  m_reconfigWrites += writer.writes();
  if (outcome == bitmap_growth::Outcome::kRefused || outcome == bitmap_growth::Outcome::kFailed) return false;
  LOG_INFO("<<ReconfigBitmapFileRecord");
  return true;
}
