// Volume information records: one target volume's placement and geometry
// (`VolumeInfor`), its "VOLUME_INFO_" line of conf.ini, which the receiver
// reads, the two parameter parsers and the measurement of a volume of the
// environment by its drive letter. GET_VOLUME_INFO and RESTORE_VOLUME_INFO
// (volume_info_commands.h) are built on these.
#pragma once

#include <cstdint>
#include <string>

#include "win_types.h"

struct VolumeInfor {
  uint32_t diskNum = 0;
  uint64_t partBeg = 0;  // bytes
  uint64_t partLen = 0;  // bytes
  uint32_t partNum = 0;
  uint64_t totSect = 0;
  uint32_t hidSect = 0;
  uint16_t secPerTra = 0;
  int32_t fsType = 0;  // 1 NTFS, 2 FAT32, 3 another file system, 0 not set
  char volName = 0;
};

constexpr int kMaxVolumeInfors = 50;
constexpr int kFsNtfs = 1;
constexpr int kFsFat32 = 2;
constexpr int kFsOther = 3;

// "VOLUME_INFO_E=disk start end partition total hidden perTrack fs", where
// end is start plus length. False when start plus length does not fit in 64
// bits (nothing is written to `line`).
bool formVolumeInfoLine(const VolumeInfor& record, std::string* line);

// The GET_VOLUME_INFO result text of `count` records.
std::string formVolumeInfoResult(const VolumeInfor* records, int count);

// GET_VOLUME_INFO's "volinfors": letters separated by ","; an item with "C"
// or "c" anywhere stands for Y, any other for its first character. One
// trailing "," is allowed. False when there are more than kMaxVolumeInfors
// items or an item is empty (an empty text among them).
bool parsVolumeName(const char* text, VolumeInfor* records, int* count);

// RESTORE_VOLUME_INFO's "volinfors": records separated by ";", fields by ","
// in the order letter, disk, partition, start, length, total sectors, hidden
// sectors, sectors per track, file system ("NTFS" or "FAT32"; anything else
// leaves 0). Missing or empty fields stay 0; fields after the ninth are
// ignored. One trailing ";" is allowed. False, with the reason in *error,
// for an empty record (an empty text among them), more than kMaxVolumeInfors
// records, a letter that is not one character A-Z, or a number that is not
// all digits or does not fit its field (the value "UNUSED" among them).
bool parsVolumeInfors(const char* text, VolumeInfor* records, int* count, std::string* error);

// The measurement steps, each logging its own failure.
bool GetDeviceName(char letter, char* deviceName);  // deviceName: MAX_PATH bytes
HANDLE OpenVolume(const char* deviceName);
bool GetPartitionInfo(HANDLE volume, VolumeInfor* record);
bool GetFileSystemType(VolumeInfor* record, const char* deviceName);
bool ntfsReadBpbData(HANDLE* volume, VolumeInfor* record);
bool fat32ReadBpbData(HANDLE* volume, VolumeInfor* record);

// All steps for one record whose volName is set; false at the first failure.
bool measureVolume(VolumeInfor* record);
