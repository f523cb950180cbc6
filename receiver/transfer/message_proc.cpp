// ParseMsgProc: one plain message of the engine executed on the target.
#include "message_proc.h"

#include <algorithm>
#include <limits>

#include "log_writer.h"
#include "protocol.h"

void CMessageProc::Reset() {
  m_resetHandled = false;
  m_partitionWritten = false;
}

uint32_t CMessageProc::ParseMsgProc(const uint8_t* message, uint64_t length) {
  switch (CheckMessageHead(message, length)) {
    case HeadFault::kNone:
      break;
    case HeadFault::kNoMessage:
      LOG_ERROR("param is NULL");
      return VLKC_DST_MSG_ERROR;
    case HeadFault::kShorterThanMsgHead:
      LOG_ERROR("msgLen less than size of MsgHead");
      return VLKC_DST_MSG_ERROR;
    case HeadFault::kLetter:
      LOG_ERROR("Unknown VolumeName[%c]", message[1]);
      return VLKC_DST_MSG_ERROR;
    case HeadFault::kType:
      LOG_ERROR("Unknown msgType[%d]", message[0]);
      return VLKC_DST_MSG_ERROR;
    case HeadFault::kShorterThanCloneHead:
      LOG_ERROR("msgLen less than size of stCloneHead");
      return VLKC_DST_MSG_ERROR;
  }
  const int index = message[1] - 'A';
  if (message[0] == MSG_TYPE_CTRL) return ControlMessage(message, index);
  return DataMessage(message, length, index);
}

uint32_t CMessageProc::ControlMessage(const uint8_t* message, int index) {
  const stCloneHead head = DecodeCloneHead(message);
  const char letter = static_cast<char>('A' + index);
  switch (head.msgval) {
    case MSG_CTRL_BEGIN_VOLUME: {
      if (m_table.Empty()) {
        if (!m_table.GetVolumeInfoFromConf()) {
          LOG_ERROR("VLKC_DST_GET_VOLUME_INFO_ERROR");
          return VLKC_DST_GET_VOLUME_INFO_ERROR;
        }
        // From now on every status is preceded by a flush of these disks.
        m_table.PublishTargets();
      }
      // Sent again (after a reconnection): the volume stays as it is bound.
      if (m_table.Bound(index) != nullptr) {
        LOG_INFO("Volume %c is already bound; it stays as it is", letter);
        return VLKC_OK;
      }
      if (!m_table.BindVolume(letter)) {
        LOG_ERROR("curVol is nullptr");
        return VLKC_DST_VOLUME_NULL_ERROR;
      }
      // The target must already hold the file system it is to receive (the
      // agent formats it): its cluster size is the unit of the data.
      if (!m_table.Bound(index)->ReadBpbData(true)) {
        LOG_ERROR("ReadBpbData Error!");
        m_table.Unbind(index);
        return VLKC_DST_READ_BPB_ERROR;
      }
      m_run.BeginVolume();
      LOG_INFO("Backup boot sector of valume.%c successfully.", letter);
      return VLKC_OK;
    }
    case MSG_CTRL_BEGIN_DATA: {
      LOG_INFO("This is a MSG_CTRL_BEGIN_DATA control message. Volume[%c:]", letter);
      if (m_hiding.Hidden()) {
        LOG_INFO("The target disks are hidden already");
        return VLKC_OK;
      }
      return static_cast<uint32_t>(m_hiding.HideVolumeStatus());
    }
    case MSG_CTRL_RESET:
      // Sent again after a reconnection: the position written stays.
      if (m_resetHandled) {
        LOG_INFO("RESET again: the position stays");
        return VLKC_OK;
      }
      m_resetHandled = true;
      m_status.SetPosition(kNoPositionLetter, 0);
      return VLKC_OK;
    case MSG_CTRL_END_CLONE:
      m_status.Set(VLKC_DST_CLONE_DONE);
      m_run.EndClone();
      return VLKC_DST_CLONE_DONE;
    case MSG_CTRL_SRC_STOP_CLONE:
      LOG_INFO("StopCloneWork");
      // The status first: the status thread writes it before it closes.
      m_status.Set(VLKC_STOPPED);
      m_run.Stop();
      return VLKC_STOPPED;
    default:
      LOG_ERROR("Unknown msgval[%d]", static_cast<int>(head.msgval));
      return VLKC_DST_MSG_ERROR;
  }
}

uint32_t CMessageProc::DataMessage(const uint8_t* message, uint64_t length, int index) {
  const std::shared_ptr<CloneVolume>& volume = m_table.Bound(index);
  const char letter = static_cast<char>('A' + index);
  if (volume == nullptr) {
    LOG_ERROR("dst volume[%c] is null", letter);
    return VLKC_DST_VOLUME_NULL_ERROR;
  }
  const stCloneHead head = DecodeCloneHead(message);
  const uint8_t fileSystem = head.head.fileSystem;
  if (fileSystem == FS_NONE) {
    LOG_ERROR("filesystem error");
    return VLKC_OK;
  }
  if (fileSystem != volume->m_fileSystemType || (fileSystem != FS_NTFS && fileSystem != FS_FAT32)) {
    LOG_ERROR("filesystem error: the message's file system %u is not that of volume %c (%u)", fileSystem, letter,
              volume->m_fileSystemType);
    return VLKC_DST_MSG_ERROR;
  }
  // The unit: a cluster (NTFS) or a sector (FAT32) of the target, written in
  // the disk's transfer sectors (a volume's own sectors may be larger).
  const uint32_t sectorSize = volume->pHardDisk ? volume->pHardDisk->GetSectorSize() : 0;
  uint32_t unit = sectorSize;
  uint32_t sectorsPerUnit = 1;
  if (fileSystem == FS_NTFS) {
    unit = volume->GetClusterSize();
    sectorsPerUnit = sectorSize != 0 && unit % sectorSize == 0 ? unit / sectorSize : 0;
    if (sectorsPerUnit == 0) unit = 0;
  }
  // A length beyond 32 bits matches no count: cut, it still fails the test.
  const uint32_t check =
      CheckCloneMessage(message, static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)), unit);
  if (check == VLKC_DST_CLUSTER_SIZE_ERROR) {
    // The volume object's address, as the text has it (its low 32 bits).
    LOG_ERROR("dst write cluster error: dwClusterSize[%u] m_pVolumeList[%u]=[%#x] dwClusters[%u]", unit,
              static_cast<unsigned>(index), static_cast<unsigned>(reinterpret_cast<uintptr_t>(volume.get())),
              head.dwClusters);
    return check;
  }
  if (check != VLKC_OK) {
    LOG_ERROR("A data message of %llu bytes does not carry its %u units of %u bytes",
              static_cast<unsigned long long>(length), head.dwClusters, unit);
    return check;
  }
  if (head.dwClusters == 0) return VLKC_OK;
  if (head.ullStartLCN == 0) {
    const uint32_t fits = CheckCopiedSize(*volume, head, message + kCloneHeadSize, letter);
    if (fits != VLKC_OK) return fits;
  }
  if (head.ullStartLCN > std::numeric_limits<uint64_t>::max() / sectorsPerUnit) {
    LOG_ERROR("%s[%llu] ERROR", fileSystem == FS_NTFS ? "WriteCluster" : "FAT32 WriteSectors",
              static_cast<unsigned long long>(head.ullStartLCN));
    return VLKC_DST_WRITE_ERROR;
  }
  // At most 0x2000000 bytes: the sector count fits.
  const uint32_t sectors = head.dwClusters * sectorsPerUnit;
  // Outside the partition: refused before anything is written.
  uint64_t offset = 0;
  uint32_t bytes = 0;
  if (!volume->DiskRange(head.ullStartLCN * sectorsPerUnit, sectors, &offset, &bytes)) {
    LOG_ERROR("%s[%llu] ERROR: outside the partition", fileSystem == FS_NTFS ? "WriteCluster" : "FAT32 WriteSectors",
              static_cast<unsigned long long>(head.ullStartLCN));
    return VLKC_DST_WRITE_ERROR;
  }
  m_partitionWritten = true;  // even a failed write may have changed some
  if (!volume->WriteDisk(head.ullStartLCN * sectorsPerUnit, sectors, message + kCloneHeadSize)) {
    LOG_ERROR("%s[%llu] ERROR", fileSystem == FS_NTFS ? "WriteCluster" : "FAT32 WriteSectors",
              static_cast<unsigned long long>(head.ullStartLCN));
    return VLKC_DST_WRITE_ERROR;
  }
  if (fileSystem == FS_NTFS) m_status.SetPosition(static_cast<uint8_t>(letter), head.ullStartLCN + head.dwClusters);
  return VLKC_OK;
}

uint32_t CMessageProc::CheckCopiedSize(const CloneVolume& volume, const stCloneHead& head, const uint8_t* units,
                                       char letter) {
  // The copied boot sector: bytes per sector at 0x0B; NTFS total sectors at
  // 0x28 (64 bits), FAT32 at 0x13 (16 bits) or else 0x20 (32 bits).
  const uint32_t bytesPerSector = units[0x0B] | (uint32_t{units[0x0C]} << 8);
  uint64_t sectors = 0;
  if (head.head.fileSystem == FS_NTFS) {
    sectors = GetLe64(units + 0x28);
  } else {
    sectors = units[0x13] | (uint32_t{units[0x14]} << 8);
    if (sectors == 0) sectors = GetLe32(units + 0x20);
  }
  const stPartitionInfo* part = volume.pPartition;
  const uint64_t partitionBytes = part != nullptr && part->end > part->begin ? part->end - part->begin : 0;
  if (bytesPerSector == 0 || sectors > partitionBytes / bytesPerSector) {
    LOG_ERROR("The copied volume %c (%llu sectors of %u bytes) does not fit its partition of %llu bytes; nothing is "
              "written",
              letter, static_cast<unsigned long long>(sectors), bytesPerSector,
              static_cast<unsigned long long>(partitionBytes));
    return VLKC_DST_WRITE_ERROR;
  }
  return VLKC_OK;
}
