// The reconfiguration of copied volumes for their target partitions: the
// boot sector's geometry and, on NTFS, the allocation bitmap's growth.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bitmap_growth.h"
#include "clone_dst.h"
#include "little_endian.h"
#include "log_writer.h"
#include "ntfs_volume.h"

namespace {

using ull = unsigned long long;

// Sectors smaller than this are refused: every boot-sector offset read here lies within these
// first bytes.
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
constexpr uint32_t kNtfsTotalSectorsAt = 0x28;
constexpr uint64_t kMaxFat32Clusters = 0x0FFFFFF4;
constexpr uint32_t kFsInfoSectorAt = 0x30;
constexpr uint32_t kFsInfoLeadSignature = 0x41615252;
constexpr uint32_t kFsInfoStructSignature = 0x61417272;
constexpr uint32_t kFsInfoStructSignatureAt = 0x1E4;
constexpr uint32_t kFsInfoFreeCountAt = 0x1E8;
// A free count of this value is left as it is by AddFreeClusters.
constexpr uint32_t kFsInfoUnknown = 0xFFFFFFFF;

// The sectors a copied FAT32 volume can address with the FATs it has: past
// them the FAT has no entries for the clusters.
uint64_t Fat32AddressableSectors(const uint8_t* boot) {
  const uint64_t bytesPerSector = byteorder::GetLe16(boot + kBytesPerSectorAt);
  const uint64_t sectorsPerCluster = boot[kSectorsPerClusterAt];
  const uint64_t fatSize = byteorder::GetLe32(boot + kFatSizeAt);
  // Four bytes per FAT32 entry; the first two entries hold no cluster, hence entries - 2 below.
  const uint64_t entries = fatSize * bytesPerSector / 4;  // below 2^44
  // 0 here makes the caller's total 0, below any nonzero copied size, so the boot sector is
  // refused.
  if (entries <= 2 || sectorsPerCluster == 0) return 0;
  const uint64_t clusters = std::min(entries - 2, kMaxFat32Clusters);
  // Example: 512-byte sectors, a 1,000-sector FAT, 2 FATs, 32 reserved sectors and 8 sectors per
  // cluster give 128,000 entries and 127,998 clusters, so 32 + 2,000 + 1,023,984 = 1,026,016
  // sectors.
  return byteorder::GetLe16(boot + kReservedSectorsAt) + boot[kFatCountAt] * fatSize + clusters * sectorsPerCluster;
}

// Data clusters of a FAT32 volume of `total` sectors.
uint64_t Fat32Clusters(const uint8_t* boot, uint64_t total) {
  const uint64_t sectorsPerCluster = boot[kSectorsPerClusterAt];
  const uint64_t meta = byteorder::GetLe16(boot + kReservedSectorsAt) +
                        boot[kFatCountAt] * static_cast<uint64_t>(byteorder::GetLe32(boot + kFatSizeAt));
  // With the geometry above, 1,026,016 sectors give (1,026,016 - 2,032) / 8 = 127,998 clusters; a
  // total at or below the reserved and FAT sectors gives 0.
  return sectorsPerCluster == 0 || total <= meta ? 0 : (total - meta) / sectorsPerCluster;
}

// The FSInfo sector's free count grows with the clusters a larger target
// gives the volume (an unknown count stays unknown); checkers reject a count
// that disagrees with the FAT.
bool AddFreeClusters(CloneVolume* volume, const uint8_t* boot, uint64_t added) {
  const uint32_t sector = byteorder::GetLe16(boot + kFsInfoSectorAt);
  // No growth, no FSInfo sector number, or one outside the reserved area returns true, so the
  // caller still writes the boot sector.
  if (added == 0 || sector == 0 || sector >= byteorder::GetLe16(boot + kReservedSectorsAt)) return true;
  std::vector<uint8_t> info(volume->pHardDisk->GetSectorSize());
  if (!volume->ReadDisk(sector, 1, info.data())) return false;
  // Both signatures must match before the count is touched.
  if (byteorder::GetLe32(info.data()) != kFsInfoLeadSignature ||
      byteorder::GetLe32(info.data() + kFsInfoStructSignatureAt) != kFsInfoStructSignature)
    return true;  // no FSInfo: nothing to keep in step
  const uint32_t free = byteorder::GetLe32(info.data() + kFsInfoFreeCountAt);
  if (free == kFsInfoUnknown) return true;
  // The sum is cut to 32 bits before it is written back.
  byteorder::PutLe32(info.data() + kFsInfoFreeCountAt, static_cast<uint32_t>(free + added));
  return volume->WriteDisk(sector, 1, info.data());
}

}  // namespace

bool CNTFSCloneDst::BindVolume(char letter) {
  auto it = mpVolumes.find(letter);
  // Letters outside A to Z fail even when mpVolumes holds them; the slot is the letter's offset
  // from 'A'.
  if (letter < 'A' || letter > 'Z' || it == mpVolumes.end()) return false;
  const auto& volume = it->second;
  const int index = letter - 'A';
  m_pVolumeList[index] = volume;
  // The volume's sectors per track, hidden sectors and total sectors are saved as the target's
  // geometry; ReconfigBootSector later writes them into the copied boot sector.
  m_stOriData[index] = {volume->m_sectorsPerTrack, volume->m_hiddenSectors, volume->m_totalSectors};
  return true;
}

// The saved target total sectors, checked: not 0, and inside the partition.
static bool TargetSectorsFit(const CloneVolume& volume, const OriData& ori, uint32_t bytesPerSector) {
  const stPartitionInfo* part = volume.pPartition;
  // The partition's bounds are divided by bytes per sector, so they are in bytes: begin 1 MiB and
  // end 101 MiB with 512-byte sectors allow at most 204,800 sectors.
  if (ori.totalSectors == 0 || part == nullptr || part->end <= part->begin || bytesPerSector == 0 ||
      ori.totalSectors > (part->end - part->begin) / bytesPerSector) {
    LOG_ERROR("The target total sectors %llu do not fit the partition", (ull)ori.totalSectors);
    return false;
  }
  return true;
}

bool CNTFSCloneDst::ReconfigDstVolume(char letter, uint32_t index) {
  LOG_INFO(">>ReconfigDstVolume");
  // For NTFS the bitmap grows first; a failure there leaves the boot sector unwritten.
  if (index >= kLetters || m_pVolumeList[index] == nullptr) return false;
  if (m_pVolumeList[index]->m_fileSystemType == CloneVolume::kFsNtfs && !ReconfigBitmapFileRecord(letter, index))
    return false;
  if (!ReconfigBootSector(index)) return false;
  LOG_INFO("<<ReconfigDstVolume");
  return true;
}

bool CNTFSCloneDst::ReconfigBootSector(uint32_t index) {
  LOG_INFO(">>ReconfigBootSector");
  CloneVolume* volume = index < kLetters ? m_pVolumeList[index].get() : nullptr;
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
  const OriData& ori = m_stOriData[index];
  const uint32_t bytesPerSector = byteorder::GetLe16(boot + kBytesPerSectorAt);
  // Checked against the copied boot sector's bytes per sector.
  if (!TargetSectorsFit(*volume, ori, bytesPerSector)) return false;
  if (volume->m_fileSystemType == CloneVolume::kFsNtfs) {
    // Bytes 3 to 10 must hold the NTFS signature padded with spaces, so a non-NTFS copy is never
    // patched.
    if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) {
      LOG_ERROR("The copied boot sector is not NTFS");
      return false;
    }
    const uint64_t copied = byteorder::GetLe64(boot + kNtfsTotalSectorsAt);
    LOG_INFO("Src dwHiddenSetors=%#x ullTotalSectors=%#llX dwSectorsPerTrack=%#x",
             byteorder::GetLe32(boot + kHiddenSectorsAt), (ull)copied, byteorder::GetLe16(boot + kSectorsPerTrackAt));
    // Only an equal or larger target passes; an equal one leaves the size unchanged.
    if (ori.totalSectors < copied) {
      LOG_ERROR("The target partition (%llu sectors) is smaller than the copied volume (%llu)", (ull)ori.totalSectors,
                (ull)copied);
      return false;
    }
    byteorder::PutLe64(boot + kNtfsTotalSectorsAt, ori.totalSectors);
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
    // Example: a 2,000,000-sector target with the geometry above gives a total of 1,026,016
    // through the addressable limit; the 32-bit cap bounds the cast below.
    if (total < copied) {
      LOG_ERROR("The target partition (%llu sectors) is smaller than the copied volume (%llu)", (ull)total,
                (ull)copied);
      return false;
    }
    // The 16-bit count is cleared, so the 32-bit one written next is the one read.
    byteorder::PutLe16(boot + kFatTotalSectors16At, 0);
    byteorder::PutLe32(boot + kFatTotalSectorsAt, static_cast<uint32_t>(total));
    // FSInfo is touched only when the disk's sector size equals the BPB's, so its offsets index
    // the buffer read with the disk's size; a mismatch is logged as an FSInfo error. Since the
    // total is at least the copied size, the difference never goes below 0: a total of 1,026,016
    // and a copied size of 826,016 add 127,998 - 102,998 = 25,000 free clusters. FSInfo is written
    // before the boot sector.
    if (sectorSize != bytesPerSector ||
        !AddFreeClusters(volume, boot, Fat32Clusters(boot, total) - Fat32Clusters(boot, copied))) {
      LOG_ERROR("Write [%c] FSInfo error", volume->GetVolPathName());
      return false;
    }
  } else {
    LOG_ERROR("vol fileSystem is neither NTFS,nor Fat32.");
    return false;
  }
  // Both file systems take the saved geometry at the same two offsets.
  byteorder::PutLe16(boot + kSectorsPerTrackAt, ori.sectorsPerTrack);
  byteorder::PutLe32(boot + kHiddenSectorsAt, ori.hiddenSectors);
  LOG_INFO("Restore dwHiddenSetors=%#x ullTotalSectors=%#llX dwSectorsPerTrack=%#x", ori.hiddenSectors,
           (ull)ori.totalSectors, ori.sectorsPerTrack);
  if (!volume->WriteDisk(0, 1, boot)) {
    LOG_ERROR("Write [%c] BootSector error", volume->GetVolPathName());
    return false;
  }
  LOG_INFO("<<ReconfigBootSector");
  return true;
}

bool CNTFSCloneDst::ReconfigBitmapFileRecord(char letter, uint32_t index) {
  LOG_INFO("Reconfiging bitmap file record of valume %c, %lu", letter, (unsigned long)index);
  // A volume that is not a CNTFSVolume fails here like an empty slot.
  auto* volume = index < kLetters ? dynamic_cast<CNTFSVolume*>(m_pVolumeList[index].get()) : nullptr;
  if (volume == nullptr) {
    LOG_ERROR("&m_stOriData[%d]=%#x, &m_pVolumeList[%d]=%#x", index, 0u, index, 0u);
    return false;
  }
  const OriData& ori = m_stOriData[index];
  LOG_INFO("The amount of total sectors in volume %c is %#llX[%llu] ", letter, (ull)ori.totalSectors,
           (ull)ori.totalSectors);
  if (!volume->ReadBpbData(true)) {
    LOG_ERROR("ReadBpbData Error!");
    return false;
  }
  if (!TargetSectorsFit(*volume, ori, volume->GetBytesPerSector())) return false;
  // As for the boot sector, only a target at least as large as the copied volume passes.
  if (ori.totalSectors < volume->GetTotalSectors()) {
    LOG_ERROR("The target partition (%llu sectors) is smaller than the copied volume (%llu)", (ull)ori.totalSectors,
              (ull)volume->GetTotalSectors());
    return false;
  }
  if (!volume->GetBitmapFileRecord()) {
    LOG_ERROR("GetBitmapFileRecord Error!");
    return false;
  }
  const auto outcome = bitmap_growth::GrowBitmap(volume, ori.totalSectors);
  // Only kRefused and kFailed fail the step; every other outcome of GrowBitmap counts as success.
  if (outcome == bitmap_growth::Outcome::kRefused || outcome == bitmap_growth::Outcome::kFailed) return false;
  LOG_INFO("<<ReconfigBitmapFileRecord");
  return true;
}
