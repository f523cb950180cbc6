// The restore at the end of a pass: reconfigure the copied volumes, give the
// target disks their boot signatures back, wait until their volumes have
// returned and give every target volume the letter of its VOLUME_INFO_ line.
#include "volume_restore.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fat32_volume.h"
#include "file_api.h"
#include "ioctl.h"
#include "log_writer.h"
#include "nt_devices.h"
#include "ntfs_volume.h"
#include "volume_naming.h"

namespace {

// Status codes of RestoreVolumeStatus: 2003 when a reconfiguration fails, 2015 when writing the
// signature, flushing or rescanning fails, 2016 when assigning letters fails, and 2017 when
// polling fails or the target volumes do not return within the rescan bound.
constexpr int kReconfigStatus = 2003;
constexpr int kSignatureStatus = 2015;
constexpr int kLetterStatus = 2016;
constexpr int kPollStatus = 2017;
// Room for a GUID volume path such as "\\?\Volume{...}\" with its terminating nul.
constexpr DWORD kVolumeNameChars = 64;
// Size of the multi-string buffer of mount paths; if a volume has more paths than fit,
// GetVolumePathNamesForVolumeNameA fails and the whole poll returns false.
constexpr DWORD kPathNamesChars = 260;

// For example, 'E' gives "E:\".
std::string LetterRoot(char letter) { return std::string(1, letter) + ":\\"; }

// Accepts only an uppercase drive-letter root: "E:\" is true, while "E:\mnt\" (a folder mount
// point) and "e:\" are false.
bool IsLetterRoot(const std::string& path) {
  return path.size() == 3 && path[1] == ':' && path[2] == '\\' && path[0] >= 'A' && path[0] <= 'Z';
}

// The disk number of a volume ("\\?\Volume{...}\"); false when it cannot be
// opened or asked.
bool DiskOfVolume(const std::string& guidPath, uint32_t* disk) {
  // Without the trailing backslash, CreateFile opens the volume device itself rather than its root
  // directory.
  const std::string device = guidPath.substr(0, guidPath.size() - 1);
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    LOG_ERROR("Open %s error:%#lx", device.c_str(), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // Zero-initialised, so when the ioctl fails *disk is still written (as 0), but the return value
  // is false.
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  const BOOL ok =
      DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned, nullptr);
  if (!ok) LOG_ERROR("IOCTL_STORAGE_GET_DEVICE_NUMBER %s error:%#lx", device.c_str(), static_cast<unsigned long>(GetLastError()));
  CloseHandle(h);
  *disk = number.DeviceNumber;
  return ok;
}

// Removes the definition of "<letter>:" as found by `devices` (exact match on
// its current target).
bool ReleaseLetter(char letter, NTDevices& devices) {
  // For example, 'E' becomes "E:" and is compared with the names in the snapshot `devices` took;
  // the first entry that matches is passed whole to DeleteLetter.
  const std::string name = std::string(1, letter) + ":";
  for (const auto& entry : devices.letters)
    if (entry.first == name) return devices.DeleteLetter(entry);
  LOG_ERROR("Drive letter %s is not among the DOS devices", name.c_str());
  return false;
}

}  // namespace

// Each bound volume is checked against every polled entry by (disk, partition). Only the first
// missing volume is logged before the function returns false.
bool CVolumeRestore::AllTargetsReturned(const Polled& polled) const {
  for (const auto& [letter, volume] : m_table.AllVolumes()) {
    bool back = false;
    for (const auto& [guid, p] : polled)
      back |= p.diskNumber == volume->pPartition->diskNumber &&
              p.partitionNumber == volume->pPartition->partitionNumber;
    if (!back) {
      LOG_INFO("Volume %c (disk %u partition %u) has not returned yet", letter, volume->pPartition->diskNumber,
               volume->pPartition->partitionNumber);
      return false;
    }
  }
  return true;
}

// Enumerates every volume on the system and records each fixed NTFS or FAT32 volume in `polled`,
// keyed by GUID path, with its first drive letter and its disk and partition numbers. Volumes that
// are not fixed or that have another file system are left out. The first real error ends the walk
// with false. A system with no volumes yields true with an empty map.
bool CVolumeRestore::PollPartition(Polled& polled) {
  char name[kVolumeNameChars] = {};
  HANDLE find = FindFirstVolumeA(name, kVolumeNameChars);
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_NO_MORE_FILES;
  bool ok = true;
  do {
    const std::string guidPath = name;
    // Later code strips the last character to get the device name, so the "\\?\" prefix and the
    // trailing backslash must both be present.
    if (guidPath.rfind("\\\\?\\", 0) != 0 || guidPath.back() != '\\') {
      LOG_ERROR("FindFirstVolume/FindNextVolume returned a bad path: %s", name);
      ok = false;
      break;
    }
    LOG_INFO("Volume: %s", name);
    // The buffer holds nul-terminated strings followed by an extra nul, for example "E:\",
    // "D:\mnt\", "". The loop below walks them in order.
    char paths[kPathNamesChars] = {};
    DWORD returned = 0;
    if (!GetVolumePathNamesForVolumeNameA(name, paths, kPathNamesChars, &returned)) {
      LOG_ERROR("GetVolumePathNamesForVolumeName error:%#lx", static_cast<unsigned long>(GetLastError()));
      LOG_ERROR("GetVolumePathName %s failed", name);
      ok = false;
      break;
    }
    PolledVolume v;
    v.guidPath = guidPath;
    for (const char* p = paths; *p != '\0'; p += std::strlen(p) + 1) {
      LOG_INFO("Path: %s", p);
      // Only the first drive-letter root is kept; folder mount points are ignored.
      if (v.letterRoot.empty() && IsLetterRoot(p)) v.letterRoot = p;
    }
    // Inside the do-while, `continue` jumps to the FindNextVolumeA condition, so skipped volumes
    // just advance the walk.
    if (GetDriveTypeA(name) != DRIVE_FIXED) continue;
    char fsName[MAX_PATH] = {};
    if (!GetVolumeInformationA(name, nullptr, 0, nullptr, nullptr, nullptr, fsName, MAX_PATH)) {
      // A volume with no recognised file system, such as a partition never formatted, is skipped
      // rather than treated as an error.
      if (GetLastError() == ERROR_UNRECOGNIZED_VOLUME) {
        LOG_INFO("Neither NTFS, nor FAT32.");
        continue;
      }
      LOG_ERROR("GetVolumefileSystemType:%s failed.", name);
      ok = false;
      break;
    }
    std::unique_ptr<CloneVolume> volume;
    if (std::strcmp(fsName, "NTFS") == 0) {
      volume = std::make_unique<CNTFSVolume>();
      v.fileSystem = CloneVolume::kFsNtfs;
    } else if (std::strcmp(fsName, "FAT32") == 0) {
      volume = std::make_unique<CFAT32Volume>();
      v.fileSystem = CloneVolume::kFsFat32;
    } else {
      LOG_INFO("Neither NTFS, nor FAT32.");
      continue;
    }
    const std::string device = guidPath.substr(0, guidPath.size() - 1);
    if (!volume->OpenVolume(device.c_str(), 0)) {
      LOG_ERROR("Open volume error");
      ok = false;
      break;
    }
    volume->pPartition = new stPartitionInfo;
    uint32_t disk = 0;
    const bool placed = volume->GetPartitionInfo(&disk);
    volume->CloseVolume();
    // A disk number of UINT32_MAX is rejected just like a failed GetPartitionInfo.
    if (!placed || disk == UINT32_MAX) {
      if (placed) LOG_ERROR("Invalid Device Number:%u", disk);
      if (!placed) LOG_ERROR("GetPartitionInfo error");
      ok = false;
      break;
    }
    v.diskNumber = disk;
    v.partitionNumber = volume->pPartition->partitionNumber;
    // The partition number comes from the stPartitionInfo allocated above, as filled in by
    // GetPartitionInfo.
    polled[guidPath] = v;
  } while (FindNextVolumeA(find, name, kVolumeNameChars));
  // The `ok` guard matters: after a `break`, the last error belongs to the failing call, not to
  // FindNextVolumeA. Otherwise the walk must have ended with ERROR_NO_MORE_FILES.
  if (ok && GetLastError() != ERROR_NO_MORE_FILES) ok = false;
  FindVolumeClose(find);
  return ok;
}

// Runs in two phases. It first removes the letters that target-disk volumes picked up, then gives
// each table volume its configured letter: an NTFS volume through a mount point, a FAT32 volume
// through a DOS device definition. Any other file system gets no letter and still counts as
// success.
bool CVolumeRestore::RestoreVolume(Polled& polled) {
  // The letters the system gave the returning target volumes go first; only
  // drive letters of volumes on the target disks, never folder mount points.
  for (const auto& [guid, p] : polled) {
    // For example, if automount gave D: to the NTFS copy and E: to the FAT32 copy, both are
    // removed even when one already matches its configured letter. Volumes on other disks, volumes
    // without a letter, and C: are skipped.
    if (!m_table.AllDisks().count(p.diskNumber) || p.letterRoot.empty() || p.letterRoot[0] == 'C') continue;
    LOG_INFO("DeleteVolumeMountPoint %s", p.letterRoot.c_str());
    if (!DeleteVolumeMountPointA(p.letterRoot.c_str())) {
      LOG_ERROR("DeleteVolumeMountPoint[%s] FAILD:%lu", p.letterRoot.c_str(), static_cast<unsigned long>(GetLastError()));
      return false;
    }
  }
  // The snapshot is taken after the deletions above, so the letters just removed no longer appear
  // in it.
  NTDevices devices;
  if (!devices.GetDevices()) {
    LOG_ERROR("GetDevices failed");
    return false;
  }
  for (const auto& [letter, volume] : m_table.AllVolumes()) {
    const stPartitionInfo* part = volume->pPartition;
    LOG_INFO("disknum=%lu partitionNum=%lu", (unsigned long)part->diskNumber, (unsigned long)part->partitionNumber);
    const PolledVolume* target = nullptr;
    for (const auto& [guid, p] : polled)
      if (p.diskNumber == part->diskNumber && p.partitionNumber == part->partitionNumber) target = &p;
    if (target == nullptr) {
      LOG_ERROR("Letter:%c GuidName is NULL.", letter);
      return false;
    }
    LOG_INFO("Get guid name success:%s", target->guidPath.c_str());
    // A letter still in use by another volume of the target disks is moved;
    // one held by a volume of another disk or by a folder is left alone and
    // reported.
    const std::string root = LetterRoot(letter);
    // Bit 0 of the mask is A:, so E: tests bit 4.
    if (GetLogicalDrives() & (1u << (letter - 'A'))) {
      char holder[kVolumeNameChars] = {};
      // When this fails, the letter is not a volume mount point, and it is reported as held by "a
      // folder".
      const bool isVolume = GetVolumeNameForVolumeMountPointA(root.c_str(), holder, kVolumeNameChars);
      if (isVolume && holder == target->guidPath) continue;  // already the right volume's letter
      uint32_t holderDisk = 0;
      // A holder on another disk, or one whose disk cannot be read, stops the whole restore, which
      // ends with status 2016.
      if (!isVolume || !DiskOfVolume(holder, &holderDisk) || !m_table.AllDisks().count(holderDisk)) {
        LOG_ERROR("Drive letter %c is held by %s, not a volume of the target disks: left alone", letter,
                  isVolume ? holder : "a folder");
        return false;
      }
      LOG_INFO("Drive letter %c is held by %s of target disk %u: moved", letter, holder, holderDisk);
      if (!ReleaseLetter(letter, devices)) return false;
    }
    if (volume->m_fileSystemType == CloneVolume::kFsNtfs) {
      LOG_INFO("NTFS %c", letter);
      LOG_INFO("Letter:%s, GuidName:%s", root.c_str(), target->guidPath.c_str());
      if (!SetVolumeMountPointA(root.c_str(), target->guidPath.c_str())) {
        LOG_ERROR("SetVolumeMountPoint FAILD:%lu", static_cast<unsigned long>(GetLastError()));
        return false;
      }
    } else if (volume->m_fileSystemType == CloneVolume::kFsFat32) {
      LOG_INFO("FAT32 %c", letter);
      NTDevices::Entry partition;
      if (!devices.GetDevNameByPartition(part->diskNumber, part->partitionNumber, partition)) {
        LOG_ERROR("Get disk[%u] patition[%u]'s device name failed", part->diskNumber, part->partitionNumber);
        return false;
      }
      if (!devices.DefineLetter(letter, partition.second)) {
        LOG_ERROR("Partition %s Define %c %s failed", partition.first.c_str(), letter, partition.second.c_str());
        return false;
      }
      LOG_INFO("Partition %s Define %c %s success", partition.first.c_str(), letter, partition.second.c_str());
    }
  }
  return true;
}

int CVolumeRestore::RestoreVolumeStatus() {
  LOG_INFO("********** Restoring volumes status. **********");
  for (int index = 0; index < CVolumeTable::kLetters; ++index) {
    const auto& volume = m_table.Bound(index);
    if (volume == nullptr) continue;
    const char letter = static_cast<char>('A' + index);
    LOG_INFO("Reconfig volume:[%c],volIndex: %d, fileSystem:%d", letter, index, volume->m_fileSystemType);
    if (!m_reconfig.ReconfigDstVolume(letter, static_cast<uint32_t>(index))) {
      LOG_ERROR("Reconfig dst volume[%c] error", letter);
      return kReconfigStatus;
    }
  }
  // The signature goes back after the reconfiguration is on the disk, and is
  // on the disk itself before the volumes are polled.
  for (const auto& [number, disk] : m_table.AllDisks()) {
    // Written only after every reconfiguration has succeeded.
    if (!disk->SetMBRSignature(0x55AA)) {
      LOG_ERROR("SetMBRSignature failed");
      return kSignatureStatus;
    }
    // The flush puts the signature on the disk before the rescans below go looking for the
    // volumes.
    if (!FlushFileBuffers(disk->GetHandle())) {
      LOG_ERROR("FlushFileBuffers of disk %u error:%#lx", number, static_cast<unsigned long>(GetLastError()));
      return kSignatureStatus;
    }
  }
  // Wait, bounded, until every target volume is back.
  Polled polled;
  // For example, with maxRescans 1: pass 0 rescans and polls, a volume is still missing, and then
  // rescans == 1 returns 2017. With maxRescans 0, the function returns 2017 without rescanning at
  // all.
  for (uint32_t rescans = 0;; ++rescans) {
    if (rescans == m_timings.maxRescans) {
      LOG_ERROR("Target volumes did not return after %u rescans", rescans);
      return kPollStatus;
    }
    for (const auto& [number, disk] : m_table.AllDisks()) {
      // A rescan failure is reported with the signature status, 2015.
      if (!disk->Rescan()) {
        LOG_ERROR("Rescan failed");
        return kSignatureStatus;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(m_timings.rescanPauseMs));
    // Cleared on each pass, so a volume that disappeared since the last poll is not counted.
    polled.clear();
    if (!PollPartition(polled)) {
      LOG_ERROR("BackupVolume error\n");
      return kPollStatus;
    }
    if (AllTargetsReturned(polled)) break;
  }
  // The letters are given from the last poll, the one in which every target was present.
  if (!RestoreVolume(polled)) {
    LOG_ERROR("RestoreVolume error");
    return kLetterStatus;
  }
  return 0;
}
