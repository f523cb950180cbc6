// CloneVolume: a volume as the clone engine and the clone receiver see it —
// a volume device handle, the volume's place on its disk, and the eleven
// virtual operations every file system implements, in this fixed order:
//
//   0 ReadBpbData(bool)   boot sector through ReadDisk (the receiver's way)
//   1 ReadBpbData()       boot sector through the volume handle
//   2 GetBytesPerSector   3 GetSectorsPerCluster   4 GetTotalSectors
//   5 GetClusterSize      6 SetClusterSize
//   7 ReadDataToBuffer    count units from unit start via the volume handle
//   8 OpenAndReadVolumeInfo
//   9 GetValidBlocks      the runs to copy, ascending; 2 done, 1 no memory, 0 error
//  10 destructor
//
// The unit of slot 7 and of the runs is the cluster on NTFS and the sector
// on FAT32. A volume object is used by one thread at a time; no locking.
#pragma once

#include <cstdint>
#include <memory>

#include "hard_disk.h"
#include "slist.h"
#include "valid_cluster.h"
#include "win_types.h"

// A volume's place on its disk. Owns its volume name.
struct stPartitionInfo {
  uint64_t begin = 0;  // byte offset of the partition on its disk
  uint64_t end = 0;    // byte offset just past the partition
  uint32_t diskNumber = 0;
  uint32_t partitionNumber = 0;
  // Null, or the volume path name (with a trailing backslash); owned.
  WCHAR* volumeName = nullptr;

  stPartitionInfo() = default;
  ~stPartitionInfo() { delete[] volumeName; }
  stPartitionInfo(const stPartitionInfo&) = delete;
  stPartitionInfo& operator=(const stPartitionInfo&) = delete;

  // Replaces the owned name with a copy of `name` (null clears it). Returns
  // false when the copy cannot be allocated; the old name is then kept.
  bool SetVolumeName(const WCHAR* name);
};

class CloneVolume {
 public:
  // File-system type codes.
  static constexpr uint8_t kFsNtfs = 1;
  static constexpr uint8_t kFsFat32 = 2;
  static constexpr uint8_t kFsNone = 3;

  CloneVolume() = default;
  // Releases the shared disk and frees the partition record; does not close
  // the volume handle (CloseVolume does).
  virtual ~CloneVolume();

  CloneVolume(const CloneVolume&) = delete;
  CloneVolume& operator=(const CloneVolume&) = delete;

  // The eleven slots, in order (the destructor above is the last).
  virtual bool ReadBpbData(bool viaDisk) = 0;
  virtual bool ReadBpbData() = 0;
  virtual uint16_t GetBytesPerSector() = 0;
  virtual uint8_t GetSectorsPerCluster() = 0;
  virtual uint64_t GetTotalSectors() = 0;
  virtual uint32_t GetClusterSize() = 0;
  virtual void SetClusterSize(uint32_t clusterSize) = 0;
  virtual bool ReadDataToBuffer(uint64_t start, uint64_t count, void* buffer) = 0;
  virtual bool OpenAndReadVolumeInfo(const WCHAR* volName, char letter) = 0;
  virtual int GetValidBlocks(CSList<tagValid_Cluster>* list, uint32_t* total) = 0;

  // openFlag 0: read-only; 1: read and write. A second open while a handle is
  // open fails and closes that handle.
  bool OpenVolume(const WCHAR* volName, int openFlag);
  // The same for a name in the system's code page (at most 260 characters).
  bool OpenVolume(const char* volName, int openFlag);
  // Closes a valid handle; always true.
  bool CloseVolume();

  char GetVolPathName() const { return m_driveLetter; }
  void SetVolPathName(char letter) { m_driveLetter = letter; }

  // Fills pPartition (begin, end, disk and partition number) from the open
  // volume handle; the disk number also goes to *diskNumber.
  bool GetPartitionInfo(uint32_t* diskNumber);

  // Transfer sectorCount sectors (of the shared disk's sector size) at
  // startSector of the partition, through the shared disk. Fails without
  // touching the disk when the range does not lie inside [begin, end).
  bool ReadDisk(uint64_t startSector, uint32_t sectorCount, uint8_t* buffer);
  bool WriteDisk(uint64_t startSector, uint32_t sectorCount, const uint8_t* buffer);
  // Checks a transfer of sectorCount sectors at startSector against the
  // partition and returns its byte offset on the disk and its size.
  bool DiskRange(uint64_t startSector, uint32_t sectorCount, uint64_t* offset, uint32_t* size) const;

  // Public state, set by whoever creates the volume (engine or receiver).
  uint8_t m_fileSystemType = kFsNone;
  // The target partition's geometry from conf.ini (receiver); the file
  // systems keep the total sectors of the boot sector they read apart.
  uint64_t m_totalSectors = 0;
  uint32_t m_hiddenSectors = 0;
  uint16_t m_sectorsPerTrack = 0;
  HANDLE hVolume = INVALID_HANDLE_VALUE;
  stPartitionInfo* pPartition = nullptr;  // owned
  std::shared_ptr<CHardDisk> pHardDisk;
  char m_driveLetter = 0;
};
