/*
 * Prepares a copied Windows system for booting on the new platform, reaching it through a drive
 * root such as "D:" and through its hive loaded at HKLM\p2v. Settings come from conf.ini through
 * readGuestSettings, and each ...With variant takes them as arguments. configServiceWith copies
 * install files and helper programs onto the target with xcopy, writes the RHSrvAny service values
 * and sets cloudbase-init to demand start. placeActivationScript fills the KMS address into a
 * script template and copies the script into the target's Startup folder. deleteRegedit and
 * removelowlevelxen remove registry values.
 */
#include "guest_config.h"

#include <cctype>
#include <cstring>
#include <regex>
#include <sstream>
#include <vector>

#include "agent_limits.h"
#include "tmp_configer.h"
#include "cmd_runner.h"
#include "drive_files.h"
#include "file_api.h"
#include "handle.h"
#include "layer_file.h"
#include "logger.h"
#include "offline_registry.h"
#include "privilege.h"
#include "system_info.h"
#include "tool_argument.h"
#include "tool_line.h"

namespace {

// This is the size of the buffer given to ReadTmpConfig, so a conf.ini line longer than 2046
// characters ends the lookup.
constexpr unsigned kConfigValueSize = 2048;
constexpr size_t kOutputSize = 10000;
constexpr size_t kWuServerSize = 100;
// A template over 1 MiB fails to read, which leaves the new script empty.
constexpr uint64_t kMaxTemplateBytes = 1u << 20;
constexpr DWORD kDemandStart = 3;
constexpr const char* kMirova = "mirova";
constexpr const char* kTemplate = "C:\\byol-flag-kms-key-old.vbs";
constexpr const char* kNewScript = "C:\\byol-flag-kms-key-new.vbs";
constexpr const char* kAddressMark = "kmsAddress";
constexpr const char* kSoftwareMount = "QEVSW";
// This path is relative to HKLM, inside the SOFTWARE hive that deleteRegedit loads under QEVSW.
constexpr const char* kUpdateKey = "QEVSW\\Policies\\Microsoft\\Windows\\WindowsUpdate";
// Matched as a substring of the WUServer value.
constexpr const char* kOtherUpdateServer = "zeduze";
constexpr const char* kStartup2003 = "\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
constexpr const char* kStartupLater =
    "\\Users\\Administrator\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
// A host name, an IPv4 address or a bracketed IPv6 address, with an
// optional port: the address goes into a script that runs at logon.
constexpr const char* kKmsAddressPattern =
    "^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*"
    "|\\[[0-9A-Fa-f:.]{2,45}\\])(?::[0-9]{1,5})?$";
constexpr size_t kMaxKmsAddress = 260;

struct RhsrvanyValue {
  const char* name;
  const char* type;
  const char* data;
};
// Each name is appended to the service key, so "Parameters\\CommandLine" writes CommandLine under
// a Parameters subkey.
constexpr RhsrvanyValue kRhsrvanyValues[] = {
    {"Type", "REG_DWORD", "16"},
    {"Start", "REG_DWORD", "2"},
    {"ErrorControl", "REG_DWORD", "1"},
    {"ImagePath", "REG_EXPAND_SZ", "c:\\rhsrvany.exe"},
    {"ObjectName", "REG_SZ", "LocalSystem"},
    {"DisplayName", "REG_SZ", "RHSrvAny"},
    {"Parameters\\CommandLine", "REG_SZ", "c:\\install.bat"},
    {"Parameters\\PWD", "REG_SZ", "c:\\"},
};

struct ClassKey {
  const char* controlSet;
  const char* classId;
};
// removelowlevelxen visits each of these class keys in each of the three control sets, nine keys
// in all.
constexpr const char* kClassIds[] = {"{4D36E96A-E325-11CE-BFC1-08002BE10318}",
                                     "{4D36E972-E325-11CE-BFC1-08002bE10318}",
                                     "{4D36E97B-E325-11CE-BFC1-08002BE10318}"};
constexpr const char* kClassControlSets[] = {"ControlSet001", "ControlSet002", "CurrentControlSet"};
constexpr size_t kClassTagDigits = 8;

// Only a letter followed by a colon passes, so "D:" is accepted and "D:\" and "DD:" are not; the
// path joins below add their own backslash.
bool IsDriveRoot(const char* root) {
  return root != nullptr && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':' && root[2] == '\0';
}

// When getCurrentControlSetNum returns 0 this falls back to 1, giving "ControlSet001" in the key
// paths below.
uint32_t ControlSetNumber() {
  const uint32_t number = getCurrentControlSetNum();
  return number == 0 ? 1 : number;
}

// Returns empty when the setting is absent or conf.ini cannot be read; otherwise the value is
// whatever follows the name and one separator character.
std::optional<std::string> ReadSetting(const char* name) {
  std::vector<char> buffer(kConfigValueSize, '\0');
  TmpConfiger config;
  const char* value = config.ReadTmpConfig(name, buffer.data(), kConfigValueSize);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Runs an xcopy command (as a tool line marked with "@"); true when it
// copied at least one file.
bool Copy(const std::string& command) {
  KLOG_INFO("cmdTmp: %s", command.c_str());
  std::vector<char> out(kOutputSize, '\0');
  // xcopy's output is collected in a 10000-byte buffer, and a runner result other than 1 counts as
  // failure.
  if (runCmdAndGetResult(0, toolLine(command).c_str(), out.data(), static_cast<int>(out.size()), nullptr) != 1) {
    KLOG_ERROR("runCmdAndGetResult():[%s] failed.", command.c_str());
    return false;
  }
  const std::string text = out.data();
  // The copy count is read from the digits just before " File(s) copied": "3 File(s) copied" gives
  // 3 and succeeds, while "0 File(s) copied" fails.
  const size_t mark = text.find(" File(s) copied");
  size_t start = mark;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
  if (mark == std::string::npos || start == mark || std::stoul(text.substr(start, mark - start)) == 0) {
    KLOG_ERROR("runCmdAndGetResult():[%s] failed: %s", command.c_str(), text.c_str());
    return false;
  }
  return true;
}

// A copy followed by its success line, logged only when it copied.
bool CopyAndSay(const std::string& command, const char* success) {
  if (!Copy(command)) return false;
  KLOG_INFO("%s", success);
  return true;
}

bool FolderExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool HiveMounted(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// RegLoadKeyA and RegUnLoadKeyA need both privileges, so deleteRegedit turns them on around the
// hive load and off afterwards.
void SetBackupPrivileges(HANDLE token, bool enable) {
  SetPrivilege(token, SE_RESTORE_NAME, enable);
  SetPrivilege(token, SE_BACKUP_NAME, enable);
}

// Reads WUServer of the open key and empties the key when it names the
// other cloud's server. 1 handled, 0 when the value could not be read.
int CheckUpdateServer(HKEY key) {
  char server[kWuServerSize] = {};
  DWORD size = sizeof(server);
  DWORD type = REG_NONE;
  const LSTATUS status =
      RegQueryValueExA(key, "WUServer", nullptr, &type, reinterpret_cast<LPBYTE>(server), &size);
  // A value that is not a string type also counts as unreadable and is logged with a fixed code.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    KLOG_ERROR("RegQueryValue error %lu\n", static_cast<unsigned long>(status != ERROR_SUCCESS ? status : 13));
    return 0;
  }
  // The forced terminator covers a value that filled all 100 bytes without one.
  server[sizeof(server) - 1] = '\0';
  KLOG_INFO("get value %s", server);
  // A failed delete is only logged, and the function still returns 1.
  if (std::strstr(server, kOtherUpdateServer) != nullptr && !deleteAllSubkeyAndValue(HKEY_LOCAL_MACHINE, kUpdateKey))
    KLOG_ERROR("delete windowsupdate failed");
  return 1;
}

}  // namespace

GuestSettings readGuestSettings() { return GuestSettings{ReadSetting("cloud_type"), ReadSetting("kms_address")}; }

bool configService(const char* targetRoot, const char* windowsVersion) {
  return configServiceWith(readGuestSettings(), targetRoot, windowsVersion);
}

bool configServiceWith(const GuestSettings& settings, const char* targetRoot, const char* windowsVersion) {
  const uint32_t number = ControlSetNumber();
  if (!settings.cloudType) {
    KLOG_ERROR("Cloud Type conf is not exist.");
    return false;
  }
  if (!IsDriveRoot(targetRoot)) {
    KLOG_ERROR("the target root %s is not a drive", targetRoot ? targetRoot : "");
    return false;
  }
  const std::string root = targetRoot;
  const std::string version = windowsVersion ? windowsVersion : "";
  // ok collects each step's result with &=, so all later copies and registry writes still run
  // after an earlier failure.
  bool ok = true;
  if (*settings.cloudType == kMirova) {
    ok &= CopyAndSay("xcopy C:\\Telvosant " + root + "\\Telvosant\\ /s /e /y", "xcopy sennavox success.");
    ok &= CopyAndSay("xcopy C:\\Telvomar " + root + "\\Telvomar\\ /s /e /y", "xcopy Korlith success.");
  }
  KLOG_INFO("windowsVersion: %s", version.c_str());
  // Version flags are matched as substrings: "WINDOWS2003" picks the win32 install.bat and a
  // vmtools.exe, and "32BIT" chooses between x86 and x64.
  if (version.find("WINDOWS2003") != std::string::npos) {
    ok &= CopyAndSay("xcopy C:\\win32\\install.bat " + root + "\\ /y", "xcopy install32.bat success.");
    if (version.find("32BIT") != std::string::npos)
      ok &= CopyAndSay("xcopy C:\\x86\\vmtools.exe " + root + "\\ /y", "xcopy 32bit devcon.exe success.");
    else
      ok &= CopyAndSay("xcopy C:\\x64\\vmtools.exe " + root + "\\ /y", "xcopy 64bit devcon.exe success.");
  } else {
    ok &= CopyAndSay("xcopy C:\\install.bat " + root + "\\ /y", "xcopy install.bat success.");
  }
  ok &= CopyAndSay("xcopy C:\\rhsrvany.exe " + root + "\\ /y", "xcopy rhsrvany success.");
  ok &= CopyAndSay("xcopy C:\\pnp_wait.exe " + root + "\\ /y", "xcopy pnp_wait success.");

  // With control set 1, the first value's path is
  // "HKEY_LOCAL_MACHINE\p2v\ControlSet001\services\RHSrvAny\Type".
  const std::string serviceKey = "HKEY_LOCAL_MACHINE\\p2v\\ControlSet00" + std::to_string(number) + "\\services\\RHSrvAny\\";
  for (const auto& v : kRhsrvanyValues) {
    if (setAndAddRegValue((serviceKey + v.name).c_str(), v.type, v.data) != 1) {
      KLOG_ERROR("setting RHSrvAny %s failed", v.name);
      ok = false;
    }
  }
  // The wait runs after the RHSrvAny writes whether or not they succeeded.
  Sleep(AgentTimings().guestServiceWaitMs);

  KLOG_INFO("forbid service.");
  const std::string cloudbase = "p2v\\ControlSet00" + std::to_string(number) + "\\services\\cloudbase-init";
  HKEY key = nullptr;
  // The key is only opened: an absent cloudbase-init stays absent.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, cloudbase.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    // Start is set to demand start; only a failure here turns the result false, while an absent
    // key does not.
    if (modifyKeyValue(HKEY_LOCAL_MACHINE, cloudbase.c_str(), "Start", kDemandStart)) {
      KLOG_INFO("forbid service success.");
    } else {
      KLOG_INFO("forbid service failed.");
      ok = false;
    }
  } else {
    KLOG_INFO("forbid service failed.");
  }
  return ok;
}

bool isKmsAddress(const std::string& address) {
  // The length cap is checked before the regex runs; a regex_error thrown by std::regex
  // construction or matching is reported as no match.
  if (address.empty() || address.size() > kMaxKmsAddress) return false;
  try {
    return std::regex_match(address, std::regex(kKmsAddressPattern));
  } catch (const std::regex_error&) {
    return false;
  }
}

bool replaceKmsAddress(std::istream& in, std::ostream& out, const char* address) {
  std::string line;
  while (std::getline(in, line)) {
    // The CR of each CR LF line is dropped and every line is written back with CR LF, so the
    // output has CR LF endings whatever the template used.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t at = line.find(kAddressMark);
    // Only the first kmsAddress on each line is replaced.
    if (at != std::string::npos) line.replace(at, std::strlen(kAddressMark), address);
    out << line << "\r\n";
    out.flush();
  }
  return true;
}

bool configbyod(const char* targetRoot, const char* windowsVersion) {
  return configbyodWith(readGuestSettings(), targetRoot, windowsVersion);
}

bool configbyodWith(const GuestSettings& settings, const char* targetRoot, const char* windowsVersion) {
  // kSkipped also counts as false here.
  return placeActivationScript(settings, targetRoot, windowsVersion) == ActivationScript::kPlaced;
}

ActivationScript placeActivationScript(const GuestSettings& settings, const char* targetRoot,
                                       const char* windowsVersion) {
  KLOG_INFO("configbyod");
  // A missing address is a skip, while an address that fails isKmsAddress or a bad root is a
  // failure.
  if (!settings.kmsAddress) {
    KLOG_ERROR("KSM Address conf is not exist.");
    return ActivationScript::kSkipped;
  }
  KLOG_INFO("ksm address: %s", settings.kmsAddress->c_str());
  if (!isKmsAddress(*settings.kmsAddress)) {
    KLOG_ERROR("ksm address %s is no host name or IP address; no script is written", settings.kmsAddress->c_str());
    return ActivationScript::kFailed;
  }
  if (!IsDriveRoot(targetRoot)) {
    KLOG_ERROR("the target root %s is not a drive", targetRoot ? targetRoot : "");
    return ActivationScript::kFailed;
  }
  std::string bytes;
  // A read failure is only logged: the empty text yields an empty script, which is still written
  // and copied.
  if (!readLayerFile(kTemplate, kMaxTemplateBytes, &bytes)) KLOG_ERROR("cannot read %s: the new script is empty", kTemplate);
  std::istringstream in(bytes);
  std::ostringstream out;
  replaceKmsAddress(in, out, settings.kmsAddress->c_str());
  if (!writeLayerFile(kNewScript, out.str())) {
    KLOG_ERROR("cannot write %s", kNewScript);
    return ActivationScript::kFailed;
  }
  const bool win2003 = windowsVersion != nullptr && std::strstr(windowsVersion, "WINDOWS2003") != nullptr;
  // For "D:" on Windows 2003 this is "D:\ProgramData\Microsoft\Windows\Start
  // Menu\Programs\Startup"; other versions use the Administrator profile's Startup folder.
  const std::string folder = std::string(targetRoot) + (win2003 ? kStartup2003 : kStartupLater);
  if (!FolderExists(folder)) {
    KLOG_ERROR("the startup folder %s does not exist", folder.c_str());
    // A missing Startup folder is a skip, even though the new script has already been written to
    // C:.
    return ActivationScript::kSkipped;
  }
  // The Windows 2003 destination keeps its final backslash.
  std::string destination;
  // The folder contains blanks ("Start Menu"), so it is quoted before it goes on the xcopy line;
  // false means it cannot be quoted.
  if (!quoteToolArgument(folder + (win2003 ? "\\" : ""), &destination)) {
    KLOG_ERROR("the startup folder %s cannot be put on a command line", folder.c_str());
    return ActivationScript::kFailed;
  }
  if (!Copy(std::string("xcopy ") + kNewScript + " " + destination + " /y")) return ActivationScript::kFailed;
  KLOG_INFO("xcopy byod-flag-kms-key-new success.");
  return ActivationScript::kPlaced;
}

int deleteRegedit(const char* targetRoot) {
  if (!IsDriveRoot(targetRoot)) {
    KLOG_ERROR("the target root %s is not a drive", targetRoot ? targetRoot : "");
    return 0;
  }
  // For "D:" the hive file is "D:\Windows\System32\config\SOFTWARE".
  const std::string path = std::string(targetRoot) + "\\Windows\\System32\\config\\SOFTWARE";
  KLOG_INFO("the path is %s", path.c_str());
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) {
    KLOG_ERROR("get process token failed,delete windowsupdate failed");
    return 0;
  }
  KLOG_INFO("start to delete windowsupdate ");
  SetBackupPrivileges(token, true);
  // A hive a crash left mounted is never edited stale: it goes first.
  if (HiveMounted(kSoftwareMount)) {
    const LSTATUS status = RegUnLoadKeyA(HKEY_LOCAL_MACHINE, kSoftwareMount);
    KLOG_INFO("unload the QEVSW left loaded: %ld", static_cast<long>(status));
  }
  // The hive is loaded only for this call and is unloaded below when the load succeeded.
  const LSTATUS loaded = RegLoadKeyA(HKEY_LOCAL_MACHINE, kSoftwareMount, path.c_str());
  if (loaded == ERROR_SUCCESS)
    KLOG_INFO("success to load QEVSW");
  else
    KLOG_ERROR("Failed to load QEVSW %ld", static_cast<long>(loaded));
  // The result stays 1 when the hive could not be loaded or the update key is absent; only an
  // unreadable WUServer makes it 0 here.
  int result = 1;
  HKEY key = nullptr;
  if (loaded == ERROR_SUCCESS && RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUpdateKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    result = CheckUpdateServer(key);
    RegCloseKey(key);
  }
  if (loaded == ERROR_SUCCESS) {
    const LSTATUS status = RegUnLoadKeyA(HKEY_LOCAL_MACHINE, kSoftwareMount);
    if (status != ERROR_SUCCESS) KLOG_ERROR("Failed to unload QEVSW %ld", static_cast<long>(status));
  }
  // Every path after the token opened turns the privileges off and closes the token.
  SetBackupPrivileges(token, false);
  CloseHandle(token);
  return result;
}

void removelowlevelxen() {
  for (const char* controlSet : kClassControlSets) {
    for (const char* classId : kClassIds) {
      const std::string key = std::string("p2v\\") + controlSet + "\\Control\\Class\\" + classId;
      // "ControlSet001" with "{4D36E96A-...}" gives the tag "ControlSet001 4D36E96A", the eight
      // characters after the brace.
      const std::string tag = std::string(controlSet) + " " + std::string(classId + 1, kClassTagDigits);
      HKEY handle = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS) {
        KLOG_INFO("%s isnot exist", tag.c_str());
        continue;
      }
      KLOG_INFO("%s is exist", tag.c_str());
      // The handle is closed before the status is checked; any failure is logged with its status
      // and the loop goes on.
      const LSTATUS status = RegDeleteValueA(handle, "UpperFilters");
      RegCloseKey(handle);
      if (status == ERROR_SUCCESS)
        KLOG_INFO("%s delete", tag.c_str());
      else
        KLOG_ERROR("%s UpperFilters not deleted, error %ld", tag.c_str(), static_cast<long>(status));
    }
  }
}
