// ParseMsgProc: one plain message of the engine executed on the target.
#include <algorithm>
#include <limits>

#include "clone_dst.h"
#include "log_writer.h"
#include "protocol.h"

// Byte 0 of the message is its type and byte 1 a volume letter from A to Z. The letter becomes an
// index from 0 to 25 into m_pVolumeList. Control messages go to ControlMessage and data messages
// go to DataMessage.
uint32_t CNTFSCloneDst::ParseMsgProc(const uint8_t* message, uint64_t length) {
  if (message == nullptr) {
    LOG_ERROR("param is NULL");
    return VLKC_DST_MSG_ERROR;
  }
  if (length < sizeof(MsgHead)) {
    LOG_ERROR("msgLen less than size of MsgHead");
    return VLKC_DST_MSG_ERROR;
  }
  const uint8_t letter = message[1];
  if (letter < 'A' || letter > 'Z') {
    LOG_ERROR("Unknown VolumeName[%c]", letter);
    return VLKC_DST_MSG_ERROR;
  }
  const int index = letter - 'A';
  const uint8_t type = message[0];
  if (type != MSG_TYPE_CTRL && type != MSG_TYPE_DATA) {
    LOG_ERROR("Unknown msgType[%d]", type);
    return VLKC_DST_MSG_ERROR;
  }
  // The first length check only covers bytes 0 and 1. Decoding the full clone head in either
  // handler needs kCloneHeadSize bytes.
  if (length < kCloneHeadSize) {
    LOG_ERROR("msgLen less than size of stCloneHead");
    return VLKC_DST_MSG_ERROR;
  }
  if (type == MSG_TYPE_CTRL) return ControlMessage(message, index);
  return DataMessage(message, length, index);
}

uint32_t CNTFSCloneDst::ControlMessage(const uint8_t* message, int index) {
  const stCloneHead head = DecodeCloneHead(message);
  const char letter = static_cast<char>('A' + index);
  switch (head.msgval) {
    case MSG_CTRL_BEGIN_VOLUME: {
      // Volume information is loaded from configuration only on the first BEGIN_VOLUME, while
      // mpVolumes is still empty.
      if (mpVolumes.empty() && !GetVolumeInfoFromConf()) {
        LOG_ERROR("VLKC_DST_GET_VOLUME_INFO_ERROR");
        return VLKC_DST_GET_VOLUME_INFO_ERROR;
      }
      if (!BindVolume(letter)) {
        LOG_ERROR("curVol is nullptr");
        return VLKC_DST_VOLUME_NULL_ERROR;
      }
      // The target must already hold the file system it is to receive (the
      // agent formats it): its cluster size is the unit of the data.
      if (!m_pVolumeList[index]->ReadBpbData(true)) {
        LOG_ERROR("ReadBpbData Error!");
        // The bound volume is dropped, so later data messages for this letter fail with
        // VLKC_DST_VOLUME_NULL_ERROR.
        m_pVolumeList[index].reset();
        return VLKC_DST_READ_BPB_ERROR;
      }
      LOG_INFO("Backup boot sector of valume.%c successfully.", letter);
      return VLKC_OK;
    }
    case MSG_CTRL_BEGIN_DATA:
      LOG_INFO("This is a MSG_CTRL_BEGIN_DATA control message. Volume[%c:]", letter);
      return static_cast<uint32_t>(HideVolumeStatus());
    case MSG_CTRL_RESET:
      // RESET clears the recorded NTFS position.
      m_status.SetPosition(kNoPositionLetter, 0);
      return VLKC_OK;
    case MSG_CTRL_END_CLONE:
      // END_CLONE clears only the receiving and main flags, while a source stop below clears all
      // four.
      bRecvSocketThread = 0;
      bMainThread = 0;
      return VLKC_DST_CLONE_DONE;
    case MSG_CTRL_SRC_STOP_CLONE:
      LOG_INFO("StopCloneWork");
      bMainThread = 0;
      bSendSocketThread = 0;
      bRecvSocketThread = 0;
      bReadBufferThread = 0;
      return VLKC_STOPPED;
    default:
      LOG_ERROR("Unknown msgval[%d]", static_cast<int>(head.msgval));
      return VLKC_DST_MSG_ERROR;
  }
}

uint32_t CNTFSCloneDst::DataMessage(const uint8_t* message, uint64_t length, int index) {
  const std::shared_ptr<CloneVolume>& volume = m_pVolumeList[index];
  const char letter = static_cast<char>('A' + index);
  if (volume == nullptr) {
    LOG_ERROR("dst volume[%c] is null", letter);
    return VLKC_DST_VOLUME_NULL_ERROR;
  }
  const stCloneHead head = DecodeCloneHead(message);
  const uint8_t fileSystem = head.head.fileSystem;
  // A message without a file system is logged but answered with VLKC_OK, so it is dropped without
  // setting an error status.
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
  // the disk's sectors.
  const uint32_t sectorSize = volume->pHardDisk ? volume->pHardDisk->GetSectorSize() : 0;
  // For FAT32 the unit is one disk sector. With no hard disk the unit is 0, and the check below
  // then fails.
  uint32_t unit = sectorSize;
  uint32_t sectorsPerUnit = 1;
  if (fileSystem == FS_NTFS) {
    unit = volume->GetClusterSize();
    sectorsPerUnit = volume->GetSectorsPerCluster();
    // If the cluster size disagrees with sectors times sector size, the unit becomes 0 and the
    // check fails. For example, 8 sectors of 512 bytes match a 4096-byte cluster, but 8 sectors of
    // 4096 bytes (32768) do not.
    if (uint64_t{sectorsPerUnit} * sectorSize != unit) unit = 0;
  }
  // A length beyond 32 bits matches no count: cut, it still fails the test.
  const uint32_t check =
      CheckCloneMessage(message, static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)), unit);
  if (check == VLKC_DST_CLUSTER_SIZE_ERROR) {
    LOG_ERROR("dst write cluster error: dwClusterSize[%u] m_pVolumeList[%u]=[%#x] dwClusters[%u]", unit,
              static_cast<unsigned>(index), static_cast<unsigned>(letter), head.dwClusters);
    return check;
  }
  if (check != VLKC_OK) {
    LOG_ERROR("A data message of %llu bytes does not carry its %u units of %u bytes",
              static_cast<unsigned long long>(length), head.dwClusters, unit);
    return check;
  }
  // A message with zero units writes nothing and leaves the position as it was.
  if (head.dwClusters == 0) return VLKC_OK;
  // This bound keeps the start times sectorsPerUnit within 64 bits. With 8 sectors per cluster,
  // any start above max/8 is rejected.
  if (head.ullStartLCN > std::numeric_limits<uint64_t>::max() / sectorsPerUnit) {
    LOG_ERROR("%s[%llu] ERROR", fileSystem == FS_NTFS ? "WriteCluster" : "FAT32 WriteSectors",
              static_cast<unsigned long long>(head.ullStartLCN));
    return VLKC_DST_WRITE_ERROR;
  }
  // At most 0x2000000 bytes: the sector count fits.
  const uint32_t sectors = head.dwClusters * sectorsPerUnit;
  if (!volume->WriteDisk(head.ullStartLCN * sectorsPerUnit, sectors, message + kCloneHeadSize)) {
    LOG_ERROR("%s[%llu] ERROR", fileSystem == FS_NTFS ? "WriteCluster" : "FAT32 WriteSectors",
              static_cast<unsigned long long>(head.ullStartLCN));
    return VLKC_DST_WRITE_ERROR;
  }
  // Only NTFS records a position: the unit just past the write. A start of 100 with 16 clusters
  // records 116.
  if (fileSystem == FS_NTFS) m_status.SetPosition(static_cast<uint8_t>(letter), head.ullStartLCN + head.dwClusters);
  return VLKC_OK;
}
