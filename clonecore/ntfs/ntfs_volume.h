// CNTFSVolume: the NTFS form of CloneVolume. It reads the boot sector, finds
// the extents of the allocation bitmap ($Bitmap, record 6) and turns the
// bitmap into the runs of used clusters. The engine reads through the volume
// handle; the receiver, with no handle open, reads through the shared disk
// at the partition's place, never outside the partition.
//
// Used by one thread at a time; no locking.
#pragma once

#include <cstdint>
#include <vector>

#include "bitmap_scan.h"
#include "clone_volume.h"
#include "ntfs_attributes.h"
#include "ntfs_file_record.h"
#include "slist.h"

constexpr uint64_t MFT_IDX_BITMAP = 6;

class CNTFSVolume : public CloneVolume {
 public:
  static constexpr uint32_t kBootSectorSize = 512;
  // The most clusters a volume may have: run counts and totals are 32-bit.
  static constexpr uint64_t kMaxClusters = 0xFFFFFFFFull;

  CNTFSVolume();
  ~CNTFSVolume() override;

  // Slots 0 to 9, in the CloneVolume order.
  bool ReadBpbData(bool viaDisk) override;
  bool ReadBpbData() override;
  uint16_t GetBytesPerSector() override { return m_bytesPerSector; }
  uint8_t GetSectorsPerCluster() override { return m_sectorsPerCluster; }
  uint64_t GetTotalSectors() override { return m_bootTotalSectors; }
  uint32_t GetClusterSize() override { return m_clusterSize; }
  void SetClusterSize(uint32_t clusterSize) override { m_clusterSize = clusterSize; }
  // count clusters from cluster start.
  bool ReadDataToBuffer(uint64_t start, uint64_t count, void* buffer) override;
  bool OpenAndReadVolumeInfo(const WCHAR* volName, char letter) override;
  // Appends the runs of used clusters, ascending, and their total: 2 done,
  // 1 no memory (scan buffer or a run that could not be appended), 0 error.
  int GetValidBlocks(CSList<tagValid_Cluster>* list, uint32_t* total) override;

  // Reads the $Bitmap record and fills the extent list with its
  // non-resident $DATA extents. The record must be record 6 (where the
  // record stores its number) and its data must cover the bitmap of
  // `clusters` clusters: at least ceil(clusters / 8) bytes rounded up to 8
  // (a volume shrunk by Windows may keep a larger one; the bits past the
  // last cluster are never taken). The first form expects the volume's own
  // clusters (GetClusterCount); a caller that rewrote the bitmap for another
  // cluster count names that count.
  bool GetBitmapFileRecord();
  bool GetBitmapFileRecord(uint64_t clusters);
  // The $Bitmap's $DATA extents (owned by the $Bitmap record).
  CSList<CAttrBase>& GetBitmapExtents() { return m_bitmapExtents; }
  CFileRecord* GetBitmapRecord() { return m_bitmapRecord; }

  // Checks a 512-byte boot sector and takes its geometry. False (fields
  // unchanged) for anything but a sane NTFS boot sector, or one whose
  // clusters do not fit in availableBytes (the volume's or partition's
  // length; UINT64_MAX when unknown).
  bool ParseBootSector(const uint8_t* sector, uint64_t availableBytes = UINT64_MAX);

  uint32_t GetFileRecordSize() const { return m_fileRecordSize; }
  uint32_t GetIndexRecordSize() const { return m_indexRecordSize; }
  uint64_t GetMftOffset() const { return m_mftOffset; }
  // Volume clusters (whole clusters of the total sectors).
  uint64_t GetClusterCount() const;
  // Byte size of the $Bitmap's data for a volume of `clusters` clusters.
  static uint64_t BitmapBytesFor(uint64_t clusters) { return (clusters + 63) / 64 * 8; }

  // Reads length bytes at byte offset of the volume: through the volume
  // handle when it is open, else through the shared disk inside the
  // partition. Exactly length bytes or false.
  bool ReadVolumeBytes(uint64_t offset, uint32_t length, uint8_t* buffer);

 private:
  // The extents sorted by starting VCN, checked to cover VCN 0 on without
  // gap or overlap; their clusters in *clusters. False when they do not.
  bool SortedBitmapExtents(std::vector<CAttrNonResident*>* extents, uint64_t* clusters);
  // Length in bytes of the volume behind the open handle; 0 when unknown.
  uint64_t VolumeLength();
  // Adds the clusters a real bitmap of this volume marks used (boot sector,
  // the MFT's first records, the bitmap's own runs). False for a bitmap run
  // outside the volume.
  bool RequireMetadataClusters(const std::vector<CAttrNonResident*>& extents, uint64_t clusterCount,
                               ntfs::RequiredClusters* required);

  uint8_t m_sectorsPerCluster = 0;
  uint16_t m_bytesPerSector = 0;
  uint32_t m_clusterSize = 0;
  uint32_t m_fileRecordSize = 0;
  uint32_t m_indexRecordSize = 0;
  uint64_t m_bootTotalSectors = 0;  // total sectors in the boot sector read (not the target geometry)
  uint64_t m_mftOffset = 0;
  CFileRecord* m_bitmapRecord = nullptr;
  CSList<CAttrBase> m_bitmapExtents;  // refers to attributes m_bitmapRecord owns
  uint8_t* m_bootSector = nullptr;
};
