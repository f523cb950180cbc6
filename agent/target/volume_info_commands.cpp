/*
 * Runs GET_VOLUME_INFO and RESTORE_VOLUME_INFO on a ConfFile that the caller supplies. Both take
 * the "volinfors" value from the parameter block through VolumeInfoValue and parse it into a fixed
 * array of kMaxVolumeInfors records. Both then refuse the whole list if any record lies on the
 * system disk. GET_VOLUME_INFO measures each volume, removes the old volume lines whatever the
 * outcome, and appends the new ones. RESTORE_VOLUME_INFO appends lines built straight from the
 * parsed records and brings their disks online. Only after the conf.ini work does each take
 * TaskInfoGuard, set its task name and publish ok or fail.
 */
#include "volume_info_commands.h"

#include <optional>
#include <string>
#include <vector>

#include <cstdio>

#include "command_format.h"
#include "diskpart_commands.h"
#include "logger.h"
#include "system_disk.h"
#include "volume_info.h"

namespace {

constexpr size_t kParamLine = 500;          // GET_VOLUME_INFO: a letter list of at most 499 characters
constexpr size_t kRestoreParamLine = 2048;  // RESTORE_VOLUME_INFO: a record list of at most 2047
constexpr const char* kVolumeInfoKey = "volinfors";
constexpr const char* kVolumeLineMark = "VOLUME_INFO";
constexpr const char* kGetFailure = "GET_VOLUME_INFOR";
constexpr const char* kRestoreFailure = "RESTORE_VOLUME_INFOR";
constexpr const char* kGetTaskName = "GET_VOLUME_INFO";
constexpr const char* kRestoreTaskName = "RESTORE_VOLUME_INFO";

// The value of the "volinfors" line, logging every line as the command does;
// nothing when a line does not fit `lineSize` (terminator included).
std::optional<std::string> VolumeInfoValue(const TaskThreadParam& param, size_t lineSize) {
  ParamWalker walker(param.param, lineSize);
  // The key buffer is kParamLine bytes for both commands; only the value buffer grows with
  // lineSize.
  char key[kParamLine] = {};
  std::vector<char> buffer(lineSize, '\0');
  char* const value = buffer.data();
  std::string found;
  while (walker.Next(key, sizeof key, value, buffer.size())) {
    KLOG_INFO("keyAndValuePair: %s=%s, key: %s, value: %s", key, value, key, value);
    // When the key appears twice, the last value wins. When it is absent, found stays empty and
    // the parsers refuse that empty text.
    if (std::string(key) == kVolumeInfoKey) found = value;
  }
  // A walker failure discards any value already found, and both callers treat nullopt as failure.
  if (walker.Failed()) return std::nullopt;
  return found;
}

// A record that names the system disk would let the receiver hide that disk
// and write into it.
bool OffSystemDisk(const VolumeInfor& record) {
  if (record.diskNum != kSystemDiskNumber) return true;
  KLOG_ERROR("volume %c lies on disk %u, the environment's system disk; it is refused", record.volName,
             record.diskNum);
  return false;
}

}  // namespace

void runGetVolumeInfo(const TaskThreadParam& param, ConfFile& conf) {
  const auto letters = VolumeInfoValue(param, kParamLine);
  VolumeInfor records[kMaxVolumeInfors] = {};
  int count = 0;
  // A missing value, the unused marker or a list that does not parse fails here; count then stays
  // 0, so the loops below do nothing.
  bool ok = letters && *letters != kUnusedValue && parsVolumeName(letters->c_str(), records, &count);
  // Stops at the first volume that cannot be measured or sits on the system disk; a lowercase
  // letter such as "d", which the parser keeps, fails in measureVolume.
  for (int i = 0; ok && i < count; ++i) ok = measureVolume(&records[i]) && OffSystemDisk(records[i]);

  // The old lines go whatever the measurement gave, so a failed command
  // never leaves lines of an earlier layout behind.
  const bool removed = conf.RemoveLines(
      [](std::string_view line) { return line.find(kVolumeLineMark) != std::string_view::npos; });
  if (!removed) KLOG_ERROR("delete old volume information in the conf.ini failed.");
  // A failed removal fails the command even when every measurement succeeded.
  ok = ok && removed;

  // All lines in one append, so a failed write leaves none of them.
  std::string lines;
  std::string line;
  for (int i = 0; ok && i < count; ++i) {
    ok = formVolumeInfoLine(records[i], &line);
    // Lines are joined by "\n" with none at the end, e.g. "VOLUME_INFO_Y=...\nVOLUME_INFO_F=...".
    lines += (i ? "\n" : "") + line;
  }
  if (ok && count > 0 && !conf.AppendLine(lines)) {
    KLOG_ERROR("Open conf.ini failed.");
    ok = false;
  }
  TaskInfoGuard guard;
  setTaskName(param.pCommonData, kGetTaskName);
  if (!ok) {
    publishTaskFail(param.pCommonData, kGetFailure);
    return;
  }
  // The result text carries each partition's length, whereas the conf.ini line carries its end
  // offset.
  const std::string result = formVolumeInfoResult(records, count);
  KLOG_INFO("volsLenth: %d, volsInfo: %s", static_cast<int>(result.size()), result.c_str());
  publishTaskOk(param.pCommonData, result.c_str());
}

int getVolumeInforThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,getVolumeInforThread failed!");
    return 1;
  }
  ConfFile conf = ConfFile::InProgramFolder();
  runGetVolumeInfo(*param, conf);
  delete param;
  return 0;
}

bool restoreolumeInfortoConfig(ConfFile& conf, const VolumeInfor* records, int count) {
  std::string lines;
  std::string line;
  for (int i = 0; i < count; ++i) {
    if (!formVolumeInfoLine(records[i], &line)) {
      KLOG_ERROR("the record of %c does not form a line", records[i].volName);
      return false;
    }
    lines += (i ? "\n" : "") + line;
  }
  if (count > 0 && !conf.AppendLine(lines)) {
    KLOG_ERROR("Open conf.ini failed");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    formVolumeInfoLine(records[i], &line);
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  // onlineDisk runs once per record, so a disk named by two records is brought online twice; its
  // return value is ignored.
  for (int i = 0; i < count; ++i) onlineDisk(std::to_string(records[i].diskNum).c_str());
  return true;
}

void runRestoreVolumeInfo(const TaskThreadParam& param, ConfFile& conf) {
  const auto text = VolumeInfoValue(param, kRestoreParamLine);
  KLOG_INFO("restoreVolumeInforThread volinfo: %s", text ? text->c_str() : "");
  VolumeInfor records[kMaxVolumeInfors] = {};
  int count = 0;
  // Covers the case where no value was read; parsVolumeInfors writes its own reason when it fails.
  std::string error = "a parameter line does not fit";
  bool ok = text && parsVolumeInfors(text->c_str(), records, &count, &error);
  // Every record is checked before anything is appended, so one system-disk record refuses the
  // whole list.
  for (int i = 0; ok && i < count; ++i) {
    ok = OffSystemDisk(records[i]);
    if (!ok) error = "a record names the system disk";
  }
  if (!ok) KLOG_ERROR("restoreVolumeInforThread: the records are refused: %s", error.c_str());
  ok = ok && restoreolumeInfortoConfig(conf, records, count);
  // The guard is taken only after restoreolumeInfortoConfig returns, because that function must
  // not run while the task lock is held.
  TaskInfoGuard guard;
  setTaskName(param.pCommonData, kRestoreTaskName);
  if (ok) {
    publishTaskOk(param.pCommonData);
  } else {
    publishTaskFail(param.pCommonData, kRestoreFailure);
  }
}

int restoreVolumeInforThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,restoreVolumeInforThread failed!");
    return 1;
  }
  ConfFile conf = ConfFile::InProgramFolder();
  runRestoreVolumeInfo(*param, conf);
  delete param;
  return 0;
}
