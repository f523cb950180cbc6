/*
 * Maps the engine's numeric codes to sentences for the driver's messages. DescribeCloneCode scans
 * one constant table in order and falls back to a generic text. DescribeFailedPass handles one
 * special case before that lookup: a failed data send after all data was sent is worded as the
 * receiver vanishing. Every returned pointer is a string literal, so callers may keep it.
 */
#include "clone_codes.h"

#include "protocol.h"

namespace {

struct CodeText {
  int code;
  const char* text;
};

// The test requires every code VlkcCodeName names below 3000 to appear here with a text of its
// own, 36 codes in all.
constexpr CodeText kTexts[] = {
    {VLKC_OK, "no error"},
    {VLKC_ERROR, "the pass failed in the engine (see the engine's log)"},
    {VLKC_STOPPED, "the pass was stopped by its caller"},
    {VLKC_NULL_PARAM, "a job or an argument was missing"},
    {VLKC_MEMORY_ERROR, "not enough memory for the transfer blocks"},
    {VLKC_THREAD_ERROR, "the engine could not start its status thread"},
    {VLKC_SRC_INIT_ERROR, "the engine could not set the job up"},
    {VLKC_SRC_OPEN_VOLUME_ERROR, "a source volume could not be opened or its boot sector read"},
    {VLKC_SRC_MONITOR_ERROR, "write monitoring could not be started or is not running"},
    {VLKC_SRC_GET_VALID_BLOCK_ERROR, "the used clusters of a source volume could not be listed"},
    {VLKC_SRC_SNAPSHOT_ERROR, "the snapshot set could not be created or looked up"},
    {VLKC_SRC_READ_BLOCK_ERROR, "reading a source volume failed"},
    {VLKC_SRC_SOCKET_ERROR, "no connection to the receiver (is it running, in the same mode, at that address?)"},
    {VLKC_SRC_SEND_CTRL_ERROR, "a control message could not be sent to the receiver"},
    {VLKC_SRC_SEND_DATA_ERROR, "data could not be sent to the receiver (connection lost, repairs used up)"},
    {VLKC_SRC_COMPRESS_ERROR, "compressing a block failed"},
    {VLKC_SRC_SYNC_DATA_ERROR, "the changed clusters for synchronisation could not be obtained"},
    {VLKC_SRC_FAT32_BPB_ERROR, "a FAT32 boot sector was rejected"},
    {VLKC_SRC_PREPARE_ERROR, "the pass could not be prepared (volume path or file system)"},
    {VLKC_DST_INIT_ERROR, "the receiver could not start"},
    {VLKC_DST_CLONE_DONE, "the receiver finished the pass"},
    {VLKC_DST_MSG_ERROR, "the receiver got a malformed message"},
    {VLKC_DST_RECONFIG_ERROR, "the receiver could not reconfigure a copied volume"},
    {VLKC_DST_VOLUME_NULL_ERROR, "the receiver has no target volume for a letter"},
    {VLKC_DST_CLUSTER_SIZE_ERROR, "the receiver found a bad cluster size or block length"},
    {VLKC_DST_WRITE_ERROR,
     "the receiver could not write to a target volume: a write failed, or the target partition is smaller than "
     "the source volume (the receiver's log, in the Logs folder beside velkord.exe, says which)"},
    {VLKC_DST_DATA_SIZE_ERROR, "the receiver got a message beyond its size limit"},
    {VLKC_DST_DECOMPRESS_ERROR, "the receiver could not decompress a block"},
    {VLKC_DST_BUFFER_FULL, "the receiver is waiting for a free buffer"},
    {VLKC_DST_GET_VOLUME_INFO_ERROR, "the receiver could not build its target volume table"},
    {VLKC_DST_OPEN_DISK_ERROR, "the receiver could not open a target disk"},
    {VLKC_DST_HIDE_VOLUME_ERROR, "the receiver could not hide the target disks"},
    {VLKC_DST_MBR_SIGNATURE_ERROR, "the receiver could not restore a boot signature"},
    {VLKC_DST_RESTORE_VOLUME_ERROR, "the receiver could not restore letters or mount points"},
    {VLKC_DST_POLL_PARTITION_ERROR, "the receiver could not enumerate the target volumes"},
    {VLKC_DST_READ_BPB_ERROR, "the receiver could not read a target boot sector"},
};

}  // namespace

const char* DescribeCloneCode(int code) {
  for (const auto& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  return "an unknown code";
}

const char* DescribeFailedPass(int code, bool allDataSent) {
  // Only a failed data send with every unit already read is reworded. For example, 1008 with
  // allDataSent false keeps the table's text, and every other code ignores allDataSent.
  if (code == VLKC_SRC_SEND_DATA_ERROR && allDataSent) {
    return "the receiver vanished after all data was sent, before its verdict (the target may be complete: "
           "check it, or run the pass again)";
  }
  return DescribeCloneCode(code);
}
