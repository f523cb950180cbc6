#include "service_forbid.h"

#include <string>
#include <vector>

#include "command_format.h"
#include "logger.h"
#include "offline_registry.h"
#include "p2v_lock.h"

namespace {

constexpr DWORD kDisabled = 4;
constexpr size_t kServiceKeySize = 100;
// A service key name: it becomes one component of a registry path.
constexpr const char* kServiceNamePattern = "^[\\w .\\-]+$";

// The names of the list: each non-empty text followed by a comma.
std::vector<std::string> ServiceNames(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t comma = list.find(','); comma != std::string::npos; comma = list.find(',', start)) {
    if (comma > start) names.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

}  // namespace

int setServiceForbid(const char* serviceList) {
  const std::vector<std::string> names = ServiceNames(serviceList ? serviceList : "");
  for (const auto& name : names) {
    if (validatePatternMatch(name.c_str(), kServiceNamePattern) != 1) {
      KLOG_ERROR("Failed to forbid service: %s", name.c_str());
      return 1;
    }
  }
  uint32_t number = getCurrentControlSetNum();
  if (number == 0) number = 1;
  const std::string controlSet = "p2v\\" + plainControlSetName(number);
  for (const auto& name : names) {
    const std::string key = controlSet + "\\Services\\" + name;
    KLOG_INFO("forbid services:%s", name.c_str());
    if (!modifyKeyValueIfKeyExist(HKEY_LOCAL_MACHINE, key.c_str(), "Start", kDisabled)) {
      KLOG_ERROR("Failed to forbid service: %s", name.c_str());
      return 1;
    }
    KLOG_INFO("Succeed to forbid service %s.", name.c_str());
  }
  return 0;
}

int serviceForbidThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,serviceForbidThread failed!");
    return 1;
  }
  // The service list may fill the whole parameter text.
  ParamWalker walker(param->param, kCommandBufferSize);
  char key[kServiceKeySize] = {};
  std::vector<char> buffer(kCommandBufferSize, '\0');
  char* const value = buffer.data();
  std::string list;
  while (walker.Next(key, sizeof key, value, buffer.size())) {
    KLOG_INFO("keyAndValuePair: %s=%s, key: %s, value: %s", key, value, key, value);
    if (std::string(key) == "servicelist") list = value;
  }
  KLOG_INFO("servicelist: %s", list.c_str());
  // A list the unsafe-value rule replaced names no service: that is a failure,
  // not an empty list.
  int result = 1;
  if (walker.Failed()) {
    KLOG_ERROR("the parameters do not fit; no service is changed");
  } else if (list != kUnusedValue) {
    P2vLockGuard hold;
    result = setServiceForbid(list.c_str());
    // The changes reach the hive file before the outcome is shown; a failed
    // write-back fails the command.
    if (!flushP2vHive()) result = 1;
  }
  if (result == 0)
    publishTaskOk(param->pCommonData);
  else
    publishTaskFail(param->pCommonData, "SERVICE_FORBID");
  delete param;
  return 0;
}
