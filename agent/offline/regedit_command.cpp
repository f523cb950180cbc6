/*
 * Runs the REG command: it parses the request's key=value text, checks the action type and the
 * shapes of the drive and system folder, and then, under the p2v lock, mounts the copied SYSTEM
 * hive at HKEY_LOCAL_MACHINE\p2v. With the hive mounted it runs the guest configuration and the
 * conf.ini-driven cloud steps, and it judges the load output, querying MountedDevices when that
 * output holds an error word. It looks for the virtio service keys in the hive's current control
 * set and, when any is missing, copies the version's driver files with one xcopy batch and applies
 * the version's XML configuration. Last it writes the hive back and publishes the result. Two
 * tables map a Windows version name to a driver folder and to a configuration by the first row
 * whose text the name contains.
 */
#include "regedit_command.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agent_globals.h"
#include "agent_limits.h"
#include "tmp_configer.h"
#include "cmd_runner.h"
#include "command_format.h"
#include "drive_files.h"
#include "guest_config.h"
#include "logger.h"
#include "offline_registry.h"
#include "p2v_lock.h"
#include "reg_commands.h"
#include "registry.h"
#include "tool_argument.h"
#include "tool_line.h"
#include "xml_registry.h"

namespace {

// Put into every published record, so the QUERY answer always begins "Configure_MODIFY,".
constexpr const char* kTaskName = "Configure_MODIFY";
constexpr const char* kActionType = "openstackdriver";
// Keep refuses a longer value and marks the whole request too long, which ParamsSafe then rejects.
constexpr size_t kShortValue = 99;     // actiontype, windowsversion
constexpr size_t kSysDirLength = 259;  // sysdir
// partitionvalue is cut to this many characters before it is checked: "D:\" becomes "D:", and
// "UNUSED" becomes "UN", which the drive pattern rejects.
constexpr size_t kPartitionLength = 2;  // "D:"
constexpr size_t kConfValueBuffer = 2048;
// AppendCopyLine refuses a longer xcopy line, so that case runs no copy at all.
constexpr size_t kMaxDriverLine = 499;
constexpr const char* kPartitionPattern = "[A-Za-z]:";
// Only an upper-case letter and word characters after each backslash match: "d:\Windows\System32"
// and "D:\Windows\..\System32" are both rejected.
constexpr const char* kSysDirPattern = "[A-Z]:(\\\\\\w+)+";
// Looked up one component at a time below g_exeDir, ignoring case.
constexpr const char* kDriverRoot[] = {"OpenStack", "windows_device_driver"};
constexpr const char* kXmlFile = "p2vOpenStack.xml";
constexpr const char* kMouseKeyConfiguration = "WIN_2003_MOUSE_KEY";
// Appended to sysDir, so .cat files land in the copied system's CatRoot folder rather than in its
// inf folder.
constexpr const char* kCatRootFolder = "\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
// Order matters: present[0..2] in runRegedit and its log line index these three names.
constexpr const char* kVirtioServices[] = {"viostor", "vioscsi", "netkvm"};

struct VersionRow {
  const char* contains;
  const char* value;
};

// Order matters because FirstRow takes the first row whose text the name contains.
// "WINDOWS2012_R2_64BIT" meets the "WINDOWS2012_R2" row before the "WINDOWS2012" row and gets
// "Windows2012R2"; with the rows swapped it would get "Windows2012". No row matches "WINDOWSXP",
// so XP has no driver folder.
constexpr VersionRow kDriverFolders[] = {
    {"WINDOWS2003_32BIT", "Windows2003_32"},    {"WINDOWS2003_R2_32BIT", "Windows2003_32"},
    {"WINDOWS2003_64BIT", "Windows2003_64"},    {"WINDOWS2003_R2_64BIT", "Windows2003_64"},
    {"WINDOWS7_32", "Windows7_32"},             {"WINDOWS7_64", "Windows7_64"},
    {"WINDOWS2008_R2", "Windows2008R2"},        {"WINDOWS2012_R2", "Windows2012R2"},
    {"WINDOWS8_1", "Windows2012R2"},            {"WINDOWS2012", "Windows2012"},
    {"WINDOWS8_32BIT", "Windows2012"},          {"WINDOWS8_64BIT", "Windows2012"},
    {"WINDOWS2008_32", "Windows2008_32"},       {"WINDOWS2008_64", "Windows2008_64"},
    {"WINDOWS2016_64BIT", "Windows2016_64"},    {"WINDOWS2019", "WINDOWS2019"},
    {"WINDOWS10_32BIT", "windows10_32"},        {"WINDOWS10_64BIT", "windows10_64"},
    {"WINDOWS2022", "windows2012"},
};

// Substring match as in kDriverFolders: "WINDOWS2008_R2_64BIT" gives "WINDOWS2008".
// "WINDOWS8_1_64BIT" contains none of these texts and gets no configuration.
constexpr VersionRow kConfigurations[] = {
    {"WINDOWS2003", "WINDOWS2008"}, {"WINDOWSXP", "WINDOWS2008"},   {"WINDOWS7", "WINDOWS2008"},
    {"WINDOWS2008", "WINDOWS2008"}, {"WINDOWS2012", "WINDOWS2012"}, {"WINDOWS2016", "WINDOWS2012"},
    {"WINDOWS10", "WINDOWS2012"},   {"WINDOWS2019", "WINDOWS2012"}, {"WINDOWS2022", "WINDOWS2022"},
};

// A linear scan using strstr; returns null for a null name or when no row matches.
template <size_t N>
const char* FirstRow(const VersionRow (&rows)[N], const char* windowsVersion) {
  if (windowsVersion == nullptr) return nullptr;
  for (const auto& row : rows) {
    if (std::strstr(windowsVersion, row.contains) != nullptr) return row.value;
  }
  return nullptr;
}

// The guest configuration by cloud type and the XML registry action list:
// each step logs what it starts; the outcomes are logged by the steps
// themselves and do not change REG's status.
// The guest configuration reads its conf.ini keys through REG's reader.
GuestSettings SettingsOf(const ConfValueReader& conf) {
  // Both keys pass through as optionals; a missing key reaches the guest configuration as nothing.
  return GuestSettings{conf("cloud_type"), conf("kms_address")};
}
void ConfigServiceStep(const std::string& root, const std::string& version, const ConfValueReader& conf) {
  KLOG_INFO("guest service configuration for %s (%s)", root.c_str(), version.c_str());
  // The outcome is not checked; configServiceWith logs it itself.
  configServiceWith(SettingsOf(conf), root.c_str(), version.c_str());
}
// False when the activation script was asked for and could not be placed.
bool ConfigByodStep(const std::string& root, const std::string& version, const ConfValueReader& conf) {
  KLOG_INFO("KMS activation set-up for %s (%s)", root.c_str(), version.c_str());
  // Only kFailed counts as failure, so any other result of placeActivationScript lets REG report
  // "ok".
  return placeActivationScript(SettingsOf(conf), root.c_str(), version.c_str()) != ActivationScript::kFailed;
}
void DeleteRegeditStep(const std::string& root) {
  KLOG_INFO("update-policy removal for %s", root.c_str());
  deleteRegedit(root.c_str());
}
void RemoveLowLevelXenStep() { removelowlevelxen(); }
void RefreshRegistryStep(const char* configuration, const std::string& xmlPath) {
  KLOG_INFO("refresh registry configuration %s from %s", configuration, xmlPath.c_str());
  refreshRegistry(configuration, xmlPath.c_str());
}

// A field whose key never appears stays empty; an empty partition then fails the drive pattern.
struct RegParams {
  std::string actionType;
  std::string partition;  // its first two characters
  std::string sysDir;
  std::string windowsVersion;
  bool tooLong = false;  // a kept value did not fit its size
};

// Keeps `value` when it fits `limit` characters; else marks the block.
void Keep(std::string& field, const char* value, size_t limit, RegParams& params) {
  if (std::strlen(value) > limit) {
    KLOG_ERROR("parameter value too long: %s", value);
    params.tooLong = true;
    return;
  }
  field = value;
}

// Keys are matched exactly and case-sensitively. Other keys (regkey, cloudtype) are ignored, and
// for a repeated key the last value wins. A walker failure marks the request too long, just as an
// oversized value does.
RegParams ParseParams(const char* text) {
  KLOG_INFO("cmdDetail: %s", text);
  RegParams params;
  ParamWalker walker(text);
  char key[kParamLineSize] = {};
  char value[kParamLineSize] = {};
  while (walker.Next(key, sizeof key, value, sizeof value)) {
    KLOG_INFO("keyAndValuePair: %s=%s, key: %s, value: %s", key, value, key, value);
    const std::string name = key;
    if (name == "actiontype") Keep(params.actionType, value, kShortValue, params);
    if (name == "partitionvalue") params.partition = std::string(value).substr(0, kPartitionLength);
    if (name == "sysdir") Keep(params.sysDir, value, kSysDirLength, params);
    if (name == "windowsversion") Keep(params.windowsVersion, value, kShortValue, params);
  }
  if (walker.Failed()) params.tooLong = true;
  KLOG_INFO("reparse the cmd complete. ");
  return params;
}

// The drive and system folder reach command lines: they must have their
// exact shapes ("UNUSED" never passes).
bool ParamsSafe(const RegParams& params) {
  if (params.tooLong) return false;
  if (validatePatternMatch(params.partition.c_str(), kPartitionPattern) != 1) {
    KLOG_ERROR("partitionvalue is not a drive: %s", params.partition.c_str());
    return false;
  }
  if (!params.sysDir.empty() && validatePatternMatch(params.sysDir.c_str(), kSysDirPattern) != 1) {
    KLOG_ERROR("sysdir is not a system folder path: %s", params.sysDir.c_str());
    return false;
  }
  return true;
}

// The task name and the failure are set while one TaskInfoGuard is held.
void PublishFail(CommonData* record, const char* codeWord, const char* detail = nullptr) {
  TaskInfoGuard guard;
  setTaskName(record, kTaskName);
  publishTaskFail(record, codeWord, detail);
}

void PublishOk(CommonData* record) {
  TaskInfoGuard guard;
  setTaskName(record, kTaskName);
  publishTaskOk(record);
}

// The failure detail of the load failures: the system folder, or the drive
// when none was given.
void PublishLoadFail(CommonData* record, const RegParams& params, const char* codeWord) {
  char detail[kFailDetailSize] = {};
  formResultString(detail, params.sysDir.empty() ? params.partition.c_str() : params.sysDir.c_str(),
                   kResultSentinel);
  PublishFail(record, codeWord, detail);
}

// Only these three spellings are matched, so "eRRor" would not count.
bool HasErrorWord(const char* text) {
  return std::strstr(text, "ERROR") || std::strstr(text, "error") || std::strstr(text, "Error");
}

// A hive file that exists and may be read and written.
bool HiveReady(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  KLOG_INFO("access(cmdTmp, 0)= %d", exists ? 0 : -1);
  return exists && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// The cloud steps that need both conf.ini keys; without either they are
// skipped (logged) and REG goes on. False when the activation script was
// asked for and could not be placed: REG then does not report "ok".
bool RunCloudSteps(const RegParams& params, const ConfValueReader& conf) {
  const auto active = conf("active");
  if (!active) {
    KLOG_ERROR("Active Windows conf is not exist.");
    return true;
  }
  KLOG_INFO("active windows: %s", active->c_str());
  const auto cloudType = conf("cloud_type");
  if (!cloudType) {
    KLOG_ERROR("Cloud Type Judge conf is not exist.");
    return true;
  }
  KLOG_INFO("cloud type judge: %s", cloudType->c_str());
  KLOG_INFO("get active success");
  bool activation = true;
  if (*cloudType != "mirova" || *active == "True")
    activation = ConfigByodStep(params.partition, params.windowsVersion, conf);
  else
    KLOG_INFO("NO active");
  DeleteRegeditStep(params.partition);
  RemoveLowLevelXenStep();
  return activation;
}

// A key that exists but cannot be opened with KEY_ALL_ACCESS counts as missing, and that alone
// starts the driver install.
bool ServiceKeyPresent(const std::string& controlSet, const char* service) {
  const std::string path = "p2v\\" + controlSet + "\\Services\\" + service;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Whether two names are the same ignoring ASCII case, as Windows compares
// file names.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The entry of `parent` named `name` ignoring case, as Windows finds it;
// empty when there is none.
std::string FindEntryIgnoringCase(const std::string& parent, const char* name) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(parent, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (SameIgnoringCase(entry, name)) return it->path().string();
  }
  return {};
}

// Only regular files directly in `folder` count, and the name must be longer than four characters,
// so a file named just ".sys" does not.
bool HoldsSysFile(const std::string& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && SameIgnoringCase(std::string_view(name).substr(name.size() - 4), ".sys") &&
        it->is_regular_file(ec))
      return true;
  }
  return false;
}

// The native driver folder of `folderName` below the agent's folder; empty
// when a component is missing.
std::string DriverFolder(const char* folderName) {
  std::string path = g_exeDir;
  for (const char* part : kDriverRoot) {
    path = FindEntryIgnoringCase(path, part);
    if (path.empty()) return {};
  }
  return FindEntryIgnoringCase(path, folderName);
}

// Both paths are quoted as single arguments. When either is refused or the line is too long,
// nothing is appended and the caller stops before any command runs.
bool AppendCopyLine(const std::string& source, const std::string& target, std::string* batch) {
  std::string from, to;
  if (!quoteToolArgument(source, &from) || !quoteToolArgument(target, &to)) {
    KLOG_ERROR("driver copy path refused: %s -> %s", source.c_str(), target.c_str());
    return false;
  }
  const std::string line = "xcopy " + from + " " + to + " /y ";
  if (line.size() > kMaxDriverLine) {
    KLOG_ERROR("driver copy line too long: %s", line.c_str());
    return false;
  }
  *batch += toolLine(line) + "\n";
  return true;
}

}  // namespace

const char* openStackDriverFolder(const char* windowsVersion) { return FirstRow(kDriverFolders, windowsVersion); }

const char* registryConfigurationName(const char* windowsVersion) {
  return FirstRow(kConfigurations, windowsVersion);
}

// Needs a sysDir with at least two backslashes to name the Windows folder. An empty sysdir, as REG
// passes when none was given, fails here.
bool installOpenStackDrivers(const char* windowsVersion, const char* sysDir) {
  if (windowsVersion == nullptr) {
    KLOG_ERROR("windowsVersion is NULL.");
    return false;
  }
  if (sysDir == nullptr) {
    KLOG_ERROR("sysDir is NULL.\n");
    return false;
  }
  // D:\Windows\System32 gives D:\Windows.
  const char* first = std::strchr(sysDir, '\\');
  const char* second = first ? std::strchr(first + 1, '\\') : nullptr;
  if (second == nullptr) {
    KLOG_ERROR("get windows directory failed.");
    return false;
  }
  const std::string windowsDir(sysDir, second);
  const char* folderName = openStackDriverFolder(windowsVersion);
  if (folderName == nullptr) {
    KLOG_ERROR("The Windows version is error.\n");
    return false;
  }
  const std::string source = DriverFolder(folderName);
  // An existing folder without any .sys file, such as an empty one, is treated as missing, so no
  // partial driver set is copied.
  if (source.empty() || !HoldsSysFile(source)) {
    KLOG_ERROR("driver folder %s is missing or holds no .sys file", folderName);
    return false;
  }
  std::string batch;
  // Short-circuit: the first refused line stops the build and no batch runs. The netkvm* line also
  // brings netkvm.cat into the inf folder, while viostor.cat goes only to CatRoot.
  if (!AppendCopyLine(source + "\\*.inf", windowsDir + "\\inf\\", &batch) ||
      !AppendCopyLine(source + "\\*.cat", sysDir + std::string(kCatRootFolder) + "\\", &batch) ||
      !AppendCopyLine(source + "\\*.sys", std::string(sysDir) + "\\drivers\\", &batch) ||
      !AppendCopyLine(source + "\\netkvm*", windowsDir + "\\inf\\", &batch))
    return false;
  char out[kCmdOutputSize] = {};
  // Success means the batch could be run; xcopy's own output is only logged and is not judged.
  if (runCmdAndGetResult(0, batch.c_str(), out, sizeof(out), nullptr) != 1) {
    KLOG_ERROR("runCmdAndGetResult():[%s] failed.", batch.c_str());
    return false;
  }
  KLOG_INFO("Copy Drivers Result:%s", out);
  return true;
}

// The action type and the parameter shapes are checked before the lock is taken, so a bad request
// runs no hive command at all. The lock then covers every later return path.
bool runRegedit(const TaskThreadParam& param, const ConfValueReader& conf) {
  CommonData* record = param.pCommonData;
  setTaskProcess(record, 0);
  const RegParams params = ParseParams(param.param);
  if (params.actionType != kActionType) {
    KLOG_INFO("actionType not right,param is error: %s", params.actionType.c_str());
    PublishFail(record, "REG_PARAMETER");
    return false;
  }
  if (!ParamsSafe(params)) {
    PublishFail(record, "REG_PARAMETER");
    return false;
  }

  P2vLockGuard p2v;
  KLOG_INFO("============= enter reg_OpenStack_driver...... ===================");
  char out[kCmdOutputSize] = {};
  // Drops any hive an earlier command left at p2v so the load below can mount the new one; a
  // failure here, such as when nothing is loaded, is ignored.
  if (unloadP2vHive(out, sizeof(out)) == 1) KLOG_INFO("runCmdAndGetResult():[%s] ok.", "reg unload HKEY_LOCAL_MACHINE\\p2v");

  // Without a sysdir, "D:" gives "D:\WINDOWS\system32\config\system"; with one,
  // "D:\Windows\System32" gives "D:\Windows\System32\config\system".
  const std::string hivePath =
      params.sysDir.empty() ? params.partition + "\\WINDOWS\\system32\\config\\system" : params.sysDir + "\\config\\system";
  KLOG_INFO("reg path is : %s", hivePath.c_str());
  if (!HiveReady(hivePath)) {
    KLOG_INFO("%s is not ready", hivePath.c_str());
    PublishLoadFail(record, params, "LOAD_P2V");
    return false;
  }
  char loadOutput[kCmdOutputSize] = {};
  // Built only for the log; loadP2vHive forms and quotes the real command itself.
  const std::string loadCommand = "reg load HKEY_LOCAL_MACHINE\\p2v " + hivePath;
  KLOG_INFO("cmdTmp: %s, len: %d", loadCommand.c_str(), static_cast<int>(loadCommand.size()));
  if (loadP2vHive(hivePath.c_str(), loadOutput, sizeof(loadOutput)) != 1) {
    KLOG_INFO("bufferForCmdGetResult: %s", loadOutput);
    KLOG_INFO("run reg load %s\\config\\system error......", params.sysDir.c_str());
    PublishLoadFail(record, params, "LOAD_P2V");
    return false;
  }
  KLOG_INFO("runCmdAndGetResult(DOS_CMD,cmdTmp,bufferForCmdGetResult)==1 ");
  KLOG_INFO("run reg load %s\\config\\system ok......", params.sysDir.c_str());

  // These steps run as soon as the load command has run, before its output is examined below.
  ConfigServiceStep(params.partition, params.windowsVersion, conf);
  const bool activationPlaced = RunCloudSteps(params, conf);

  // The tool ran but printed an error word. The hive counts as usable only if MountedDevices can
  // be queried without errors; otherwise REG writes back and fails with LOAD_P2V_QUERY.
  if (HasErrorWord(loadOutput)) {
    KLOG_INFO("bufferForCmdGetResult: %s", loadOutput);
    KLOG_INFO("run reg load %s\\config\\system Buffer......include ERROR!!!", params.sysDir.c_str());
    KLOG_INFO("cmdTmp: %s", "reg query HKEY_LOCAL_MACHINE\\p2v\\MountedDevices");
    if (queryP2vMountedDevices(out, sizeof(out)) != 1 || HasErrorWord(out)) {
      flushP2vHive();
      PublishLoadFail(record, params, "LOAD_P2V_QUERY");
      return false;
    }
  }

  KLOG_INFO("============= Start refreshRegistry ===================");
  uint32_t number = getCurrentControlSetNum();
  // When the current control set cannot be determined, control set 1 is assumed.
  if (number == 0) number = 1;
  const std::string controlSet = plainControlSetName(number);
  int present[3] = {};
  for (int i = 0; i < 3; ++i) present[i] = ServiceKeyPresent(controlSet, kVirtioServices[i]) ? 1 : 0;
  KLOG_INFO("viostor value:%d, vioscsi value:%d, \",netkvm value:%d", present[0], present[1], present[2]);

  const std::string xmlPath = std::string(g_exeDir) + kXmlFile;
  // Any one missing service, checked in the current control set only, starts the driver copy. The
  // XML configuration is applied only on this path, and a version without a configuration (e.g.
  // WINDOWS8_1) skips that step.
  if (present[0] == 0 || present[1] == 0 || present[2] == 0) {
    if (!installOpenStackDrivers(params.windowsVersion.c_str(), params.sysDir.c_str())) {
      flushP2vHive();
      PublishFail(record, "INSTALL_OPENSTACK_DRIVERS");
      return false;
    }
    const char* configuration = registryConfigurationName(params.windowsVersion.c_str());
    if (configuration != nullptr) RefreshRegistryStep(configuration, xmlPath);
  }
  // Any version name holding "2003" or "XP" gets the mouse-key configuration, whether or not
  // drivers were copied.
  if (params.windowsVersion.find("2003") != std::string::npos || params.windowsVersion.find("XP") != std::string::npos)
    RefreshRegistryStep(kMouseKeyConfiguration, xmlPath);

  // "ok" only once every change is in the hive file. A hive file that cannot
  // be written is the hive file not being ready, found late.
  if (!flushP2vHive()) {
    PublishLoadFail(record, params, "LOAD_P2V");
    return false;
  }
  // Checked only after the write-back, so the hive's changes reach the file even when activation
  // failed, and a write-back failure is reported in preference to CONFIG_BYOD.
  if (!activationPlaced) {
    PublishFail(record, "CONFIG_BYOD");
    return false;
  }
  PublishOk(record);
  KLOG_INFO("Leave the regedit thread OK!");
  return true;
}

// `param` must be heap-allocated with new: it is deleted after the run, and never when it is null.
int regeditThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,regeditThread failed!");
    return 0;
  }
  // Each lookup reads conf.ini afresh through a new TmpConfiger into a kConfValueBuffer-byte
  // buffer, and the value is returned as a std::string.
  const ConfValueReader conf = [](const char* key) -> std::optional<std::string> {
    char buffer[kConfValueBuffer] = {};
    TmpConfiger config;
    const char* value = config.ReadTmpConfig(key, buffer, sizeof(buffer));
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const bool done = runRegedit(*param, conf);
  delete param;
  return done ? 1 : 0;
}
