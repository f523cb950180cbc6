#include "mounted_devices.h"

#include <cstring>
#include <string>
#include <vector>

#include "code_page.h"
#include "cmd_runner.h"
#include "command_format.h"
#include "layer_file.h"
#include "logger.h"
#include "offline_registry.h"
#include "p2v_lock.h"
#include "reg_commands.h"

namespace {

constexpr size_t kItemChars = 100;
constexpr size_t kLetterPartChars = 20;
constexpr size_t kLetterChars = 2;
constexpr size_t kMaxSteps = 26;
constexpr DWORD kEntryBufferSize = 10000;
constexpr size_t kRegOutputSize = 10000;
constexpr size_t kHiddenNameSize = 101;
constexpr uint64_t kMaxExportFileBytes = 1u << 20;
constexpr const char* kDstKey = "HKEY_LOCAL_MACHINE\\p2v\\MountedDevices";
constexpr const char* kExportKey = "HKLM\\p2v\\MountedDevices";
constexpr const char* kLiveKey = "HKEY_LOCAL_MACHINE\\System\\MountedDevices";
constexpr const char* kDosDevices = "\\DosDevices\\";
constexpr const char* kExportFileName = "\\p2vMountedDevicesBack.reg";
constexpr const char* kExportSection = "[HKEY_LOCAL_MACHINE\\p2v\\MountedDevices]";
constexpr const char* kUnloadCommand = "reg unload HKEY_LOCAL_MACHINE\\p2v";
constexpr const char* kSuccessText = "successfully";
// A drive and folders of word characters: it reaches a command line.
constexpr const char* kSavePathPattern = "^[A-Za-z]:([\\\\/]\\w+)*$";

// Copies at most `limit` characters of `text` into `out` (limit + 1 bytes);
// longer text gives an empty `out`.
void CopyPart(const std::string& text, char* out, size_t limit) {
  if (text.size() > limit) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
}

// One rewrite step: a lettered volume (target, environment letter) or one
// without a letter (value name, environment letter).
struct Step {
  bool lettered;
  std::string first;
  std::string second;
};

struct MountedParams {
  std::string regpartition;
  std::string novolname;
  std::string regsavepath;
  bool lineTooLong = false;  // a parameter line did not fit: the command fails
};

MountedParams ReadParams(const char* text) {
  MountedParams out;
  ParamWalker walker(text);
  char key[kParamLineSize] = {};
  char value[kParamLineSize] = {};
  while (walker.Next(key, sizeof key, value, sizeof value)) {
    KLOG_INFO("keyAndValuePair: %s=%s, key: %s, value: %s", key, value, key, value);
    const std::string name = key;
    if (name == "regpartition") out.regpartition = value;
    if (name == "novolname") out.novolname = value;
    if (name == "regsavepath") out.regsavepath = value;
  }
  out.lineTooLong = walker.Failed();
  return out;
}

// The steps the parameters ask for, in order, with the pair parsers' rules;
// nothing is written here, so the count is known before any step runs.
std::vector<Step> PlanSteps(const MountedParams& params) {
  std::vector<Step> steps;
  std::string partitions = params.regpartition;
  char* cursor = partitions.data();
  char name[kLetterPartChars + 1] = {};
  char value[kLetterPartChars + 1] = {};
  // The first item is taken even from an empty text; an empty item after the
  // last ";" repeats the pair before it.
  do {
    getNextPairValue(&cursor, name, value, ";", ",");
    steps.push_back({true, std::string(name).substr(0, kLetterChars), std::string(value).substr(0, kLetterChars)});
  } while (cursor != nullptr);

  std::string hidden = params.novolname;
  cursor = hidden.data();
  for (;;) {
    const std::string rest = cursor;
    if (rest.empty() || rest.find("unused") != std::string::npos) break;
    char valueName[kHiddenNameSize] = {};
    char letter[kHiddenNameSize] = {};
    getNextSemicolonPair(&cursor, valueName, sizeof valueName, letter, sizeof letter, ",");
    if (valueName[0] == '\0' && letter[0] == '\0') break;
    steps.push_back({false, valueName, letter});
  }
  return steps;
}

bool RunStep(const Step& step) {
  if (step.lettered) {
    KLOG_INFO("everyParValuesrc: %s", step.first.c_str());
    KLOG_INFO("everyParValuedst: %s", step.second.c_str());
    return changeDstRegByPe(kDstKey, step.second.c_str(), step.first.c_str()) == 1;
  }
  KLOG_INFO("p2vSrcVol: %s, peVol: %s", step.first.c_str(), step.second.c_str());
  return changeDstRegByWinPEHideVol(kDstKey, step.second.c_str(), step.first.c_str()) == 1;
}

// Copies the environment's data of `liveName` onto `dstValue`, logging as
// the steps do (a failure names `failName`). 1 copied, 0 not.
int CopyLive(const char* dstKey, const std::string& liveName, const char* dstValue, const char* failName) {
  if (changRegValueForAllNumBit(kLiveKey, liveName.c_str(), dstKey, dstValue) != 1) {
    KLOG_ERROR("changRegValueForAllNumBit change : %s failed!", failName);
    return 0;
  }
  KLOG_INFO("changRegValueForAllNumBit change : %s success!", dstValue);
  return 1;
}

// Reads a binary entry of the destination key; false (nothing to compare
// with) when it is missing, not binary or empty.
bool ReadEntry(const char* dstKey, const char* name, std::vector<unsigned char>* data) {
  data->assign(kEntryBufferSize, 0);
  DWORD type = REG_NONE;
  DWORD length = kEntryBufferSize;
  queryRegKeyValue(dstKey, name, &type, data->data(), &length);
  if (type != REG_BINARY || length == 0 || length > kEntryBufferSize) return false;
  data->resize(length);
  return true;
}

// Unloads the hive, which writes it back to its file. True only when the
// tool says the unload succeeded: otherwise the changes may not be in the
// file and the hive stays mounted.
bool Unload() {
  char out[kRegOutputSize] = {};
  if (unloadP2vHive(out, sizeof out) != 1) {
    KLOG_ERROR("runCmdAndGetResult():[%s] failed.", kUnloadCommand);
    return false;
  }
  if (std::strstr(out, kSuccessText) == nullptr) {
    KLOG_ERROR("runCmdAndGetResult():[%s] failed: %s", kUnloadCommand, out);
    return false;
  }
  KLOG_INFO("runCmdAndGetResult():[%s] ok.", kUnloadCommand);
  return true;
}

// A failed command still leaves its changes in the hive file (nothing is
// rolled back); the write-back's own failure is logged by flushP2vHive.
void FailAfterWriting(CommonData* record, const char* codeWord) {
  flushP2vHive();
  publishTaskFail(record, codeWord);
}

void RunMountedDevices(TaskThreadParam& param) {
  CommonData* record = param.pCommonData;
  setTaskProcess(record, 0);
  const MountedParams params = ReadParams(param.param);
  KLOG_INFO("================= edit MountedDevices ==============");
  if (params.lineTooLong || validatePatternMatch(params.regsavepath.c_str(), kSavePathPattern) != 1) {
    KLOG_ERROR("regsavepath is not a drive path of word characters: %s", params.regsavepath.c_str());
    publishTaskFail(record, "MOUNTED_DEVICES");
    return;
  }
  const std::vector<Step> steps = PlanSteps(params);
  if (steps.size() > kMaxSteps) {
    KLOG_ERROR("%d mounted-device items, at most %d are handled", static_cast<int>(steps.size()),
               static_cast<int>(kMaxSteps));
    publishTaskFail(record, "MOUNTED_DEVICES");
    return;
  }
  P2vLockGuard hold;
  for (const auto& step : steps) {
    if (!RunStep(step)) {
      FailAfterWriting(record, "MOUNTED_DEVICES");
      return;
    }
  }
  const std::string file = params.regsavepath + kExportFileName;
  if (!regExport(kExportKey, file.c_str())) {
    FailAfterWriting(record, "EXPORT_MOUNTEDDEVICES");
    return;
  }
  // The unload writes the hive back: "ok" is shown only once the changes
  // are in the file and the hive is gone, so a caller that sees "ok" can
  // load it again.
  if (!Unload()) {
    publishTaskFail(record, "MOUNTED_DEVICES");
    return;
  }
  publishTaskOk(record);
  KLOG_INFO("Leave the MountedDevices thread,OK!");
}

// True when the file is a registry script whose every section is the
// copied system's MountedDevices key, so an import cannot reach elsewhere.
bool OnlyMountedDevicesSections(const std::string& path) {
  std::string bytes;
  if (!readLayerFile(path, kMaxExportFileBytes, &bytes)) {
    KLOG_ERROR("cannot read %s", path.c_str());
    return false;
  }
  const bool wide = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                    static_cast<unsigned char>(bytes[1]) == 0xFE;
  const std::string text = wide ? platform::FromUtf16Le(std::string_view(bytes).substr(2)) : bytes;
  size_t sections = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] != '[') continue;
    const size_t last = line.find_last_not_of(" \t\r");
    if (line.substr(first, last - first + 1) != kExportSection) {
      KLOG_ERROR("%s names another key: %s", path.c_str(), line.c_str());
      return false;
    }
    ++sections;
  }
  return sections > 0;
}

void RunRestoreMountedDevices(TaskThreadParam& param) {
  CommonData* record = param.pCommonData;
  setTaskProcess(record, 0);
  const MountedParams params = ReadParams(param.param);
  const std::string file = params.regsavepath + kExportFileName;
  if (params.lineTooLong || validatePatternMatch(params.regsavepath.c_str(), kSavePathPattern) != 1 ||
      !OnlyMountedDevicesSections(file)) {
    KLOG_ERROR("the mounted-device file of %s is refused", params.regsavepath.c_str());
    publishTaskFail(record, "IMPORT_MOUNTEDDEVICES");
    return;
  }
  P2vLockGuard hold;
  // The reg tool writes the hive back before it reports the import done.
  if (!regImport(file.c_str()) || !Unload()) {
    publishTaskFail(record, "IMPORT_MOUNTEDDEVICES");
    return;
  }
  publishTaskOk(record);
  KLOG_INFO("Leave the restorMountedDevicesThread OK!");
}

}  // namespace

void getNextPairValue(char** cursor, char* name, char* value, const char* delim, const char* sep) {
  if (cursor == nullptr || *cursor == nullptr) return;
  char item[kItemChars + 1] = {};
  getNextToken(cursor, item, sizeof item, delim);
  const std::string text = item;
  const size_t at = text.find(sep);
  if (at == std::string::npos) return;
  CopyPart(text.substr(0, at), name, kLetterPartChars);
  CopyPart(text.substr(at + std::strlen(sep)), value, kLetterPartChars);
}

void getNextSemicolonPair(char** cursor, char* first, size_t firstLen, char* second, size_t secondLen,
                          const char* sep) {
  if (cursor == nullptr || *cursor == nullptr || firstLen == 0 || secondLen == 0) return;
  const char* end = std::strchr(*cursor, ';');
  if (end == nullptr) return;
  const std::string item(*cursor, static_cast<size_t>(end - *cursor));
  *cursor = const_cast<char*>(end + 1);
  if (item.size() > kItemChars) {
    first[0] = second[0] = '\0';
    return;
  }
  const size_t at = item.find(sep);
  if (at == std::string::npos) return;
  CopyPart(item.substr(0, at), first, firstLen - 1);
  CopyPart(item.substr(at + std::strlen(sep)), second, secondLen - 1);
}

int changeDstRegByPe(const char* dstKey, const char* peLetter, const char* targetLetter) {
  const std::string liveName = std::string(kDosDevices) + peLetter;
  const std::string targetName = std::string(kDosDevices) + targetLetter;
  KLOG_INFO("%s is not Hide vol! dstRegMountedPath: %s. parPath: %s", targetLetter, dstKey, targetName.c_str());

  // The old data is read, and its twin found, before anything is written.
  std::vector<unsigned char> old;
  char twin[MAX_PATH] = {};
  if (ReadEntry(dstKey, targetName.c_str(), &old)) {
    KLOG_INFO("p2v dstRegMountedPath: %s, p2v parPath: %s, p2v systemVolumeReg: %d bytes.", dstKey,
              targetName.c_str(), static_cast<int>(old.size()));
    findRegValueItemByFullValue(dstKey, old.data(), static_cast<DWORD>(old.size()), targetName.c_str(), twin);
    KLOG_INFO("p2v parPath: %s, p2v out guid: %s", targetName.c_str(), twin);
  } else {
    KLOG_INFO("p2v dstRegMountedPath: %s, p2v parPath: %s has no binary data.", dstKey, targetName.c_str());
  }
  if (twin[0] == '\0') KLOG_INFO("guid is null......");

  if (CopyLive(dstKey, liveName, targetName.c_str(), liveName.c_str()) != 1) return 0;
  if (twin[0] != '\0' && CopyLive(dstKey, liveName, twin, twin) != 1) return 0;
  KLOG_INFO("changeDstRegByPe %s OK", peLetter);
  return 1;
}

int changeDstRegByWinPEHideVol(const char* dstKey, const char* peLetter, const char* valueName) {
  if (peLetter == nullptr || valueName == nullptr || peLetter[0] == '\0' || valueName[0] == '\0') {
    KLOG_ERROR("changeDstRegByWinPEHideVol %s fail", peLetter ? peLetter : "");
    return 0;
  }
  KLOG_INFO("%s is Hide vol!", peLetter);
  const std::string liveName = std::string(kDosDevices) + peLetter;
  constexpr size_t kEntryBytes = 12;
  std::vector<unsigned char> old;
  char twin[MAX_PATH] = {};
  if (ReadEntry(dstKey, valueName, &old) && old.size() == kEntryBytes)
    findRegValueItemByFullValue(dstKey, old.data(), kEntryBytes, valueName, twin);
  std::string destination = twin;
  if (destination.empty()) {
    const char* brace = std::strchr(valueName, '{');
    if (brace == nullptr) {
      KLOG_ERROR("changeDstRegByWinPEHideVol %s fail", peLetter);
      return 0;
    }
    destination = std::string("#") + brace;
  }
  if (CopyLive(dstKey, liveName, destination.c_str(), destination.c_str()) != 1) return 0;
  KLOG_INFO("changeDstRegByWinPEHideVol %s OK!", peLetter);
  return 1;
}

int mountedDevicesThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,mountedDevicesThread failed!");
    return 1;
  }
  RunMountedDevices(*param);
  delete param;
  return 0;
}

int restoreMountedDevicesThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,restoreMountedDevicesThread failed!");
    return 1;
  }
  RunRestoreMountedDevices(*param);
  delete param;
  return 0;
}
