// CFAT32Volume: a FAT32 volume. It is copied whole: its one run to copy is
// every sector from sector 0; the unit of slot 7 is the sector.
#pragma once

#include <cstdint>

#include "clone_volume.h"

// The boot sector as read from the volume (512 bytes).
struct FAT32_BPB_T {
  uint8_t bytes[512];
};
static_assert(sizeof(FAT32_BPB_T) == 512);

class CFAT32Volume : public CloneVolume {
 public:
  CFAT32Volume();
  ~CFAT32Volume() override;

  bool ReadBpbData(bool viaDisk) override;
  bool ReadBpbData() override;
  uint16_t GetBytesPerSector() override { return m_bytesPerSector; }
  uint8_t GetSectorsPerCluster() override { return m_sectorsPerCluster; }
  uint64_t GetTotalSectors() override { return m_totalSectorsFat; }
  uint32_t GetClusterSize() override { return m_clusterSize; }
  void SetClusterSize(uint32_t clusterSize) override { m_clusterSize = clusterSize; }
  bool ReadDataToBuffer(uint64_t start, uint64_t count, void* buffer) override;
  bool OpenAndReadVolumeInfo(const WCHAR* volName, char letter) override;
  int GetValidBlocks(CSList<tagValid_Cluster>* list, uint32_t* total) override;

 private:
  // Checks the boot sector in m_pBpb (signature, type, geometry) and logs why
  // it is refused.
  bool CheckBootSector();
  // Takes the geometry from m_pBpb.
  void TakeGeometry(bool withTotalSectors);

  FAT32_BPB_T* m_pBpb;
  uint8_t m_sectorsPerCluster = 0;
  uint16_t m_bytesPerSector = 0;
  uint32_t m_clusterSize = 0;
  uint32_t m_totalSectorsFat = 0;
};
